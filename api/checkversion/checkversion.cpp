/*
 * Converts the version check's records to and from their wire bytes and binds both request ids to
 * their handlers.
 */
#include "api/checkversion/checkversion.h"

#include "gprotocol/dispatch.h"
#include "internal/const/const.h"

namespace api::checkversion {

gprotocol::Bytes MsgCheckVersionReply::Encode() const {
  gprotocol::Bytes out;
  out.reserve(kSize);
  out.push_back(Result);
  // One result byte and the 16 GUID bytes make up the 17 of kSize.
  out.insert(out.end(), GUID.bytes.begin(), GUID.bytes.end());
  return out;
}

MsgCheckVersion DecodeMsgCheckVersion(std::span<const std::uint8_t> body) {
  gprotocol::ByteReader r(body.first(kV2FixedSize));
  MsgCheckVersion m;
  m.Version = r.U64();
  m.AppID = r.U32();
  m.ChannelID = r.U32();
  m.ClientType = r.U16();
  // The reads above take 8 + 4 + 4 + 2 = 18 bytes, so the device code starts at 18.
  m.DeviceCodeOffset = r.Position();
  return m;
}

void Register() {
  gprotocol::RegHandler(consts::MsgIDLoginCheckVersion1, CheckVersion1,
                        gprotocol::kClientConnections);
  gprotocol::RegHandler(consts::MsgIDLoginCheckVersion2, CheckVersion2,
                        gprotocol::kClientConnections);
}

}  // namespace api::checkversion
