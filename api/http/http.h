// The HTTP account API's JSON routes. Each answers status 200 on every way out, success and
// failure told in the body; none looks at the method.
//   "/loginbyusername"  user-name login (route 21771, or 21781 with a "vodidavi" id)
//   "/loginbyguest"     guest login by the guest id (route 21773)
//   "/allocrole"        a role for a device from the database server (route 20488)
//   "/loginbyother"     the URL-style request: its address and query as two JSON texts,
//                       answered with the router's Lua reply text
//   "/logintest", "/othertest"  liveness: "ok"
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/server/http_server.h"

namespace api::http {

boost::asio::awaitable<void> LoginByUsername(const server::HTTPRequest& r,
                                             server::HTTPResponse& w);
boost::asio::awaitable<void> LoginByUsernameTest(const server::HTTPRequest& r,
                                                 server::HTTPResponse& w);
boost::asio::awaitable<void> LoginByGuest(const server::HTTPRequest& r, server::HTTPResponse& w);
boost::asio::awaitable<void> AllocRole(const server::HTTPRequest& r, server::HTTPResponse& w);
boost::asio::awaitable<void> LoginByOther(const server::HTTPRequest& r, server::HTTPResponse& w);
boost::asio::awaitable<void> LoginByOtherTest(const server::HTTPRequest& r,
                                              server::HTTPResponse& w);

// Enters the routes in `routes`.
void RegisterRoutes(server::RouteTable& routes);
// Enters them in server::Routes(). Called once by start-up before any listener starts.
void Register();

}  // namespace api::http
