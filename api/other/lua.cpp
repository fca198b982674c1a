#include "api/other/lua.h"

namespace api::other {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  consts::AppendLuaEscaped(out, text);
  out.push_back('"');
  return out;
}

}  // namespace api::other
