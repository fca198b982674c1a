// "/tessim/login/cp": a content provider's server queries an account by a channel credential
// ("account-query") or hands an account identifier to the platform ("account-bind"). Each
// action is one 20503 to the database server, answered by 20504; every request is answered
// with status 200 and a {"code","msg","data"} body.
//
// Caller check: the query carries `cpid` (the configured `tessim_cp_id`), `ts` (Unix
// seconds, within 300 s), `nonce` (1-64 of A-Z a-z 0-9 _ -, once per 600 s in the business
// Redis) and `sign`: hex HMAC-SHA256 under `tessim_sign_sercetkey` of the signature base
// text of the query's first values, a line feed, and the hex SHA-256 of the body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/server/http_server.h"

namespace api::httptsm {

boost::asio::awaitable<void> cp(const server::HTTPRequest& r, server::HTTPResponse& w);

// The signature of a request: hex HMAC-SHA256 of the base text.
std::string SignBase(std::string_view rawQuery, std::string_view body);
std::string Sign(std::string_view base, std::string_view secret);

// Enters the route in `routes`.
void RegisterRoutes(server::RouteTable& routes);

// Tests: the clock of the caller check (Unix seconds) and the wait for 20504.
void SetClockForTest(std::function<std::int64_t()> now);
void SetWaitForTest(std::chrono::steady_clock::duration d);

}  // namespace api::httptsm
