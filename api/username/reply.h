// Hand-over of route replies from the parent link to the exchange waiting for them.
//
// A reply is taken only from the parent link: the same ids on a client connection (or on
// the center link) never reach an exchange. The reply's route section names the waiting
// connection's GUID; the reply goes into that connection's slot for the reply id without
// waiting, so a slow or absent waiter never holds up the parent link. Every reply
// dispatcher (21742, 20489, the account replies) runs these steps with its own texts.
#pragma once

#include <string_view>

#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace api::username {

// The log texts of one dispatcher.
struct ReplyTexts {
  std::string_view failed;   // message of the error line
  std::string_view offline;  // no exchange waits for the GUID
  std::string_view blocked;  // the slot already holds a reply
};

// True when `so` is the parent link.
bool FromParent(const gprotocol::SocketPtr& so);

// The dispatcher's steps for any reply id: drops messages not from the parent link and
// messages without a route section ("bad message"), hands the rest over and records the
// wait under "platform_reply_<id>". `account`: the account the reply is for, when the reply
// names one; a late reply for a noted account is dropped with err "late reply".
void HandOverReply(const gprotocol::SocketPtr& so, gprotocol::Message msg, const ReplyTexts& texts,
                   std::string_view account = {});

}  // namespace api::username
