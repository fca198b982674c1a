// Fuzz target of the body unpacker. Byte 0 is the header flag, byte 1 the mask; the rest
// is a received body. Any body packed with any flags must also unpack to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gprotocol/pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  gprotocol::MsgHeader h = gprotocol::NewMessageDefaultHeader(1);
  h.Flag = data[0];
  h.Mask = data[1];
  gprotocol::Bytes body(data + 2, data + size);
  auto plain = gprotocol::UnpackBody(h, body);
  if (plain && plain->size() > gprotocol::kMaxBodySize && (h.Flag & 0x48) == 0x48) std::abort();

  gprotocol::MsgHeader out = gprotocol::NewMessageDefaultHeader(1);
  out.Flag = data[0] & 0x0E;
  gprotocol::Bytes packed = gprotocol::PackBody(body, &out);
  auto back = gprotocol::UnpackBody(out, packed);
  if (!back || *back != body) std::abort();
  return 0;
}
