// Wire records of the URL-style request: message 22 from the client and its answer 23, the
// outside-channel login route 21770 to the user server and its reply 21772, and the account
// change route 20507 to the database server and its reply 20508. Little-endian, packed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"
#include "utils/codec.h"

namespace api::other {

// Message 22, read: the request key, the URL without its scheme, its path segments (the
// first trimmed of spaces) and the parsed query string.
struct WebRequest {
  std::uint64_t Key = 0;
  std::string URL;
  std::vector<std::string> URIParams;
  utils::QueryValues RawParams;
  std::optional<runtime::Error> err;  // "bad message" or "bad params(<query>)"
};

// Reads a message-22 body. The key is kept when the body holds one, also on an error; the
// query shown in a "bad params" error carries only the values of LoggedParams.
WebRequest DecodeWebRequest(std::span<const std::uint8_t> body);

// The URL without a leading "https://" and then without a leading "http://".
std::string_view StripScheme(std::string_view url);
// The URL split at every "/"; segment 0 trimmed of spaces.
std::vector<std::string> SplitSegments(std::string_view url);

// Message 23: the request key, 200, the Lua text and a zero byte.
gprotocol::Bytes EncodeWebReply(std::uint64_t key, std::string_view text);

// Request parameters whose values may appear in log lines; every other value is "***".
bool LoggedParam(std::string_view name);
// "map[name:[v1 v2] other:[***]]" with the values of unlisted names masked.
std::string MaskedParams(const utils::QueryValues& params);
// A raw query text with the values of unlisted names replaced by "***".
std::string MaskedQuery(std::string_view query);

// Route record of 21770 (328 bytes).
struct MsgRouteLoginByOtherV3 {
  static constexpr std::size_t kNameUnits = 128;
  static constexpr std::size_t kSize = 328;

  std::uint32_t UserID = 0;
  std::array<std::uint16_t, kNameUnits> UserName{};
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t UserFrom = 0;
  std::uint16_t ClientType = 0;
  std::uint8_t IsLusmaPlatform = 0;
  std::uint32_t IP = 0;

  // The first 128 UTF-16 units of `name`, zero-filled.
  void SetUserName(std::string_view name);
  gprotocol::Bytes Encode() const;
};

// Reply 21772.
struct MsgRouteLoginByOtherReplyV3 {
  static constexpr std::size_t kMinSize = 259;      // up to Result
  static constexpr std::size_t kSuccessSize = 291;  // up to Weight

  std::array<std::uint16_t, MsgRouteLoginByOtherV3::kNameUnits> UserName{};
  std::uint16_t UserFrom = 0;
  std::uint8_t Result = 0;
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  gprotocol::UUID GUID;
  std::int64_t Weight = 0;
  std::vector<std::uint16_t> Nickname;
  std::int32_t AvatarID = 0;
  std::uint8_t Sex = 0;
  std::string Avatar;
  std::string AvatarHD;
  bool HasPassword = false;

  std::string UserNameText() const;  // up to the first zero unit, as UTF-8
  std::string NicknameText() const;
};

// The account a reply is for, by its id: the name of 21772 (128 UTF-16 units at offset 0)
// or the former name of 20508 and the registered name of 20504 (128 bytes at offset 0), up to the first zero; "" for other
// ids and for bodies too short to hold the name.
std::string ReplyAccount(std::uint16_t msgID, std::span<const std::uint8_t> body);
// The account name a 21770 body asks for (its 128-unit name field).
std::string RequestAccount(std::span<const std::uint8_t> body);

// The decoder's outcome: the record (none when the body is too short), the Lua text of a
// refusal or a short body ("" on success), and the error ("bad message", or the refusing
// Result in decimal).
struct DecodedOtherReply {
  std::optional<MsgRouteLoginByOtherReplyV3> reply;
  std::string text;
  std::optional<runtime::Error> err;
};
DecodedOtherReply DecodeMsgRouteLoginByOtherReply(std::span<const std::uint8_t> body);

// The Lua text of a refusing Result; `bannedID` fills the text of Result 5.
std::string RefusalText(std::uint8_t result, std::uint32_t bannedID);

// Route record of 20507 (322 bytes); texts cut at their field's size.
struct MsgRouteChangeAccount {
  static constexpr std::size_t kSize = 322;

  std::string OldUserName;  // 128 bytes
  std::string UserName;     // 128 bytes
  std::string DeviceCode;   // 42 bytes
  std::int32_t UserState = 0;
  std::uint16_t OldUserFrom = 0;
  std::uint16_t UserFrom = 0;

  gprotocol::Bytes Encode() const;  // the password field stays zero
};

// Reply 20508, read from its first 131 bytes.
struct MsgRouteChangeAccountReply {
  static constexpr std::size_t kSize = 131;

  std::string OldUserName;  // up to the first zero byte
  std::uint16_t OldUserFrom = 0;
  std::uint8_t Result = 0;
};
runtime::Result<MsgRouteChangeAccountReply> DecodeMsgRouteChangeAccountReply(
    std::span<const std::uint8_t> body);

}  // namespace api::other
