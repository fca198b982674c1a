/*
 * Feeds encoded bodies straight to the command and notice handlers and checks the outcome, the log
 * text and the state left behind. No connection is needed: the handlers are called through their
 * socket-free forms, and the filter is given a null socket. The hall directory and the upstream
 * context are process-wide, so the tests use distinct hall ids or reset the context to keep apart.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/center/center.h"
#include "internal/center/hooks.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"

namespace center {
namespace {

using gprotocol::Bytes;

// Builds a 0x5002 body in little-endian order: id, text, terminator and, if given, the answer
// flag. Passing nullopt yields a body that ends right after the terminator.
Bytes CommandBody(std::uint16_t id, std::u16string_view text, std::optional<std::uint16_t> flag) {
  Bytes b{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
  for (char16_t u : text) b.insert(b.end(), {std::uint8_t(u), std::uint8_t(u >> 8)});
  b.insert(b.end(), {0, 0});
  if (flag) b.insert(b.end(), {std::uint8_t(*flag), std::uint8_t(*flag >> 8)});
  return b;
}

TEST(Command, Answers) {
  struct Case {
    std::u16string text;
    std::string answer;  // before lower-casing
  };
  // An empty answer stands for success. The failures cover each stage: wrong prefix, text that
  // does not decode, too few parameters, and a hall call that returns an error.
  const Case cases[] = {
      {u"lua LOCKHALL(61001, 61002)", ""},
      {u"lua ADDIP(1.2.3.4,61001)", "command[lua ADDIP(1.2.3.4,61001)] not supported"},
      {u"lua REMOVEIP(1.2.3.4,61001)", "command(lua REMOVEIP(1.2.3.4,61001)) not supported"},
      {u"lua ADDIP(1.2.3.4,61001,7)", "command(lua ADDIP(1.2.3.4,61001,7)) execute failed"},
      {u"lua ADDIP('1.2.3.4', '61001', '3')",
       "command(lua ADDIP('1.2.3.4', '61001', '3')) execute failed"},
      {u"lua ADDIP(1.2.3.4,61003,3)", ""},
      {u"lua ADDIP 1.2.3.4", "command(lua ADDIP 1.2.3.4) decode failed"},
      {u"luaaddip(1,2,3)", "command(luaaddip(1,2,3)) decode failed"},
      {u"lua ip = 10.9.8.7", ""},
      {u"SELECT 1", "command(SELECT 1) not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CommandOutcome out = ExecuteCommand(CommandBody(77, c.text, 1));
    EXPECT_TRUE(out.reply);
    EXPECT_EQ(out.id, 77);
    EXPECT_EQ(out.text, c.answer);
  }
  // The table is run for its side effects as well: these checks show that the commands with an
  // empty answer really reached the hall directory.
  EXPECT_TRUE(hall::Default().IsLocked(61001));
  EXPECT_TRUE(hall::Default().IsLocked(61002));
  auto ips = hall::Default().ReconnectIPs();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "10.9.8.7"), ips.end());
  // Group 3 in the ADDIP case is the white list, so hall 61003 must appear there.
  EXPECT_TRUE(hall::Default().Group(hall::kWhite).Map.contains(61003));

  // lockhall(): one empty parameter, hall 0.
  ExecuteCommand(CommandBody(1, u"lua lockhall()", 0));
  // The flag is 0 in these two calls, which shows that a command runs even when no answer is
  // wanted.
  EXPECT_TRUE(hall::Default().IsLocked(0));
  ExecuteCommand(CommandBody(1, u"lua UNLOCKHALL(61002)", 0));
  EXPECT_FALSE(hall::Default().IsLocked(61002));
}

TEST(Command, NoAnswer) {
  logging::Capture cap;
  EXPECT_FALSE(ExecuteCommand(CommandBody(1, u"SELECT 1", 0)).reply);
  EXPECT_FALSE(ExecuteCommand(Bytes{1}).reply);
  EXPECT_NE(cap.Text().find("read command error: unexpected EOF"), std::string::npos);
  EXPECT_FALSE(ExecuteCommand(CommandBody(1, u"", 1)).reply);
  EXPECT_NE(cap.Text().find("command is empty"), std::string::npos);
  // No answer flag after the text: dropped, nothing runs.
  EXPECT_FALSE(ExecuteCommand(CommandBody(1, u"lua LOCKHALL(61010)", std::nullopt)).reply);
  // Hall 61010 appears nowhere else in these tests, so an unlocked state here means that the
  // command did not run.
  EXPECT_FALSE(hall::Default().IsLocked(61010));
  // No terminator at all.
  Bytes noZero{1, 0, 'l', 0, 'u', 0, 'a', 0};
  EXPECT_FALSE(ExecuteCommand(noZero).reply);
}

TEST(CommandReply, LowerCasedCutAndRouteSwapped) {
  gprotocol::MsgBaseRoute route;
  route.GUID.bytes[0] = 9;
  route.FromServer = 2;
  route.ToServer = 4001;
  route.ServerType = 4;
  // The X run covers units 8 to 307, so the cut after unit 255 falls inside it and the last unit
  // kept must be a lower-case x.
  std::string longText = "COMMAND(" + std::string(300, 'X') + ") ÄÖ";
  gprotocol::Message m = NewCommandReply(513, longText, route);
  EXPECT_EQ(m.GetMessageID(), 0x500E);
  ASSERT_TRUE(m.GetRoute());
  EXPECT_EQ(m.GetRoute()->FromServer, 4001);
  EXPECT_EQ(m.GetRoute()->ToServer, 2);
  EXPECT_EQ(m.GetRoute()->ServerType, 4);
  EXPECT_EQ(m.GetRoute()->GUID, route.GUID);
  const Bytes& b = m.GetBody();
  // 2 bytes of id plus 256 units of 2 bytes each.
  ASSERT_EQ(b.size(), 514u);
  EXPECT_EQ(gprotocol::GetU16(b.data()), 513);
  EXPECT_EQ(gprotocol::GetU16(b.data() + 2), 'c');
  EXPECT_EQ(gprotocol::GetU16(b.data() + 2 + 2 * 255), 'x');  // cut at 256 units

  Bytes ok = NewCommandReply(1, "", route).GetBody();
  // Success has an empty text but still sends the full field, as 512 zero bytes.
  EXPECT_TRUE(std::all_of(ok.begin() + 2, ok.end(), [](auto v) { return v == 0; }));
  EXPECT_EQ(LowerText("Command(LUA ÄÖ Straße) Ω"), "command(lua äö straße) ω");
}

// Walks through the notices by server type: type 3 sets the user server in the context, type 5
// goes online in the hall directory, and type 4 affects neither.
TEST(Notices, UserServerAndHalls) {
  Context().Reset();
  HandshakeNotify(CommonServer{3001, 3, 0x7F000001, 0}.Encode());
  ASSERT_TRUE(GetUserServer());
  EXPECT_EQ(GetUserServer()->ID, 3001u);
  JoinPlatform(CommonServer{3002, 3, 0, 0}.Encode());
  EXPECT_EQ(GetUserServer()->ID, 3002u);  // the later one replaces it

  // A leave for 3001 arrives after 3002 has taken over, so the current user server must survive
  // it.
  LeavePlatform(MsgCommonServerLeavePlatform{3001, 3}.Encode());  // not the current one
  ASSERT_TRUE(GetUserServer());
  EXPECT_EQ(GetUserServer()->ID, 3002u);
  LeavePlatform(MsgCommonServerLeavePlatform{3002, 3}.Encode());
  EXPECT_FALSE(GetUserServer());

  logging::Capture cap;
  // The handshake refuses a hall without an address and logs the record, whereas the join below
  // accepts the very same record.
  HandshakeNotify(CommonServer{62001, 5, 0, 9000}.Encode());  // no address
  EXPECT_FALSE(hall::Default().IsOnline(62001));
  EXPECT_NE(cap.Text().find("handshake notify failed, msg: {62001 5 0 9000}"), std::string::npos);
  JoinPlatform(CommonServer{62001, 5, 0, 9000}.Encode());  // joins as it is
  EXPECT_TRUE(hall::Default().IsOnline(62001));
  HandshakeNotify(CommonServer{62002, 5, 0x0A000102, 9001}.Encode());
  EXPECT_TRUE(hall::Default().IsOnline(62002));
  LeavePlatform(MsgCommonServerLeavePlatform{62002, 5}.Encode());
  EXPECT_FALSE(hall::Default().IsOnline(62002));
  LeavePlatform(MsgCommonServerLeavePlatform{62001, 5}.Encode());  // the directory is shared
  EXPECT_FALSE(hall::Default().IsOnline(62001));

  // 10 and 13 bytes are both short of a full record and give "unexpected EOF"; an empty body gives
  // plain "EOF".
  JoinPlatform(Bytes(10, 0));
  EXPECT_NE(cap.Text().find("join platform error: unexpected EOF"), std::string::npos);
  HandshakeNotify(Bytes(13, 0));
  EXPECT_NE(cap.Text().find("handshake notify error: unexpected EOF"), std::string::npos);
  LeavePlatform(Bytes{});
  EXPECT_NE(cap.Text().find("leave platform error: EOF"), std::string::npos);
  // Other types change nothing.
  JoinPlatform(CommonServer{4001, 4, 1, 1}.Encode());
  // The user server was cleared by the leave for 3002, so a value here could only come from the
  // type 4 join.
  EXPECT_FALSE(GetUserServer());
  Context().Reset();
}

TEST(Filter, DropsOnlyHeartbeats) {
  UpstreamFilter f(true);
  gprotocol::Message hb = gprotocol::NewMessage(0xFFFF);
  gprotocol::Message notice = gprotocol::NewMessage(0x7009);
  // A null socket is enough because the filter decides by the message id alone.
  EXPECT_TRUE(f.OnMessage(nullptr, hb));
  EXPECT_FALSE(f.OnMessage(nullptr, notice));
  // These raw bytes equal the heartbeat id, yet OnRecv lets them pass: heartbeats are dropped as
  // messages, not as bytes.
  EXPECT_FALSE(f.OnRecv(nullptr, Bytes{0xFF, 0xFF}));
}

}  // namespace
}  // namespace center
