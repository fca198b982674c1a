// Fuzz target of the frame decoder. Byte 0 picks the data type (bit 0: base64 text) and
// byte 1 where the input is cut in two reads; the rest is what a peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gprotocol/codec.h"
#include "gprotocol/pack.h"

namespace {

// Decodes like the read loop; false when the connection would end.
bool Pump(gprotocol::DecodeState& st, gprotocol::Bytes& buf) {
  std::size_t pos = 0;
  try {
    for (;;) {
      auto r = gprotocol::Decode(st, std::span<const std::uint8_t>(buf).subspan(pos));
      if (r.consumed > buf.size() - pos) std::abort();  // never past the data
      pos += r.consumed;
      if (!r.message && r.consumed == 0) break;
      if (r.message && r.message->GetBody().size() > gprotocol::kMaxBodySize) std::abort();
    }
  } catch (const gprotocol::ProtocolError&) {
    return false;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  gprotocol::DecodeState st;
  st.dataType = (data[0] & 1) ? gprotocol::WBDT_BASE64 : gprotocol::WBDT_NONE;
  std::span<const std::uint8_t> input(data + 2, size - 2);
  std::size_t cut = input.empty() ? 0 : (data[1] * input.size()) / 255;
  gprotocol::Bytes buf(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
  if (!Pump(st, buf)) return 0;
  buf.insert(buf.end(), input.begin() + static_cast<std::ptrdiff_t>(cut), input.end());
  Pump(st, buf);
  return 0;
}
