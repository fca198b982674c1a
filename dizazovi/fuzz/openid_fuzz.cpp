// Fuzz target of the SDK's sealed OpenID data. Byte 0 bit 0 picks what the rest is: sealed
// text to open under a fixed key, or a record's JSON, which is read and also sealed and
// opened again (opening must give what reading gave).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dizazovi/openid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto key = *dizazovi::NewAESData("0123456789abcdef0123456789abcdef");
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    (void)dizazovi::DecryptOpenIDDataWithKey(*key, in);
    return 0;
  }
  const auto read = dizazovi::UnmarshalOpenIDData(in);
  const auto opened =
      dizazovi::DecryptOpenIDDataWithKey(*key, dizazovi::AesEncryptBase64String(in, *key));
  if (read.has_value() != opened.has_value() || (read && !(*read == *opened))) std::abort();
  return 0;
}
