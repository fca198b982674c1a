// Internal: the WebSocket handshake on a connection the HTTP server has read a request from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>
#include <utility>

#include "internal/server/websocket.h"

namespace server::detail {

// Answers the upgrade request `req` (read from `stream`) and gives the connection, or the
// handshake's error (the refusal has then been sent).
boost::asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<WebSocketConn>>>
AcceptWebSocket(boost::beast::tcp_stream stream,
                const boost::beast::http::request<boost::beast::http::string_body>& req,
                std::string remoteAddr, std::size_t readMessageMax);

}  // namespace server::detail
