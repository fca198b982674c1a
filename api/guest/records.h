// Wire records of the guest login and role allocation: message 9 and its deciphered block,
// route message 21773 to the user server, the client's answers 3 and 4; message 14, route
// message 20488 to the database server, its reply 20489 and the client's answer 15. All
// little-endian and packed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"
#include "internal/const/const.h"
#include "internal/pkg/runtime/error.h"

namespace server {
struct NodeContext;
}

namespace api::guest {

using Name36 = std::array<std::uint16_t, 36>;

// Message 9's block, deciphered under the key that precedes it.
struct MsgLoginByGuest {
  gprotocol::UUID GUID;  // the guest id: the guest's only credential
  std::uint16_t ClientType = 0;
  bool Sex = false;
};
// "bad message" for a body under 8 bytes or a block that does not decipher (empty, over
// 512 bytes or not a multiple of 8).
runtime::Result<MsgLoginByGuest> DecodeMsgLoginByGuest(std::span<const std::uint8_t> body);

// Route record of 21773 (129 bytes).
struct MsgRouteLoginByGuestV3 {
  std::uint32_t UserID = 0;
  std::uint8_t ByFlag = 0;
  std::array<std::uint8_t, 3> ByRe{};
  Name36 UserName{};  // the guest id in 32 upper-case hex digits
  std::uint64_t Version = 0;
  std::array<std::uint8_t, 24> SIP{};
  std::uint32_t IP = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t UserFrom = 1;
  std::uint16_t ClientType = 0;
  std::uint8_t IsLusmaPlatform = 0;

  static constexpr std::size_t kSize = 129;
  gprotocol::Bytes Encode() const;
};

// The client type comes from the block: bit 0x4000 clear makes a platform client (flag 1,
// top bits 0x8000), set makes flag 0 with top bits 0x4000.
MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const MsgLoginByGuest& req,
                                               const server::NodeContext& nc);
// The platform flag and route client type of the client type a guest sent.
void SetGuestClientType(MsgRouteLoginByGuestV3& r, std::uint16_t clientType);

// The guest id shown in log lines: its first and last 4 hex digits ("0001...0E0F").
std::string MaskGuestName(std::string_view name);

// Message 3 of a guest (154 bytes): one address text.
struct MsgLoginByGuestSuccess {
  gprotocol::UUID GUID;
  std::uint32_t UserID = 0;
  std::uint32_t ServerIP = 0;  // first octet most significant
  std::uint16_t ServerPort = 0;
  std::string ServerIPStr;  // at most 127 bytes, so its 128-byte field keeps a zero

  static constexpr std::size_t kSize = 154;
  gprotocol::Bytes Encode() const;
};

// Message 14.
struct MsgAllocRole {
  std::array<std::uint8_t, consts::DeviceCodeLen> Code{};
  Name36 NickName{};
  std::uint32_t Avatar = 0;
  std::uint32_t Brand = 0;
  std::uint32_t AppID = 0;
  std::uint32_t Channel = 0;
  std::uint8_t Sex = 0;  // logged, not forwarded
  std::uint32_t Recommend = 0;

  static constexpr std::size_t kMinSize = 136;
  std::string CodeText() const;      // up to the first zero byte; "" without one
  std::string NickNameText() const;  // up to the first zero unit
};
// "bad message" under 136 bytes, "nickname is empty".
runtime::Result<MsgAllocRole> DecodeMsgAllocRole(std::span<const std::uint8_t> body);

// Route record of 20488 (187 bytes).
struct MsgRouteAllocRole {
  std::array<std::uint8_t, consts::DeviceCodeLen> Code{};  // byte 41 always 0
  Name36 NickName{};
  std::uint32_t Avatar = 0;
  std::uint32_t IP = 0;
  std::uint32_t Brand = 0;
  std::uint32_t AppID = 0;
  std::uint32_t Channel = 0;
  std::uint8_t Sex = 1;
  std::uint16_t ClientType = 0;
  std::array<std::uint8_t, 42> AliID{};
  std::uint32_t Type = 0;
  std::uint32_t Recommend = 0;

  static constexpr std::size_t kSize = 187;
  gprotocol::Bytes Encode() const;
};
MsgRouteAllocRole NewMsgRouteAllocRole(const MsgAllocRole& req, const server::NodeContext& nc);

// Reply 20489 (at least 78 bytes).
struct MsgRouteAllocRoleReply {
  std::uint16_t Result = 0;
  Name36 UserName{};
  std::uint32_t UserID = 0;  // 0xFFFFFFFF: no role, nothing recorded

  static constexpr std::size_t kSize = 78;
  static constexpr std::uint32_t kNoUser = 0xFFFFFFFF;
  std::string UserNameText() const;
  // The database server's side (simulator and tests).
  gprotocol::Bytes Encode() const;
};
// "bad message" under 78 bytes; further bytes are ignored.
runtime::Result<MsgRouteAllocRoleReply> DecodeRouteAllocRoleReply(
    std::span<const std::uint8_t> body);

// Message 15 (74 bytes).
struct MsgAllocRoleReply {
  std::uint16_t Result = consts::RcUnknown;
  Name36 UserName{};

  static constexpr std::size_t kSize = 74;
  gprotocol::Bytes Encode() const;
};

}  // namespace api::guest
