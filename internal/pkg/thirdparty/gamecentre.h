// The user-info command of the game-centre API (command group "com" 1001, task 1) that the
// kayou, laiyouxi and letu channels answer: the reply record, the signed form POST of the
// channels with application entries, and the profile an accepted reply gives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {

inline constexpr std::string_view kGameCentreCom = "1001";
inline constexpr std::string_view kGameCentreTask = "1";

struct GameCentreReply {
  std::int64_t Status = 0;
  std::string Msg;
  struct {
    std::string Nick;
    std::string Head;
    std::int32_t Sex = 0;
  } Data;
};

// The reply as JSON; "unmarshal error: <cause>".
runtime::Result<GameCentreReply> DecodeGameCentreReply(std::string_view body);
// The record as errors show it: "{status {nick head sex}}".
std::string GameCentreReplyText(const GameCentreReply& r);

// The application entry a request selects: `name`, except that "debug" (the channel's test
// entry) becomes "release" unless the section allows test endpoints.
std::string_view AllowedEntry(std::string_view name, bool allowTestEndpoints);

// POSTs the signed `form` to an entry's `url` and reads the reply. Failures: the call
// ("post failed, url: <url>, params: <form>, error: <cause>"), the decoding ("unmarshal
// error: <cause>"), and a non-zero status, refused with its code ("url: <url>, data: <form>,
// result: <reply>"). Errors show the URL without its query and the form with `token` and
// `sign` masked.
boost::asio::awaitable<std::expected<GameCentreReply, Failure>> PostGameCentre(
    std::string url, httpclient::Values form);

// The accepted player: `userName`, `openID`, the avatar, the sex as the channel gives it and
// the nickname, or the account name when the channel has none.
Result GameCentreResult(const GameCentreReply& r, std::string userName, std::string openID);

}  // namespace thirdparty
