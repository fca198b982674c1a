// The profile update after an outside-channel login: nickname and sex from the channel, the
// avatar URLs, and route message 21756 to the user server (no reply).
#pragma once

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

}  // namespace api::other
