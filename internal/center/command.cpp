// Operators' hall commands sent by the center (0x5002) and their answer (0x500E).
#include <fmt/format.h>

#include "internal/center/handlers.h"
#include "internal/center/records.h"
#include "internal/cmdline/luacmd.h"
#include "internal/const/const.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/bytes.h"
#include "utils/strings.h"
#include "utils/unicase.h"

namespace center {

namespace {

// An empty parameter counts as hall 0, so "lua lockhall()" locks hall 0.
std::uint32_t HallID(const std::string& p) { return static_cast<std::uint32_t>(utils::AtoUi(p)); }
int Group(const std::string& p) { return static_cast<int>(utils::Atoi(p)); }

// Carries out a parsed "lua" command; returns the answer text ("" on success).
std::string Run(const std::string& text, const cmdline::LuaCmd& c) {
  // Leaves before p[0] is touched, so the cases below have at least one parameter and check only
  // for the further ones they index.
  if (c.cmd == 0 || c.params.empty()) {
    logging::SErrorf("command({}) decode failed", text);
    return fmt::format("command({}) decode failed", text);
  }
  const auto& p = c.params;
  switch (c.cmd) {
    case consts::SvrCmdTypeAddIP:
    case consts::SvrCmdTypeRemoveIP: {
      if (p.size() < 3) {
        logging::SErrorf("command({}) not supported", text);
        // The two commands differ in their brackets: ADDIP answers "command[...]", REMOVEIP
        // "command(...)". The tests pin both forms.
        return c.cmd == consts::SvrCmdTypeAddIP ? fmt::format("command[{}] not supported", text)
                                                : fmt::format("command({}) not supported", text);
      }
      auto st = c.cmd == consts::SvrCmdTypeAddIP ? hall::AddIP(p[0], HallID(p[1]), Group(p[2]))
                                                 : hall::RemoveIP(p[0], HallID(p[1]), Group(p[2]));
      // The cause goes to the log alone; the operator reads just "execute failed", for example
      // when ADDIP names group 7.
      if (!st) {
        logging::SErrorf("command({}) execute failed, error: {}", text, st.error().message());
        return fmt::format("command({}) execute failed", text);
      }
      return {};
    }
    case consts::SvrCmdTypeSetReconnectIP:
      if (p.size() < 2) {
        logging::SErrorf("command({}) not supported", text);
        return fmt::format("command({}) not supported", text);
      }
      hall::SetReconnectIP(p[0], p[1]);
      return {};
    case consts::SvrCmdTypeLockHall:
      for (const auto& id : p) hall::Lock(HallID(id));
      return {};
    case consts::SvrCmdTypeUnlockHall:
      for (const auto& id : p) hall::Unlock(HallID(id));
      return {};
    default:
      logging::SErrorf("command({}) decode failed", text);
      return fmt::format("command({}) decode failed", text);
  }
}

}  // namespace

// The body is a 16-bit id, a zero-terminated UTF-16 text and a 16-bit answer flag. `reply` starts
// out false, so each return before the flag is read also means that no answer is sent.
CommandOutcome ExecuteCommand(std::span<const std::uint8_t> body) {
  CommandOutcome out;
  if (body.size() < 2) {
    logging::SErrorf("read command error: {}", body.empty() ? "EOF" : "unexpected EOF");
    return out;
  }
  out.id = gprotocol::GetU16(body.data());
  auto [units, taken] = pkgutils::GetUint16Slice(body, 2);
  std::string text = FromUtf16(units);
  if (text.empty()) {
    logging::Error("command is empty");
    return out;
  }
  // `taken` includes the terminator: "SELECT 1" has 8 units, so 18 bytes are taken, the flag sits
  // at offset 20 and the body needs 22 bytes.
  const std::size_t flagAt = 2 + taken;
  if (body.size() < flagAt + 2) return out;  // no answer flag: dropped unread
  const std::uint16_t needReply = gprotocol::GetU16(body.data() + flagAt);
  // The flag decides about the answer, not about the work: with 0 the command below still runs. It
  // is set before the prefix check so that a refused text is answered too.
  out.reply = needReply != 0;
  // The prefix is compared case-sensitively and needs no space after it: "luaaddip(1,2,3)" passes
  // here and fails later in Run, while "SELECT 1" stops here.
  if (!text.starts_with("lua")) {
    logging::SErrorf("command({}) not support", text);
    out.text = fmt::format("command({}) not supported", text);
    return out;
  }
  logging::SInfof("command: {}, needReply: {}", text, needReply);
  out.text = Run(text, cmdline::DecodeLuaCmd(text));
  return out;
}

std::string LowerText(std::string_view text) { return utils::ToLower(text); }

// The body always has 2 + 2 * 256 = 514 bytes. A shorter text is followed by zeros; one of 256
// units or more fills the field and leaves no terminating zero.
gprotocol::Message NewCommandReply(std::uint16_t id, std::string_view text,
                                   const std::optional<gprotocol::MsgBaseRoute>& route) {
  gprotocol::Bytes body(2 + 2 * kCommandReplyUnits, 0);
  gprotocol::PutU16(body.data(), id);
  auto units = FixedUtf16<kCommandReplyUnits>(LowerText(text));
  for (std::size_t i = 0; i < units.size(); ++i)
    gprotocol::PutU16(body.data() + 2 + 2 * i, units[i]);
  gprotocol::Message msg = gprotocol::NewMessage(consts::MsgIDRouteServerCommandReply);
  // A command without a route is answered with a default one. Otherwise the swap sends the answer
  // back: from 2 to 4001 becomes from 4001 to 2.
  gprotocol::MsgBaseRoute r = route.value_or(gprotocol::MsgBaseRoute{});
  r.Swap();
  msg.SetRoute(r);
  msg.SetBody(std::move(body));
  return msg;
}

// The command is carried out in full before the answer is built, so a failed send loses the answer
// but undoes nothing.
boost::asio::awaitable<void> command(gprotocol::SocketPtr so, gprotocol::Message msg) {
  CommandOutcome out = ExecuteCommand(msg.GetBody());
  if (!out.reply) co_return;
  gprotocol::Message answer = NewCommandReply(out.id, out.text, msg.GetRoute());
  if (auto st = so->Send(std::move(answer)); !st) {
    logging::SErrorf("command reply: {}, error: {}", LowerText(out.text), st.error().message());
  }
}

}  // namespace center
