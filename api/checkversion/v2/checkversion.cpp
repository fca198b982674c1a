// Message 19: version, application, channel, client type, device code and login host.
#include "api/checkversion/checkversion.h"

#include <chrono>
#include <cstring>
#include <exception>

#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/server/node_context.h"

namespace api::checkversion {

namespace {

// Shared by the three malformed cases in Accept, so they all look the same in the log.
void LogBadMessage(const gprotocol::UUID& guid) {
  logging::Error("check version failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"error", "bad message"}});
}

// Fills and stores the context; false (nothing stored) for a malformed body.
bool Accept(const gprotocol::SocketPtr& so, std::span<const std::uint8_t> body) {
  const gprotocol::UUID& guid = so->GetGuid();
  if (body.size() < kV2FixedSize) {
    LogBadMessage(guid);
    return false;
  }
  // Needs the size check above, because the decoder takes the first 18 bytes without testing the
  // length.
  const MsgCheckVersion m = DecodeMsgCheckVersion(body);
  // Bytes 18 to 59 are set aside for the device code. A body that ends before 60 is refused here,
  // so the subspan calls below start within it.
  if (body.size() < kV2HostOffset) {
    LogBadMessage(guid);
    return false;
  }
  std::string host;
  // A body of exactly 60 bytes is valid and leaves the host empty. Once there is a byte more, the
  // host must be closed by a zero byte.
  if (body.size() > kV2HostOffset) {
    auto rest = body.subspan(kV2HostOffset);
    const void* zero = std::memchr(rest.data(), 0, rest.size());
    if (!zero) {
      LogBadMessage(guid);
      return false;
    }
    // The host ends before the first zero, and whatever follows is ignored. The bytes 'a', 'b', 0,
    // 'c' from offset 60 give "ab".
    host.assign(reinterpret_cast<const char*>(rest.data()),
                static_cast<const std::uint8_t*>(zero) - rest.data());
  }
  auto nc =
      server::NewNodeContext(guid, m.Version, m.AppID, m.ChannelID, m.ClientType, std::move(host),
                             body.subspan(m.DeviceCodeOffset, consts::DeviceCodeLen),
                             so->GetIsWebsocket(), so->GetRemoteIP(), so->GetChReplyStop());
  // Comes after all the checks, so a malformed body leaves the connection's present context
  // untouched.
  so->SetContext(std::move(nc));
  return true;
}

}  // namespace

boost::asio::awaitable<void> CheckVersion2(gprotocol::SocketPtr so, gprotocol::Message msg) {
  const auto start = std::chrono::steady_clock::now();
  const gprotocol::UUID guid = so->GetGuid();
  std::uint8_t result = kRefused;
  try {
    // If Accept throws, the assignment is skipped and the result stays at kRefused.
    if (Accept(so, msg.GetBody())) result = kAccepted;
  } catch (...) {
    logging::Error("panic", {{"error", runtime::FaultText(std::current_exception())},
                             {"stack", runtime::StackTrace()}});
  }
  // The connection's GUID goes out with a refusal too, whereas the message-0 handler sends a zero
  // GUID then.
  MsgCheckVersionReply reply{result, guid};
  auto out = gprotocol::NewMessage(consts::MsgIDLoginCheckVersionReply);
  out.SetBody(reply.Encode());
  if (auto st = so->Send(std::move(out)); !st) {
    logging::Error("check version failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"error", st.error().message()}});
  }
  prom::ObserveRequestDurationHistogram("checkversionv2",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  // Nothing in this body is awaited, so this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace api::checkversion
