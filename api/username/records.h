// Wire records of the user-name login: message 17 from the client, the route records
// 21771 (version 3) and 21781 (version 4) to the user server, its reply 21742, and the
// client's answers 3 and 4. All little-endian and packed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"

namespace server {
struct NodeContext;
}

namespace api::username {

using U16Text = std::vector<std::uint16_t>;

// Message 17, deciphered.
struct MsgLoginByUsername {
  std::uint32_t GameShortName = 0;
  bool IsLusmaPlatform = false;
  std::string Password;  // secret; UTF-8
  U16Text UserName;
  std::array<std::uint8_t, 6> MacAddress{};
  std::uint32_t UserID = 0;
  std::uint32_t UserfromId = 0;

  // The record without its password, for log lines.
  std::string String() const;
};

inline constexpr std::size_t kMinPasswordBytes = 6;
inline constexpr std::size_t kMaxPasswordBytes = 16;
inline constexpr std::size_t kMinUserNameUnits = 2;
inline constexpr std::size_t kMaxUserNameUnits = 16;
inline constexpr std::size_t kCredentialOffset = 5;

struct DecodedLogin {
  MsgLoginByUsername msg;
  std::uint8_t result = 0;  // 0 decoded; 255 bad message, 2 bad password, 1 bad username
  std::optional<runtime::Error> err;
};

// Reads a message-17 body, deciphering its credential block with the connection's GUID.
DecodedLogin DecodeMsgLoginByUsername(const gprotocol::UUID& guid,
                                      std::span<const std::uint8_t> body);

// Route record of 21771 (147 bytes); V4 adds UserfromId (151 bytes) for 21781.
struct MsgRouteLoginByUsernameV3 {
  std::uint32_t UserID = 0;
  std::uint8_t ByFlag = 0;
  std::array<std::uint8_t, 3> ByRe{};
  std::array<std::uint8_t, 16> Password{};  // digest, never the clear password
  std::array<std::uint16_t, 36> UserName{};
  std::array<std::uint8_t, 24> SIP{};
  std::uint32_t IP = 0;
  std::uint32_t GameShortName = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint64_t Version = 0;
  std::uint16_t ClientType = 0;
  std::uint8_t IsLusmaPlatform = 0;

  static constexpr std::size_t kSize = 147;
  void AppendTo(gprotocol::ByteWriter& w) const;
  gprotocol::Bytes Encode() const;
  // The user name up to its first zero unit, as UTF-8.
  std::string UserNameText() const;
};

struct MsgRouteLoginByUsernameV4 : MsgRouteLoginByUsernameV3 {
  std::uint32_t UserfromId = 0;

  static constexpr std::size_t kSize = 151;
  gprotocol::Bytes Encode() const;
};

// The 16 bytes of the password field: three rounds of upper-case hex MD5, the last
// round's digits decoded.
std::array<std::uint8_t, 16> PasswordDigest(std::string_view password);

// The client type a route record carries: the context's, its device bits only.
std::uint16_t RouteClientType(const server::NodeContext& nc);
MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& nc,
                                                     const MsgLoginByUsername& req);
MsgRouteLoginByUsernameV4 NewMsgRouteLoginByUsernameV4(const server::NodeContext& nc,
                                                       const MsgLoginByUsername& req);

// Reply 21742.
struct MsgRouteLoginByUsernameReply {
  std::array<std::uint16_t, 36> UserName{};
  std::uint8_t Result = 0;
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  gprotocol::UUID GUID;

  static constexpr std::size_t kSize = 97;
  std::string UserNameText() const;
  // The 97-byte body (the user server's side; simulators and tests).
  gprotocol::Bytes Encode() const;
};

// The decoded reply or none, and an error: "bad message" (72 bytes or fewer), "code: N"
// for a refusal (with its record), "illegel reply" (a success shorter than 97 bytes).
struct DecodedReply {
  std::optional<MsgRouteLoginByUsernameReply> reply;
  std::optional<runtime::Error> err;
};
DecodedReply DecodeMsgRouteLoginByUsernameReply(std::span<const std::uint8_t> body);

inline constexpr std::size_t kAddrFieldSize = 128;

// What a successful login answers (message 3).
struct MsgLoginByUsernameReply {
  gprotocol::UUID GUID;
  std::uint32_t UserID = 0;
  std::uint32_t ServerIP = 0;  // first octet most significant
  std::uint16_t ServerPort = 0;
  std::string ServerIPStr;               // at most 127 bytes (its 128-byte field keeps a zero)
  std::vector<std::string> ServerIPArr;  // the same for each entry
  std::string LoginData;

  // Texts cut to fit their 128-byte fields.
  static std::string FitField(std::string_view text);
  gprotocol::Bytes Marshal() const;
};

// Message 4 (5 bytes).
struct MsgLoginByUsernameFailed {
  std::uint8_t Result = 255;
  std::uint32_t UserID = 0;
  gprotocol::Bytes Encode() const;
};

}  // namespace api::username
