// The client's side of check version and the user-name login: the request bodies a game
// client sends and readers of the answers it gets. Used by tests and developer tools; the
// server never calls these.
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

namespace api::username::client {

// Message 19 body: 60 bytes, then the host and its zero byte when `host` is given.
gprotocol::Bytes CheckVersion2Body(std::uint64_t version, std::uint32_t appID,
                                   std::uint32_t channelID, std::uint16_t clientType,
                                   std::string_view deviceCode,
                                   std::optional<std::string_view> host = std::nullopt);
// Message 0 body: 10 bytes, or 52 with a device code.
gprotocol::Bytes CheckVersion1Body(std::uint64_t version, std::uint16_t clientType,
                                   std::optional<std::string_view> deviceCode = std::nullopt);

// Message 1.
struct CheckVersionReply {
  std::uint8_t Result = 0;
  gprotocol::UUID GUID;
};
std::optional<CheckVersionReply> DecodeCheckVersionReply(std::span<const std::uint8_t> body);

// What the credential block of message 17 carries.
struct Credentials {
  std::string Password;  // UTF-8
  std::string UserName;  // UTF-8
  std::array<std::uint8_t, 6> MacAddress{};
  std::uint32_t UserID = 0;
  std::uint32_t UserfromId = 0;
};

// UTF-16 code units of a UTF-8 text.
std::vector<std::uint16_t> Utf16(std::string_view text);

// The plain block: password, zero unit, user name, zero unit, MAC address, 6 reserved bytes,
// user id, claimed channel id; zero-padded to a multiple of 8.
gprotocol::Bytes CredentialPlaintext(const Credentials& c);
// The block enciphered under the connection's GUID.
gprotocol::Bytes EncipherCredentials(const Credentials& c, const gprotocol::UUID& guid);
// Any plain block enciphered under the GUID (its length a multiple of 8, at most 512).
gprotocol::Bytes Encipher(std::span<const std::uint8_t> plain, const gprotocol::UUID& guid);

// Message 17 body: game short name, platform flag, the enciphered block.
gprotocol::Bytes LoginByUsernameBody(std::uint32_t gameShortName, std::uint8_t platformFlag,
                                     std::span<const std::uint8_t> block);

// Message 3.
struct LoginReply {
  gprotocol::UUID GUID;
  std::uint32_t UserID = 0;
  std::uint32_t ServerIP = 0;
  std::uint16_t ServerPort = 0;
  std::string ServerIPStr;
  std::vector<std::string> ServerIPArr;
  std::string LoginData;
};
std::optional<LoginReply> DecodeLoginReply(std::span<const std::uint8_t> body);

// Message 4.
struct LoginFailed {
  std::uint8_t Result = 0;
  std::uint32_t UserID = 0;
};
std::optional<LoginFailed> DecodeLoginFailed(std::span<const std::uint8_t> body);

// Message 9 body: the 8-byte key in the clear, then `plain` enciphered under it (the plain
// block zero-padded to a multiple of 8). GuestBlock gives the usual block: the guest id,
// the client type and the sex byte.
gprotocol::Bytes GuestBlock(const std::array<std::uint8_t, 16>& guestID, std::uint16_t clientType,
                            std::uint8_t sex = 0);
gprotocol::Bytes LoginByGuestBody(const std::array<std::uint8_t, 8>& key,
                                  std::span<const std::uint8_t> plain);

// Message 3 of a guest (154 bytes): one address text.
std::optional<LoginReply> DecodeGuestLoginReply(std::span<const std::uint8_t> body);

// Message 14.
struct AllocRoleRequest {
  std::string DeviceCode;  // at most 42 bytes
  std::string NickName;    // UTF-8, at most 36 UTF-16 units
  std::uint32_t Avatar = 0;
  std::uint32_t Brand = 0;
  std::uint32_t AppID = 0;
  std::uint32_t Channel = 0;
  std::uint8_t Sex = 0;
  std::string Text;  // the text between Sex and the recommender
  std::optional<std::uint32_t> Recommend;
};
gprotocol::Bytes AllocRoleBody(const AllocRoleRequest& r);

// Message 15.
struct AllocRoleReply {
  std::uint16_t Result = 0;
  std::string UserName;  // UTF-8
};
std::optional<AllocRoleReply> DecodeAllocRoleReply(std::span<const std::uint8_t> body);

}  // namespace api::username::client
