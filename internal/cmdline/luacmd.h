// The parser of operator command texts ("lua ADDIP(ip, hall id, group)", "lua ip=addr",
// "lua LOCKHALL(ids...)"), shared by the admin console and the center's command message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

struct LuaCmd {
  int cmd = 0;  // consts::SvrCmdType...: 1 add IP, 2 remove IP, 5 reconnect IP, 6 lock, 7 unlock
  std::vector<std::string> params;
  friend bool operator==(const LuaCmd&, const LuaCmd&) = default;
};

// Never throws: a text it cannot read gives {0, {}} (a call without "(" is also logged at
// error level with a stack, as a fault).
LuaCmd DecodeLuaCmd(std::string_view str);

}  // namespace cmdline
