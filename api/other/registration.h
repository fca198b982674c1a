// Account creation by the database server: the 477-byte registration record (route 20503)
// with its trailer, its two builders, the registration gifts, the reply 20504, the per-address
// daily limit and the exchange on the parent link. Shared by every registration flow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/bytes.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace gprotocol {
class Done;
}

namespace api::other {

// The registration record: little-endian, packed, 477 bytes; texts zero-padded and cut.
struct MsgRouteRegister {
  static constexpr std::size_t kSize = 477;
  static constexpr std::size_t kNicknameUnits = 36;

  std::int64_t Version = 0;
  std::uint32_t SpreadID = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::uint16_t UserFrom = 0;
  std::uint16_t InitPropTypeCount = 0;
  std::array<std::uint16_t, kNicknameUnits> Nickname{};
  std::array<std::uint8_t, 128> Name{};
  std::array<std::uint8_t, 16> Password{};
  std::array<std::uint8_t, 128> Avatar{};
  std::array<std::uint8_t, 42> DevCode{};
  std::array<std::uint8_t, 64> IP{};
  std::uint8_t Sex = 0;

  // The lower-cased text as UTF-16, at most 36 units.
  void SetNickname(std::string_view text);
  // Texts up to their first zero.
  std::string NicknameText() const;
  std::string NameText() const;
  std::string DevCodeText() const;

  gprotocol::Bytes Encode() const;
};
using MsgRouteRegisterAccount = MsgRouteRegister;
using MsgRouteRegisterThirdparty = MsgRouteRegister;

// A registration gift: 12 bytes.
struct RegGive {
  std::uint32_t PropID = 0;
  std::int64_t PropCount = 0;
};

// The texts and gifts after the record.
struct RegisterTrailer {
  std::string UnionID;
  std::string OpenID;
  std::vector<RegGive> Gifts;
  std::string Source;  // "min_from"
  std::string Type;
  std::string City;
};

// Body of 20503: the record, then the trailer; the record's gift count is the trailer's.
gprotocol::Bytes EncodeRegisterBody(MsgRouteRegister record, const RegisterTrailer& trailer);

// One gift per entry of `reg_give.ext`, ascending prop id; none without `reg_give`.
std::vector<RegGive> RegistrationGifts();

// Reply 20504, read from its first 135 bytes.
struct MsgRouteRegisterReply {
  static constexpr std::size_t kSize = 135;
  std::string Username;  // up to the first zero byte
  std::uint32_t UserID = 0;
  std::uint16_t UserFrom = 0;
  std::uint8_t Result = 0;
};
// None for a body shorter than 135 bytes.
std::optional<MsgRouteRegisterReply> DecodeMsgRouteRegisterReply(std::span<const std::uint8_t> body);

// `text` with every mobile number in it replaced by the first 12 upper-case hex digits of
// MD5(openID).
void MaskPhoneRuns(std::string& text, std::string_view openID);

// A request parameter up to its first zero byte, so every check sees what is stored.
std::string RegParam(const thirdparty::Params& params, std::string_view key);

// The per-address limit's outcome: `text` is the reply when the address is refused or the
// store failed ("" when admitted); `err` is the code word or the store's error.
struct IPRestriction {
  bool restricted = false;
  std::string code;
  std::string text;
  std::optional<runtime::Error> err;
};
// `blocked_until`, then the daily count (checked and raised in one atomic step; not touched
// when the daily limit is off). `now` is the Unix second compared with `blocked_until`.
boost::asio::awaitable<IPRestriction> IsIPRestricted(std::uint32_t ip,
                                                     std::int64_t now = std::time(nullptr));

// The account builder: the record, or the reply and error of a refusal.
struct AccountRecord {
  std::optional<MsgRouteRegisterAccount> record;
  std::string text;
  std::optional<runtime::Error> err;
};
AccountRecord NewMsgRouteRegisterAccount(const thirdparty::Params& params);

// The outside-channel builder; rewrites `result.NickName` with the cleaned nickname. `now`
// is the Unix second a generated nickname is made from.
MsgRouteRegisterThirdparty NewMsgRouteRegisterThirdparty(const thirdparty::Params& params,
                                                         thirdparty::Result& result,
                                                         std::int64_t now = std::time(nullptr));

// The registration exchange: 20503 to the database server, 20504 back (10 s; tests shorten
// it). `done` (may be null) ends the wait when the client goes away.
enum class RegisterFailure { None, Send, Timeout, Closed, Short };
struct RegisterOutcome {
  RegisterFailure failure = RegisterFailure::None;
  std::optional<MsgRouteRegisterReply> reply;  // with None
  std::string error;                           // the send error's text
};
boost::asio::awaitable<RegisterOutcome> RegisterExchange(const gprotocol::UUID& guid,
                                                         std::shared_ptr<gprotocol::Done> done,
                                                         MsgRouteRegister record,
                                                         RegisterTrailer trailer);
std::chrono::steady_clock::duration GetRegisterWait();
void SetRegisterWait(std::chrono::steady_clock::duration d);

}  // namespace api::other
