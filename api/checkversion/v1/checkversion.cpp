// Message 0: version and client type of a client of the one fixed application.
#include "api/checkversion/checkversion.h"

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/server/node_context.h"

namespace api::checkversion {

namespace {

// An 8-byte version and a 2-byte client type.
constexpr std::size_t kV1FixedSize = 10;

}  // namespace

// Starts from a refusal and turns it into an acceptance only after the context is stored. Short
// bodies and exceptions therefore end in the same refusing reply, built and sent after the try
// block.
boost::asio::awaitable<void> CheckVersion1(gprotocol::SocketPtr so, gprotocol::Message msg) {
  const auto start = std::chrono::steady_clock::now();
  const gprotocol::UUID guid = so->GetGuid();
  MsgCheckVersionReply reply;  // Result 2, zero GUID until accepted
  try {
    const auto& body = msg.GetBody();
    if (body.size() < kV1FixedSize) {
      // An empty body and a truncated one differ only in the log text; the client gets the same
      // refusal for both.
      logging::SErrorf("[{}] check version error: {}", guid.Int(),
                       body.empty() ? "EOF" : "unexpected EOF");
    } else {
      gprotocol::ByteReader r(body);
      const std::uint64_t version = r.U64();
      const std::uint16_t clientType = r.U16();
      std::span<const std::uint8_t> deviceCode;
      // The device code is optional here. If fewer than DeviceCodeLen bytes remain, the span stays
      // empty and the client is still accepted.
      if (r.Remaining() >= consts::DeviceCodeLen) deviceCode = r.Read(consts::DeviceCodeLen);
      auto nc =
          server::NewNodeContext(guid, version, kV1AppID, kV1ChannelID, clientType, "", deviceCode,
                                 so->GetIsWebsocket(), so->GetRemoteIP(), so->GetChReplyStop());
      logging::Debug("check_version_v1", [&] {
        return logging::FieldList{{"rid", guid.Int()},
                                  {"guid", guid.String()},
                                  {"appID", nc->AppID},
                                  {"channelID", nc->ChannelID},
                                  {"clientType", nc->ClientType},
                                  {"logindomain", nc->Host},
                                  {"version", nc->Version},
                                  {"ip", nc->IP},
                                  {"deviceCode", nc->DeviceCodeText()}};
      });
      // Must come after the log entry, which reads the fields through nc; the move gives the
      // pointer away.
      so->SetContext(std::move(nc));
      reply.Result = kAccepted;
      reply.GUID = guid;
    }
  } catch (...) {
    // Undoes whatever the try block had already set, so a fault never goes out as an acceptance or
    // with a GUID.
    reply.Result = kRefused;
    reply.GUID = {};
    logging::Error("panic", {{"error", runtime::FaultText(std::current_exception())},
                             {"stack", runtime::StackTrace()}});
  }

  auto out = gprotocol::NewMessage(consts::MsgIDLoginCheckVersionReply);
  out.SetBody(reply.Encode());
  // A refusal closes the connection, but only once the reply has been written.
  if (reply.Result != kAccepted) {
    if (auto st = co_await so->AsyncSend(std::move(out)); !st) {
      logging::SErrorf("[{}] check version error: {}", guid.Int(), st.error().message());
    }
    // Reached whether or not the write succeeded, so a refused connection does not stay open
    // because of a send error.
    so->Close();
  } else if (auto st = so->Send(std::move(out)); !st) {
    // An accepted client's reply is not awaited, as nothing here depends on the end of the write.
    // A failed send is logged and leaves the connection and its context as they are.
    logging::SErrorf("[{}] check version error: {}", guid.Int(), st.error().message());
  }
  // For a refusal the measured time includes the wait for the reply to be written.
  prom::ObserveRequestDurationHistogram("checkversionv1",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
}

}  // namespace api::checkversion
