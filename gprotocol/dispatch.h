// The process-wide dispatch table: message id to handler. Filled at initialisation,
// before any connection exists; read without a lock afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace gprotocol {

// Handlers run as tasks of their own (one per message on client connections, in
// arrival order on upstream links) and hold the socket and the message.
using Handler = std::function<boost::asio::awaitable<void>(SocketPtr, Message)>;

// Enters `fn` for `id`, taking messages only from connections of the `kinds` given;
// a later registration for the same id replaces the earlier one.
void RegHandler(std::uint16_t id, Handler fn, KindMask kinds);

// Hands a message to its handler (routerHandler): unknown ids are logged and dropped,
// as are messages from a connection kind the handler does not take.
void Dispatch(const SocketPtr& so, Message msg);

// Messages refused so far because of their connection's kind.
std::uint64_t DroppedByKindCount();

}  // namespace gprotocol
