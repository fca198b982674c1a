// Message 17: a client's login by user name and password, answered with message 3 (the
// hall to play on) or message 4 (a one-byte result and the user id); and the dispatcher of
// the user server's reply 21742.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace api::username {

// The channel whose ids a client may claim on a user-name login (route version 4).
inline constexpr std::string_view kV4Channel = "vodidavi";

boost::asio::awaitable<void> LoginByUsername(gprotocol::SocketPtr so, gprotocol::Message msg);
// Hands a 21742 from the parent link to the exchange waiting for its GUID.
boost::asio::awaitable<void> LoginByUsernameReply(gprotocol::SocketPtr so, gprotocol::Message msg);

// Enters 17 (client connections), 21742 in the route-message set and its dispatcher
// (parent link only). Called once by start-up before any connection exists.
void Register();

}  // namespace api::username
