// SMS verification codes: the per-number code store in the business Redis, its limits, the
// "captcha" sub-route that sends a code, the proof of a code by the phone registration and
// the legacy gateway's sender.
//
// Keys, the number as the client sent it: "sms:data:" + number (code list, newest first,
// gone at 23:59:59 local of its first day), "sms:stat:" + number (codes used today),
// "sms:wrong:" + number (wrong tries against the current code), "sms:lock:" + number (one
// request per number at a time).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/other/login.h"
#include "internal/pkg/runtime/error.h"

namespace api::other {

// A stored code: {"Code":"0042","Timestamp":1700000000}.
struct SMS {
  std::string Code;
  std::int64_t Timestamp = 0;  // Unix seconds
};
std::string EncodeSMS(const SMS& s);

std::string SMSDataKey(std::string_view phone);
std::string SMSStatKey(std::string_view phone);

// ---- Store operations, each given the full key.

struct DailyCount {
  std::int64_t count = 0;
  bool reached = false;
};
boost::asio::awaitable<runtime::Result<DailyCount>> CheckDailyLimit(std::string key);
struct IntervalLeft {
  std::int64_t surplus = 0;
  bool tooSoon = false;
};
boost::asio::awaitable<runtime::Result<IntervalLeft>> CheckInterval(std::string key);
boost::asio::awaitable<runtime::Result<bool>> CheckCount10Min(std::string key);
// Pushes {code, now}; the list expires at 23:59:59 local whenever it has no expiry yet.
boost::asio::awaitable<runtime::Status> SetCode(std::string key, std::string code);
// The newest code; a missing list is an error.
boost::asio::awaitable<runtime::Result<SMS>> GetCode(std::string key);
// Marks the code used (HSETNX) and renews the hash's expiry to 23:59:59 local; true only
// for the call that marked it.
boost::asio::awaitable<runtime::Result<bool>> SetCodeUsed(std::string key, std::string code);
// True when the store says the code is marked used; a store error counts as not used.
boost::asio::awaitable<bool> CheckCodeUsed(std::string key, std::string code);

// The "captcha" sub-route: tests the number, applies the limits, sends a fresh code and
// stores it.
boost::asio::awaitable<Answer> Captcha(server::NodeContextPtr nc, std::string phone);

// Proves `code` for `phone` and spends it; an empty answer on success. Five wrong tries
// spend the current code.
boost::asio::awaitable<Answer> verifySMS(std::string phone, std::string code);

// The legacy gateway's sender with the `alidayu` settings (product "栖木棋牌", template
// "SMS_33355189", sign "岚悦游戏" when the section is absent; no built-in credentials).
boost::asio::awaitable<runtime::Status> SendCaptcha(std::string phone, std::string code);
// The gateway's public endpoint, used when `alidayu.endpoint` is empty.
inline constexpr const char* kGatewayEndpoint = "https://eco.taobao.com/router/rest";

// ---- Test seams: the wall clock and the code source (a draw below 10000).
using SMSClock = std::function<std::chrono::system_clock::time_point()>;
void SetSMSClockForTest(SMSClock clock);  // nullptr: the system clock
using CodeSource = std::function<runtime::Result<std::uint32_t>()>;
void SetCodeSourceForTest(CodeSource source);  // nullptr: the secure random source

// Seconds from `now` to 23:59:59 of its local date, at least 1.
std::int64_t SecondsToEndOfDay(std::chrono::system_clock::time_point now);

}  // namespace api::other
