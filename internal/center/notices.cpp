// Server notices: who is on the platform. Type 3 is the user server every login is
// addressed to; type 5 halls go to the hall directory.
#include "internal/center/context.h"
#include "internal/center/handlers.h"
#include "internal/const/const.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/bytes.h"

namespace center {

namespace {

// Types other than user server and hall are ignored. Handshake notices pass requireAddress as
// true, join notices as false; the flag affects halls only.
void Announce(const CommonServer& s, bool requireAddress) {
  if (s.Type == consts::ServerTypeUser) {
    Context().SetUserServer(s);
  } else if (s.Type == consts::ServerTypeHall) {
    // For example {64002 5 0 9101} has no IP: it is logged and never reaches the directory.
    if (requireAddress && (s.ID == 0 || s.Port == 0 || s.IP == 0)) {
      logging::SErrorf("handshake notify failed, msg: {}", s.String());
      return;
    }
    hall::JoinIn(s.ID, pkgutils::Long2IP(s.IP), s.Port);
  }
}

}  // namespace

// A body too short to decode is logged and dropped; nothing is returned to the caller.
void HandshakeNotify(std::span<const std::uint8_t> body) {
  auto s = CommonServer::Decode(body);
  if (!s) {
    logging::SErrorf("handshake notify error: {}", s.error().message());
    return;
  }
  logging::SDebugf("handshake notify, type: {}, id: {}, ip: {}, port: {}", s->Type, s->ID, s->IP,
                   s->Port);
  Announce(*s, true);
}

// Same path as a handshake notice, but a hall is taken even if its id, address or port is zero.
void JoinPlatform(std::span<const std::uint8_t> body) {
  auto s = CommonServer::Decode(body);
  if (!s) {
    logging::SErrorf("join platform error: {}", s.error().message());
    return;
  }
  logging::SDebugf("join platform, type: {}, id: {}, ip: {}, port: {}", s->Type, s->ID, s->IP,
                   s->Port);
  Announce(*s, false);
}

void LeavePlatform(std::span<const std::uint8_t> body) {
  auto s = MsgCommonServerLeavePlatform::Decode(body);
  if (!s) {
    logging::SErrorf("leave platform error: {}", s.error().message());
    return;
  }
  logging::SDebugf("leave platform, type: {}, id: {}", s->Type, s->ID);
  if (s->Type == consts::ServerTypeUser) {
    // A stale leave of an earlier user server must not drop the current one.
    if (!Context().ClearUserServer(s->ID)) {
      logging::SWarnf("leave platform of user server {} ignored: not the current one", s->ID);
    }
  } else if (s->Type == consts::ServerTypeHall) {
    hall::Leave(s->ID);
  }
}

// The message is taken by value, so the coroutine owns the body while the span into it is in use.
// The wrapper adds no logic, which lets the plain function be called without a socket.
boost::asio::awaitable<void> handshakeNotify(gprotocol::SocketPtr so, gprotocol::Message msg) {
  HandshakeNotify(msg.GetBody());
  co_return;
}

boost::asio::awaitable<void> joinPlatform(gprotocol::SocketPtr so, gprotocol::Message msg) {
  JoinPlatform(msg.GetBody());
  co_return;
}

boost::asio::awaitable<void> leavePlatform(gprotocol::SocketPtr so, gprotocol::Message msg) {
  LeavePlatform(msg.GetBody());
  co_return;
}

}  // namespace center
