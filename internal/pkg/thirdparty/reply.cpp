/*
 * Builds the Lua reply text for a refused login, escaping the code between fixed parts.
 */
#include "internal/pkg/thirdparty/reply.h"

#include "internal/const/lua.h"

namespace thirdparty {

std::string RefusalMsg(std::string_view code) {
  std::string out = "return {status=120,msg=\"系统错误，请稍后重试120(CODE:";
  consts::AppendLuaEscaped(out, code);
  out += ")\"}";
  return out;
}

}  // namespace thirdparty
