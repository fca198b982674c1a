// Reply texts of refused channel logins.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {

// return {status=120,msg="系统错误，请稍后重试120(CODE:<code>)"}: the text for a channel that
// refused with `code`; the code is escaped for the Lua string.
std::string RefusalMsg(std::string_view code);
template <std::integral T>
std::string RefusalMsg(T code) {
  return RefusalMsg(std::string_view(std::to_string(code)));
}

// The reply asking the client to authorise with the channel again (its session expired).
inline constexpr std::string_view kReauthoriseMsg =
    "return {status=1520,msg=\"登录失败，请重新授权\"}";

// A failure answered with the refusal text of the channel's code.
template <class Code>
std::unexpected<Failure> Refused(Code code, runtime::Error err) {
  return FailWith(std::move(err), RefusalMsg(code));
}

}  // namespace thirdparty
