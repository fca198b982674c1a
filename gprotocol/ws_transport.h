// A Socket's transport over a WebSocket connection whose handshake is done: reads give
// one message's payload, every write is one binary message.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "gprotocol/transport.h"

namespace gprotocol {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest WebSocket message taken from a peer.
inline constexpr std::size_t kMaxWsMessage = 2 << 20;

std::unique_ptr<Transport> MakeWsTransport(WsStream ws);

}  // namespace gprotocol
