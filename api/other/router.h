// The URL-style request (message 22): its handler and the router that picks an
// outside-channel login by the URL's host or one of the sub-routes "register" and
// "captcha". The router is also the HTTP URL-style route's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/other/login.h"
#include "gprotocol/message.h"
#include "gprotocol/socket.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/node_context.h"

namespace api::other {

// The channel key of a request: by the `userfrom` maps (when `enable_userfrom` is on),
// then by the `url_hosts` table; none when the host is in neither.
std::optional<std::string> ChannelKey(std::string_view url, const thirdparty::Params& params);

// Routes one request under a slot of the "core" limiter: an outside-channel login with
// tpVerify, else a sub-route by segments 1 and 2.
boost::asio::awaitable<Answer> RouteHandler(server::NodeContextPtr nc, std::string url,
                                            thirdparty::Params& params);

// The "register" sub-route: account registration by user name, by phone number with an SMS
// code, or by a "vodidavi" number proved by its adapter. The per-address limit comes first,
// so every request counts for the day; the wait for the database server ends by its reply or
// GetRegisterWait(), not when the client leaves. The "captcha" sub-route is Captcha of sms.h.
boost::asio::awaitable<Answer> Register(server::NodeContextPtr nc, thirdparty::Params& params);

// The request view of a connection's context.
thirdparty::NodeInfo NodeInfoOf(const server::NodeContext& nc);

// Handler of message 22: one message 23 on every way out.
boost::asio::awaitable<void> LoginByOther(gprotocol::SocketPtr so, gprotocol::Message msg);

}  // namespace api::other
