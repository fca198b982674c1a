// Virtual login data: the sealed record naming the user id that every successful user-name
// and outside-channel login reply carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "internal/pkg/runtime/error.h"

namespace tessim {

// Seals {traceid, appid, channelid, method "virtual", ext = user id, ts} under the SDK key of
// the application and channel. An application missing from the "tessim" section is sealed
// with the key of its application information, which then joins the SDK key table. Without
// any key the error is "appkey not exists"; callers log it and send empty login data.
boost::asio::awaitable<runtime::Result<std::string>> GenerateVirtualLoginData(
    std::string traceID, std::uint32_t appID, std::uint32_t channelID, std::uint32_t userID);

}  // namespace tessim
