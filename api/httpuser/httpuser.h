// "/tessim/loginbyusername": the user-name login in the SDK envelope. The login data's name
// and password go through the user-name login exchange; the answer is the JSON login reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/server/http_server.h"

namespace api::httpuser {

boost::asio::awaitable<void> LoginByUsername(const server::HTTPRequest& r,
                                             server::HTTPResponse& w);

// Enters the route in `routes`.
void RegisterRoutes(server::RouteTable& routes);
// Enters it in server::Routes(); start-up, before any listener starts.
void Register();

}  // namespace api::httpuser
