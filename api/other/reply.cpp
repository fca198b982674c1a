#include "api/other/reply.h"

#include <chrono>
#include <string>

#include "gprotocol/dispatch.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/server/reply_channel.h"

namespace api::other {

bool FromParent(const gprotocol::SocketPtr& so) {
  return so && so->GetKind() == gprotocol::Kind::ParentLink && so == center::GetParentSocket();
}

void HandOverReply(const gprotocol::SocketPtr& so, gprotocol::Message msg,
                   const ReplyTexts& texts) {
  if (!FromParent(so)) {
    const auto& guid = so->GetGuid();
    logging::Warn("reply from a connection that is not the parent link dropped",
                  {{"rid", guid.Int()}, {"guid", guid.String()}, {"msgID", msg.GetMessageID()}});
    return;
  }
  if (!msg.GetRoute()) {
    logging::Error(texts.failed, {{"err", "bad message"}});
    return;
  }
  const gprotocol::UUID guid = msg.GetRoute()->GUID;
  const std::uint16_t id = msg.GetMessageID();
  auto entry = server::DeliverReply(guid, id, std::move(msg));
  if (!entry) {
    const bool offline = entry.error().message() == server::kClientOffline;
    logging::Error(texts.failed, {{"rid", guid.Int()},
                                  {"guid", guid.String()},
                                  {"err", offline ? texts.offline : texts.blocked}});
    return;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      server::ReplyClock::now() - entry->Created);
  prom::ObserveRequestDurationHistogramWithError("platform_reply_" + entry->MessageIDStr(), false,
                                                 waited.count());
}

boost::asio::awaitable<void> LoginByOtherReply(gprotocol::SocketPtr so, gprotocol::Message msg) {
  HandOverReply(so, std::move(msg), kOtherReplyTexts);
  co_return;
}

void Register() {
  constexpr gprotocol::KindMask kParent = gprotocol::MaskOf(gprotocol::Kind::ParentLink);
  for (std::uint16_t id :
       {consts::MsgIDRouteRegisterReply, consts::MsgIDLoginUserByOtherReply,
        consts::MsgIDLoginUserByOtherReplyV3, consts::MsgIDRouteChangeAccountReply}) {
    gprotocol::RegHandler(id, LoginByOtherReply, kParent);
  }
  for (std::uint16_t id : {consts::MsgIDLoginUserByOtherReply, consts::MsgIDLoginUserByOtherReplyV3,
                           consts::MsgIDRouteChangeAccountReply}) {
    gprotocol::RegisterRouteMsg(id);
  }
}

}  // namespace api::other
