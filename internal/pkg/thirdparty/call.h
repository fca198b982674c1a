// Outside calls of the channel adapters: the outbound HTTP helpers with the adapters'
// deadline of 4 seconds (or the one an adapter's channel needs). Error texts are the HTTP
// client's, which never carry a URL's query; adapters add the failing step in front.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/runtime/error.h"

namespace thirdparty {

inline constexpr std::chrono::seconds kCallTimeout{4};

// A context whose deadline is `timeout` from now (the test deadline instead when one is set).
httpclient::Context CallContext(std::chrono::steady_clock::duration timeout = kCallTimeout);

// FastGet (the pooled client, any status read) with the adapters' deadline, so the test
// deadline reaches it too.
boost::asio::awaitable<runtime::Result<httpclient::Response>> CallFastGet(
    std::string apiUrl, httpclient::Values parm, httpclient::Values header = {},
    std::chrono::steady_clock::duration timeout = kCallTimeout);

// Tests: every call of the adapters gets this deadline instead of its own (so a channel
// that does not answer fails in 300 ms); zero restores the adapters' own.
void SetCallTimeoutForTest(std::chrono::steady_clock::duration timeout);

// GET apiUrl with the unescaped query of `parm`; status 200 gives the body.
boost::asio::awaitable<runtime::Result<std::string>> CallGet(
    std::string apiUrl, httpclient::Values parm, httpclient::Values header = {},
    std::chrono::steady_clock::duration timeout = kCallTimeout);
// POST of `body` as it is.
boost::asio::awaitable<runtime::Result<std::string>> CallPost(
    std::string apiUrl, std::string body, httpclient::Values header = {},
    std::chrono::steady_clock::duration timeout = kCallTimeout);
// POST of `parm` as a form.
boost::asio::awaitable<runtime::Result<std::string>> CallPostForm(
    std::string apiUrl, httpclient::Values parm, httpclient::Values header = {},
    std::chrono::steady_clock::duration timeout = kCallTimeout);
// A request the adapter built (any status is a success); a request without a deadline gets
// `timeout`.
boost::asio::awaitable<runtime::Result<httpclient::Response>> CallDo(
    httpclient::Request req, std::chrono::steady_clock::duration timeout = kCallTimeout);

}  // namespace thirdparty
