/*
 * Answers heartbeats inside the message filter and tidies up when a client connection closes or
 * falls silent. OnReadTimeOut only closes the socket; the reply channels and the node context are
 * released in OnClose. Both hook objects are created on first use and shared.
 */
#include "internal/server/hooks.h"

#include "gprotocol/bytes.h"
#include "gprotocol/header.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/ip.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"

namespace server {

bool ClientFilter::OnMessage(const gprotocol::SocketPtr& so, gprotocol::Message& msg) {
  // False leaves every other message to the code behind the filter.
  if (msg.GetMessageID() != gprotocol::MsgIDKeepAlive) return false;
  const auto& body = msg.GetBody();
  // Checked first because GetU32 below reads the first 4 bytes of the body.
  if (body.size() < 4) throw gprotocol::ProtocolError("heartbeat body is shorter than 4 bytes");
  gprotocol::MsgHeart heart;
  heart.TimeStamp = gprotocol::GetU32(body.data());
  heart.DelayTime = 0;
  auto reply = gprotocol::NewMessage(gprotocol::MsgIDKeepAlive);
  reply.SetBody(heart.ToBytes());
  const auto& guid = so->GetGuid();
  // A failed send is only logged; the heartbeat still counts as consumed.
  if (auto st = so->Send(std::move(reply)); !st) {
    logging::Debug("send heartbeat response failed", [&] {
      return logging::FieldList{
          {"rid", guid.Int()}, {"guid", guid.String()}, {"err", st.error().message()}};
    });
  }
  logging::Debug("send heartbeat response", [&] {
    return logging::FieldList{{"rid", guid.Int()}, {"guid", guid.String()}};
  });
  return true;
}

void ClientNotify::OnClose(const gprotocol::SocketPtr& so) {
  const auto& guid = so->GetGuid();
  DelReplyChannel(guid);
  if (auto nc = so->GetContextAs<NodeContext>()) {
    // The socket drops its reference before the context is given back.
    so->SetContext(std::any{});
    PutNodeContext(nc);
  }
  auto remote = so->GetRemoteIPStr();
  // Health checks get the full clean-up above but no log line.
  if (pkgutils::IsK8SCheckHealthIPv4(remote)) return;
  logging::Debug("on closed", [&] {
    return logging::FieldList{{"rid", guid.Int()}, {"guid", guid.String()}, {"remote", remote}};
  });
}

void ClientNotify::OnReadTimeOut(const gprotocol::SocketPtr& so) {
  so->Close();
  const auto& guid = so->GetGuid();
  logging::Debug("on timeout", [&] {
    return logging::FieldList{{"rid", guid.Int()}, {"guid", guid.String()}};
  });
}

const std::shared_ptr<ClientFilter>& GetClientFilter() {
  static const auto* f = new std::shared_ptr<ClientFilter>(std::make_shared<ClientFilter>());
  return *f;
}

const std::shared_ptr<ClientNotify>& GetClientNotify() {
  static const auto* n = new std::shared_ptr<ClientNotify>(std::make_shared<ClientNotify>());
  return *n;
}

}  // namespace server
