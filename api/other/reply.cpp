/*
 * Binds message ids to their handlers at start-up and passes each login reply, with the account it
 * answers, to the shared hand-over step.
 */
#include "api/other/reply.h"

#include <cstdint>

#include "api/other/records.h"
#include "api/other/router.h"
#include "gprotocol/dispatch.h"
#include "internal/const/const.h"

namespace api::other {

boost::asio::awaitable<void> LoginByOtherReply(gprotocol::SocketPtr so, gprotocol::Message msg) {
  // The account the reply is for, so a late reply is not taken by another account's exchange.
  const std::string account = ReplyAccount(msg.GetMessageID(), msg.GetBody());
  // msg is moved into this call, so account has to be read from its id and body beforehand.
  username::HandOverReply(so, std::move(msg), kOtherReplyTexts, account);
  co_return;
}

void Register() {
  constexpr gprotocol::KindMask kParent = gprotocol::MaskOf(gprotocol::Kind::ParentLink);
  for (std::uint16_t id :
       {consts::MsgIDRouteRegisterReply, consts::MsgIDLoginUserByOtherReply,
        consts::MsgIDLoginUserByOtherReplyV3, consts::MsgIDRouteChangeAccountReply}) {
    // The mask ties these ids to the parent link, so a client connection cannot feed a reply to a
    // waiting exchange.
    gprotocol::RegHandler(id, LoginByOtherReply, kParent);
  }
  gprotocol::RegHandler(consts::MsgIDLoginWebPost, LoginByOther, gprotocol::kClientConnections);
  for (std::uint16_t id : {consts::MsgIDLoginUserByOtherReply, consts::MsgIDLoginUserByOtherReplyV3,
                           consts::MsgIDRouteChangeAccountReply}) {
    gprotocol::RegisterRouteMsg(id);
  }
}

}  // namespace api::other
