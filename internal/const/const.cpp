/*
 * Maps login codes and client-type bits to texts and platforms, and builds the Lua reply texts for
 * refusals and errors. Both system-error replies share one builder and differ in their fixed
 * message and in logging.
 */
#include "internal/const/const.h"

#include <array>

#include "internal/pkg/log/log.h"

namespace consts {

namespace {

// The position is the result code, so the order must follow the Rc constants: index 5 is "locked".
constexpr std::array<std::string_view, 12> kResultTexts = {
    "OK",
    "username error",
    "password error",
    "already login",
    "macaddress error",
    "locked",
    "busy",
    "limit",
    "need mask",
    "timeout",
    "mask error",
    "concurrent limited",
};

// msg goes in unescaped because both callers pass fixed texts; code and detail may hold quotes.
std::string ErrorRet(std::string_view code, std::string_view msg, std::string_view detail) {
  std::string out = "return {status=20000,code=\"";
  AppendLuaEscaped(out, code);
  out += "\",msg=\"";
  out += msg;
  out += "\",detail=\"";
  AppendLuaEscaped(out, detail);
  out += "\"}";
  return out;
}

}  // namespace

std::string_view M(int code) {
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (code >= 0 && static_cast<std::size_t>(code) < kResultTexts.size()) return kResultTexts[code];
  return "unknown";
}

std::uint8_t GetPlatfrom(std::uint16_t clientType) {
  if (clientType & (ClientTypeAndroid | ClientTypeAndroidPad | ClientTypeAndroidTV)) {
    return PlatformAndroid;
  }
  if (clientType & (ClientTypeIphone | ClientTypeIpad | ClientTypeITV)) return PlatformApple;
  return PlatformUnknown;
}

std::string UserErrorRet(std::string_view code, std::string_view msg) {
  std::string out = "return {status=10000,code=\"";
  AppendLuaEscaped(out, code);
  out += "\",msg=\"";
  AppendLuaEscaped(out, msg);
  out += "\"}";
  return out;
}

std::string ClientErrorRet(std::string_view code, const runtime::Error& err) {
  return ErrorRet(code, "系统错误(C), 请稍后重试.", err.message());
}

std::string ServerErrorRet(std::string_view code, const runtime::Error& err) {
  // Logs the raw message; Lua escaping applies only to the reply.
  logging::Error("ServerError", {{"code", code}, {"error", err.message()}});
  return ErrorRet(code, "系统错误(S), 请稍后重试.", err.message());
}

}  // namespace consts
