// The name lookup: asks the platform's name service, over drovan, which server name
// belongs to an application.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "drovan/client.h"
#include "internal/pkg/runtime/error.h"

namespace tovname {

inline constexpr std::string_view kGetName = "tovname.GetName";
inline constexpr std::chrono::seconds kGetNameTimeout{5};

// Call "tovname.GetName" with a Data whose App is app; the answer is the reply's
// Name (possibly empty). A failed call gives the call's own error; the caller words both.
boost::asio::awaitable<runtime::Result<std::string>> GetName(
    drovan::Client& client, const std::string& app,
    std::chrono::steady_clock::duration timeout = kGetNameTimeout);

}  // namespace tovname
