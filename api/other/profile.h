// The profile update after an outside-channel login: nickname and sex from the channel, the
// avatar URLs, and route message 21756 to the user server (no reply).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gprotocol/bytes.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace api::other {

// Body record of 21756. Flag bits: 1 nickname and sex, 2 avatar, 4 with 2 for avatar id -2.
struct MsgRouteUpdate {
  std::uint32_t UserID = 0;
  std::int32_t AvatarID = 0;
  std::uint8_t UpdateFlag = 0;
  std::uint8_t Sex = 0;
  std::string AvatarURL;
  std::vector<std::uint16_t> Nickname;  // UTF-16 units
  std::string AvatarURLHD;
};
gprotocol::Bytes EncodeMsgRouteUpdate(const MsgRouteUpdate& r);

// The large-avatar URL: a last segment that is a decimal number above 0 becomes "0".
std::string avatarToHD(std::string_view url);

// (nickname, sex, flag 0 or 1) by the request's "type"; rewrites result.NickName and Sex.
struct SexAndNickname {
  std::string nickname;
  int sex = 0;
  int flag = 0;
};
SexAndNickname checkSexAndNickname(const thirdparty::Params& params, thirdparty::Result& result,
                                   std::uint32_t userID, std::string_view nickname, int sex);

// The object-storage key of a user's copy of an avatar picture.
std::string AvatarKey(std::uint32_t userID, std::string_view url);

// The avatar part of an update; id 0: the avatar stays as stored.
struct AvatarChange {
  std::int32_t id = 0;
  std::string url;
  std::string urlHD;
};
// Copies the channel's avatar picture into object storage under AvatarKey, unless the stored
// avatar URL already is that copy. Only http(s) URLs are fetched, and only from public
// addresses or those of `avatar_fetch_allow_networks` (FetchAvatar).
boost::asio::awaitable<runtime::Result<AvatarChange>> checkAvatar(std::uint32_t userID,
                                                                  std::int32_t avatarID,
                                                                  std::string newAvatarURL,
                                                                  std::string oldAvatarURL);

// A picture fetched for a copy: at most this many bytes.
inline constexpr std::size_t kAvatarMaxBytes = 2u << 20;
// The avatar picture at `url`: the host resolved once and every address public (or in
// `avatar_fetch_allow_networks`), the connection made to the checked address, no redirects, at
// most kAvatarMaxBytes read, all within GetAvatarWait(); the body must be a JPEG, PNG, GIF or
// WebP picture.
boost::asio::awaitable<runtime::Result<std::string>> FetchAvatar(std::string url);
// Whether a body starts with the signature of a JPEG, PNG, GIF or WebP picture.
bool IsAvatarPicture(std::string_view body);
// The whole fetch's deadline: 4 s (tests shorten it).
std::chrono::steady_clock::duration GetAvatarWait();
void SetAvatarWait(std::chrono::steady_clock::duration d);

}  // namespace api::other
