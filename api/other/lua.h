// Lua reply texts: "return {status=N,msg=\"...\",...}", read by the client as one Lua table
// constructor. Pairs are separated by single commas without blanks; status comes first.
// Every text taken from a client, an upstream server or an outside channel is placed inside
// its quotes through consts::LuaEscape (or Quote below), never as it stands.
#pragma once

#include <string>
#include <string_view>

#include "internal/const/lua.h"

namespace api::other {

// Status values of the reply texts.
enum LuaStatus : int {
  kStatusOK = 0,
  kStatusNotPhone = 1,
  kStatusPassword = 2,
  kStatusAlreadyLogin = 3,
  kStatusDevice = 4,
  kStatusBanned = 5,
  kStatusNoHall = 6,
  kStatusTooOld = -8,
  kStatusTooManyAccounts = -2,
  kStatusFailed = 7,
  kStatusBusy = 11,
  kStatusRefused = 100,
  kStatusMissing = 119,
  kStatusSystem = 120,
  kStatusTooEarly = 301,
  kStatusReauthorize = 1520,
  kStatusCodeWord = 10000,
  kStatusServerError = 20000,
};

// Generic failure: a malformed request, an address without a route, an upstream time-out.
inline constexpr std::string_view kLuaFailed = "return {status=7,msg=\"系统错误，请稍后重试7\"}";
// Busy: a full limiter or an open circuit breaker.
inline constexpr std::string_view kLuaBusy =
    "return {status=11,msg=\"当前服务器繁忙，请稍后再试\"}";

// System error in verification, registration or the account upgrade.
inline constexpr std::string_view kLuaSystem = "return {status=120,msg=\"系统错误，请稍后重试120\"}";
// No hall to play on.
inline constexpr std::string_view kLuaNoHall = "return {status=6,msg=\"没有可用的游戏大厅\"}";

// A double-quoted Lua string literal that reads back as `text` (the %q values).
std::string Quote(std::string_view text);

// The text with the string values of the named keys replaced by "***" (for log lines).
std::string MaskedReply(std::string_view text);

}  // namespace api::other
