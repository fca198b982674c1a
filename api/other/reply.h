// The account reply dispatcher: 20504, 21755, 21772 and 20508 from the parent link handed to
// the exchange waiting for them, with the shared hand-over steps of the login replies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/username/reply.h"
#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace api::other {

// The account dispatcher's texts (20504, 21755, 21772, 20508).
inline constexpr username::ReplyTexts kOtherReplyTexts{
    "other login reply failed", "client if offline", "channel was blacked"};

// Handler of 20504, 21755, 21772 and 20508.
boost::asio::awaitable<void> LoginByOtherReply(gprotocol::SocketPtr so, gprotocol::Message msg);

// Enters LoginByOther for message 22 (client connections), LoginByOtherReply for its ids
// (parent link only) and 21755, 21772 and 20508 in the
// route-message set (20504 frames mark themselves as routed). Called once by start-up.
void Register();

}  // namespace api::other
