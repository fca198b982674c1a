// Escaping of texts placed inside double-quoted Lua string literals of reply texts.
#pragma once

#include <string>
#include <string_view>

namespace consts {

// The contents of a double-quoted Lua string that reads back as `text`: backslash and
// double quote get a backslash, \n \r \t their usual escapes, other control bytes and
// 0x7F a three-digit decimal escape "\ddd". Bytes from 0x80 up (UTF-8) are kept.
// Every Lua text that carries a client's or an upstream's text must pass it through here.
std::string LuaEscape(std::string_view text);
// Appends LuaEscape(text) to `out`.
void AppendLuaEscaped(std::string& out, std::string_view text);

}  // namespace consts
