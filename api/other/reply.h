// Hand-over of route replies from the parent link to the exchange waiting for them.
//
// A reply is taken only from the parent link: the same ids on a client connection (or on
// the center link) never reach an exchange. The reply's route section names the waiting
// connection's GUID; the reply goes into that connection's slot for the reply id without
// waiting, so a slow or absent waiter never holds up the parent link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace api::other {

// The log texts of one dispatcher.
struct ReplyTexts {
  std::string_view failed;   // message of the error line
  std::string_view offline;  // no exchange waits for the GUID
  std::string_view blocked;  // the slot already holds a reply
};

// The account dispatcher's texts (20504, 21755, 21772, 20508).
inline constexpr ReplyTexts kOtherReplyTexts{"other login reply failed", "client if offline",
                                             "channel was blacked"};

// True when `so` is the parent link.
bool FromParent(const gprotocol::SocketPtr& so);

// The dispatcher's steps for any reply id: drops messages not from the parent link and
// messages without a route section ("bad message"), hands the rest over and records the
// wait under "platform_reply_<id>".
void HandOverReply(const gprotocol::SocketPtr& so, gprotocol::Message msg, const ReplyTexts& texts);

// Handler of 20504, 21755, 21772 and 20508.
boost::asio::awaitable<void> LoginByOtherReply(gprotocol::SocketPtr so, gprotocol::Message msg);

// Enters LoginByOtherReply for its ids (parent link only) and 21755, 21772 and 20508 in the
// route-message set (20504 frames mark themselves as routed). Called once by start-up.
void Register();

}  // namespace api::other
