// "/tessim/loginbyother": the outside-channel login in the SDK envelope. The channel key comes
// from the envelope's URL-style request, the player from its login data, vouched for by the
// sealed OpenID data; the outside-channel pipeline runs with this route's verification and
// its Lua reply text is the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/other/login.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/http_server.h"
#include "internal/server/node_context.h"

namespace api::httpother {

boost::asio::awaitable<void> LoginByOther(const server::HTTPRequest& r, server::HTTPResponse& w);

// Under a slot of the "core" limiter: the channel key of `uri` (no sub-routes here), then
// the pipeline with tpVerify.
boost::asio::awaitable<other::Answer> RouteHandler(server::NodeContextPtr nc, std::string uri,
                                                   thirdparty::Params& params);

// The envelope's login data as the verified identity: the opened OpenID data must name the
// login data's openid (and, with tessim_username_binding "openid", its account name).
boost::asio::awaitable<other::VerifyOutcome> tpVerify(server::NodeContextPtr nc, std::string key,
                                                      thirdparty::Params& params);

// Enters the route in `routes`.
void RegisterRoutes(server::RouteTable& routes);
// Enters it in server::Routes(); start-up, before any listener starts.
void Register();

}  // namespace api::httpother
