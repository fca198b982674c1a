// Wire records of the center and parent links: the register request and its replies,
// the server notices, and this server's identity as the center describes it.
// All little-endian and packed; texts are UTF-16 code units.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"

namespace center {

using U16Text = std::vector<std::uint16_t>;

// This server's identity, filled from the center's register reply.
struct LoginServer {
  U16Text Name;
  U16Text IP;  // declared by the platform, left empty here
  std::uint16_t Port = 0;
  std::uint32_t ID = 0;
  std::uint32_t Type = 0;
  std::uint32_t ThreadCount = 0;
  std::array<std::uint8_t, 6> MacAddress{};
  U16Text Command;
  U16Text CenterServerIP;
  std::uint16_t CenterServerPort = 0;
  U16Text CenterServerPass;  // secret
  std::uint32_t IsChild = 0;
  std::uint32_t LogFilter = 0;
  std::uint32_t KeepPingTimeOut = 0;
  std::uint16_t MaxClient = 0;
  U16Text DBServerIP;
  std::uint16_t DBServerPort = 0;
  U16Text DBServerPass;  // secret
  U16Text ParentServerIP;
  std::uint16_t ParentServerPort = 0;
  U16Text ParentServerPass;  // secret
  U16Text LogServerIP;
  std::uint16_t LogServerPort = 0;
};

// A server of the platform as notices announce it (14 bytes on the wire).
struct CommonServer {
  std::uint32_t ID = 0;
  std::uint32_t Type = 0;  // 3 user, 4 login, 5 hall
  std::uint32_t IP = 0;    // first octet most significant
  std::uint16_t Port = 0;

  static constexpr std::size_t kSize = 14;
  // The reader's end-of-data error ("EOF" for an empty body, else "unexpected EOF")
  // when the body is shorter than 14 bytes; extra bytes are ignored.
  static runtime::Result<CommonServer> Decode(std::span<const std::uint8_t> body);
  gprotocol::Bytes Encode() const;
  // "{ID Type IP Port}"
  std::string String() const;
  friend bool operator==(const CommonServer&, const CommonServer&) = default;
};

// Body of the leave notice 0x7007 (8 bytes).
struct MsgCommonServerLeavePlatform {
  std::uint32_t ID = 0;
  std::uint32_t Type = 0;

  static constexpr std::size_t kSize = 8;
  static runtime::Result<MsgCommonServerLeavePlatform> Decode(std::span<const std::uint8_t> body);
  gprotocol::Bytes Encode() const;
};

// Register request 0x7000, 159 bytes.
struct MsgRegisterServer {
  gprotocol::UUID GUID;
  std::array<std::uint16_t, 40> Name{};
  std::array<std::uint16_t, 20> Password{};  // secret
  std::uint32_t Type = 0;
  std::uint32_t IP = 0;
  std::uint32_t Version = 0;
  std::array<std::uint8_t, 6> MacAddress{};
  std::uint8_t NeedServerInfo = 0;
  std::uint32_t ServerFlag = 0;

  static constexpr std::size_t kSize = 159;
  gprotocol::Bytes Encode() const;
  // End-of-data error when shorter than 159 bytes.
  static runtime::Result<MsgRegisterServer> Decode(std::span<const std::uint8_t> body);
};

inline constexpr std::uint32_t kRegisterTypeLogin = 4;
inline constexpr std::uint32_t kRegisterServerFlag = 0x2800;

// The request record: name and password cut to 40 and 20 units, type 4, the given
// version and hardware address (at most 6 bytes, zero-filled).
MsgRegisterServer NewMsgRegisterServer(std::string_view svrName, std::string_view password,
                                       const gprotocol::UUID& guid, std::uint32_t version,
                                       std::span<const std::uint8_t> mac);

// Parent's register reply (17 bytes; more are ignored).
struct MsgRegisterServerReply {
  gprotocol::UUID GUID;
  std::uint8_t Code = 0;

  static constexpr std::size_t kSize = 17;
  // End-of-data error when shorter than 17 bytes.
  static runtime::Result<MsgRegisterServerReply> Decode(std::span<const std::uint8_t> body);
  gprotocol::Bytes Encode() const;
};

// What the center's reply carries, in wire order.
struct CenterReply {
  gprotocol::UUID GUID;
  std::uint8_t Code = 0;
  U16Text CenterServerPass, DBServerIP, ParentServerIP, Command, DBServerPass, ParentServerPass;
  std::uint32_t IsChild = 0, ID = 0, LogFilter = 0, KeepPingTimeOut = 0;
  std::uint16_t MaxClient = 0, Port = 0, DBServerPort = 0, ParentServerPort = 0;
  U16Text LogServerIP;
  std::uint16_t LogServerPort = 0;
  bool logServerMissing = false;  // the reply ended before its log-server fields

  // The same layout (the simulator's side), log-server fields included.
  gprotocol::Bytes Encode() const;
};

// Reads the center's reply. "bad message" for a body shorter than 17 bytes, and for one
// that ends before ParentServerPort when the code is 0. A non-zero code ends the reading
// after the code (the caller reports it).
runtime::Result<CenterReply> DecodeCenterReply(std::span<const std::uint8_t> body);

// The fallback parent password: hex of 4 zero bytes and the little-endian bytes of
// id ^ xorConst (16 lower-case characters).
std::string ParentFallbackPassword(std::uint32_t id, std::uint32_t xorConst);

// ---- UTF-16 texts.

// UTF-16 units of a UTF-8 text (invalid bytes become U+FFFD).
U16Text ToUtf16(std::string_view text);
// UTF-8 of the units (up to a zero unit).
std::string FromUtf16(std::span<const std::uint16_t> units);
// The units of `text` in a fixed array: cut to N, the rest zero.
template <std::size_t N>
std::array<std::uint16_t, N> FixedUtf16(std::string_view text) {
  std::array<std::uint16_t, N> out{};
  U16Text u = ToUtf16(text);
  for (std::size_t i = 0; i < N && i < u.size(); ++i) out[i] = u[i];
  return out;
}

}  // namespace center
