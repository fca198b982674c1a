/*
 * Binds the center's message ids to their handlers on upstream links. A register reply is not
 * decoded here: registerReply moves the message into the reply box found through its socket.
 */
#include "gprotocol/channels.h"
#include "gprotocol/dispatch.h"
#include "internal/center/handlers.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"

namespace center {

boost::asio::awaitable<void> registerReply(gprotocol::SocketPtr so, gprotocol::Message msg) {
  auto box = so->FindMsgReply(consts::MsgIDRegisterServerReply);
  if (!box) {
    logging::Error("register server error: channel was destroyed");
    co_return;
  }
  // A box that does not take the message at once costs the reply: it is logged and not tried
  // again.
  if (!box->TrySend(std::move(msg))) logging::Error("register server error: channel was blocked");
}

void RegisterHandlers() {
  using gprotocol::kUpstreamLinks;
  gprotocol::RegisterRouteMsg(consts::MsgIDRouteServerCommand);
  gprotocol::RegHandler(consts::MsgIDRegisterServerReply, registerReply, kUpstreamLinks);
  gprotocol::RegHandler(consts::MsgIDCommonServerHandshakeNotify, handshakeNotify, kUpstreamLinks);
  gprotocol::RegHandler(consts::MsgIDCommonServerJoinPlatform, joinPlatform, kUpstreamLinks);
  gprotocol::RegHandler(consts::MsgIDCommonServerLeavePlatform, leavePlatform, kUpstreamLinks);
  gprotocol::RegHandler(consts::MsgIDRouteServerCommand, command, kUpstreamLinks);
}

}  // namespace center
