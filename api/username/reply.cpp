/*
 * Passes a route reply from the parent link to the exchange waiting under the same GUID and
 * message id. The sender is checked first, then the route section that names the GUID, and only
 * then is the message delivered. Failures are logged and end the hand-over; nothing is returned to
 * the caller.
 */
#include "api/username/reply.h"

#include <chrono>
#include <string>

#include "internal/center/context.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/server/reply_channel.h"

namespace api::username {

bool FromParent(const gprotocol::SocketPtr& so) {
  // The kind alone is not enough: a socket of that kind which is no longer the current parent link
  // is refused too.
  return so && so->GetKind() == gprotocol::Kind::ParentLink && so == center::GetParentSocket();
}

void HandOverReply(const gprotocol::SocketPtr& so, gprotocol::Message msg, const ReplyTexts& texts,
                   std::string_view account) {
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
  // Both are copied out before msg is moved into the delivery, as the error line still needs the
  // GUID.
  const gprotocol::UUID guid = msg.GetRoute()->GUID;
  const std::uint16_t id = msg.GetMessageID();
  auto entry = server::DeliverReply(guid, id, std::move(msg), account);
  if (!entry) {
    const std::string& why = entry.error().message();
    // A reason other than the two named here is logged with the blocked text.
    std::string_view err = why == server::kClientOffline ? texts.offline
                           : why == server::kLateReply   ? server::kLateReply
                                                         : texts.blocked;
    logging::Error(texts.failed, {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
    return;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      server::ReplyClock::now() - entry->Created);
  prom::ObserveRequestDurationHistogramWithError("platform_reply_" + entry->MessageIDStr(), false,
                                                 waited.count());
}

}  // namespace api::username
