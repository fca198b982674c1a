// Message 9: a guest's login by its 16-byte guest id, answered with message 3 (one hall
// address) or message 4 (a one-byte result and the user id); message 14: a role for a
// guest, answered with message 15; and the dispatcher of the database server's reply 20489.
// The guest login shares reply 21742, its decoder, dispatcher and slot with the user-name
// login.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "api/guest/records.h"
#include "gprotocol/message.h"
#include "gprotocol/socket.h"
#include "internal/pkg/runtime/error.h"
#include "internal/server/node_context.h"

namespace api::guest {

struct GuestOutcome {
  std::optional<MsgLoginByGuestSuccess> reply;  // only on success
  std::uint8_t result = consts::RcUnknown;
  std::uint32_t userID = 0;  // a user id the user server gave with its refusal
  std::optional<runtime::Error> err;
};

// The exchange with the user server and the hall answer; callable with an HTTP request's
// context (no Done).
boost::asio::awaitable<GuestOutcome> DoLoginByGuest(server::NodeContextPtr nc,
                                                    MsgRouteLoginByGuestV3 req);
// The exchange with the database server: the client record whatever its Result, or an
// error. Callable with an HTTP request's context.
boost::asio::awaitable<runtime::Result<MsgAllocRoleReply>> DoAllocRole(server::NodeContextPtr nc,
                                                                       MsgRouteAllocRole req);

boost::asio::awaitable<void> LoginByGuest(gprotocol::SocketPtr so, gprotocol::Message msg);
boost::asio::awaitable<void> AllocRole(gprotocol::SocketPtr so, gprotocol::Message msg);
// Hands a 20489 from the parent link to the allocation waiting for its GUID.
boost::asio::awaitable<void> AllocRoleReply(gprotocol::SocketPtr so, gprotocol::Message msg);

// Enters 9 and 14 (client connections) and 20489 (parent link only; not a route-message
// id, so only a reply whose header marks it routed names a GUID). Called once by start-up.
void Register();

}  // namespace api::guest
