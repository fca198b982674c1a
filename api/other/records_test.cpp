/*
 * Compares the record encoders and decoders with byte images built by hand. Request, Reply and
 * Success assemble bodies field by field at literal offsets through PutLE, so a field that moves
 * in the code under test shows up as a mismatch. Table cases then vary the length and the tail to
 * reach each early return. The log masking of parameters, queries and Lua replies is checked here
 * too.
 */
#include "api/other/records.h"

#include <gtest/gtest.h>

#include "api/other/lua.h"

namespace api::other {
namespace {

// Copies the view's whole length, so zeros inside it survive. A plain literal such as B("half")
// comes without its terminator, which the cut-tail case relies on.
gprotocol::Bytes B(std::string_view s) { return gprotocol::Bytes(s.begin(), s.end()); }

// Writes the `n` low bytes of `v`, lowest first. It does not grow the buffer: `b` must already
// hold at + n bytes.
void PutLE(gprotocol::Bytes& b, std::size_t at, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A message-22 body: key, reserved byte, URL, zero, query.
gprotocol::Bytes Request(std::uint64_t key, std::string_view url, std::string_view query) {
  gprotocol::Bytes b(9);
  PutLE(b, 0, key, 8);
  // Not zero, so a decoder that started the URL one byte early would fail the URL comparison.
  b[8] = 0xEE;
  b.insert(b.end(), url.begin(), url.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  return b;
}

TEST(WebRequest, Framing) {
  struct Case {
    std::string name;
    gprotocol::Bytes body;
    std::uint64_t key;
    std::string url;
    std::vector<std::string> segments;
    std::string err;
  };
  // Request always adds the zero after the URL; cutting back to 9 bytes removes it, and "h/x" is
  // then appended without one.
  gprotocol::Bytes noZero = Request(77, "", "");
  noZero.resize(9);
  noZero.insert(noZero.end(), {'h', '/', 'x'});
  // The eight-byte case expects key 0 because the length is refused before the key is read. In the
  // last case one undecodable name fails the whole query, and the error text masks "ok" and "code"
  // too, as neither name is listed.
  const std::vector<Case> cases = {
      {"eight bytes", gprotocol::Bytes(8, 0xAB), 0, "", {}, "bad message"},
      {"no zero after the url", noZero, 77, "", {}, "bad message"},
      {"both schemes", Request(1, "https://http://h/x", "a=1"), 1, "h/x", {"h", "x"}, ""},
      {"one scheme", Request(2, "http://h/x/", ""), 2, "h/x/", {"h", "x", ""}, ""},
      {"reverse order keeps the second", Request(3, "http://https://h", ""), 3, "https://h",
       {"https:", "", "h"}, ""},
      {"host trimmed, url not", Request(4, " h / register ", ""), 4, " h / register ",
       {"h", " register "}, ""},
      {"empty url", Request(0xFFFFFFFFFFFFFFFFull, "", ""), 0xFFFFFFFFFFFFFFFFull, "", {""}, ""},
      {"bad name escape", Request(5, "h/x", "ok=1&%zz=secret&code=c"), 5, "h/x", {"h", "x"},
       "bad params(ok=***&%zz=***&code=***)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequest r = DecodeWebRequest(c.body);
    EXPECT_EQ(r.Key, c.key);
    // For error cases only the key and the message are compared; their url and segment columns are
    // not checked.
    if (!c.err.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->message(), c.err);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_EQ(r.URL, c.url);
    EXPECT_EQ(r.URIParams, c.segments);
  }
}

TEST(WebRequest, QueryIsEverythingAfterTheUrl) {
  auto body = Request(9, "h/x", "type=QQ&udid=d%201&udid=two&bare&flag=x");
  body.push_back(0);  // a trailing zero stays part of the last value
  WebRequest r = DecodeWebRequest(body);
  ASSERT_FALSE(r.err);
  // A repeated name keeps its values in the order they came, and a bare name gets one empty value.
  EXPECT_EQ(r.RawParams["type"], std::vector<std::string>{"QQ"});
  EXPECT_EQ(r.RawParams["udid"], (std::vector<std::string>{"d 1", "two"}));
  EXPECT_EQ(r.RawParams["bare"], std::vector<std::string>{""});
  EXPECT_EQ(r.RawParams["flag"], std::vector<std::string>{std::string("x\0", 2)});
}

TEST(WebRequest, ReplyIsKeyStatusTextAndZero) {
  const std::string text(kLuaFailed);
  auto b = EncodeWebReply(0x0102030405060708ull, text);
  // The key's lowest byte comes first, then 200 as four bytes.
  gprotocol::Bytes want = {8, 7, 6, 5, 4, 3, 2, 1, 200, 0, 0, 0};
  want.insert(want.end(), text.begin(), text.end());
  want.push_back(0);
  EXPECT_EQ(b, want);
}

TEST(WebRequest, LogFormsShowOnlyListedValues) {
  utils::QueryValues p = {{"type", {"qq"}},
                          {"code", {"SECRET-CODE"}},
                          {"udid", {"d1", "d2"}},
                          {"token", {"SECRET-TOKEN"}}};
  // The names come out sorted and not in the order they were listed above.
  EXPECT_EQ(MaskedParams(p), "map[code:[***] token:[***] type:[qq] udid:[d1 d2]]");
  // The empty piece between the two "&" signs and the name without "=" must come through
  // unchanged.
  EXPECT_EQ(MaskedQuery("type=qq&password=SECRET&&invite=7&bare"),
            "type=qq&password=***&&invite=7&bare");
  EXPECT_EQ(MaskedQuery(""), "");
  // An escaped quote does not end a value, so "ab\"cd" is hidden as a whole. Text that looks like
  // a field inside another string is not taken for one: msg keeps its "code=".
  EXPECT_EQ(
      MaskedReply("return {status=0,code=\"ab\\\"cd\",id=5,openid=\"o,code=\\\"x\",msg=\"code=\"," "tpcustom=\"c\",logindata=\"L\",un=\"u\"}"),
      "return {status=0,code=\"***\",id=5,openid=\"***\",msg=\"code=\",tpcustom=\"***\","
      "logindata=\"***\",un=\"u\"}");
}

// ---- 21770.

TEST(LoginByOther, RouteRecordImage) {
  // The numeric fields get distinct values, so two swapped fields cannot cancel out in the
  // comparison.
  MsgRouteLoginByOtherV3 r;
  r.UserID = 0x11223344;
  r.SetUserName(std::string(129, 'n'));  // cut to 128 units, no terminator
  r.Version = 0x0102030405060708ull;
  r.AppID = 1001;
  r.ChannelID = 31;
  r.UserFrom = 0xBEEF;
  r.ClientType = 0x4005;
  r.IsLusmaPlatform = 1;
  r.IP = 0x7F000001;
  auto b = r.Encode();
  ASSERT_EQ(b.size(), 328u);
  gprotocol::Bytes want(328, 0);
  PutLE(want, 0, 0x11223344, 4);
  // Units start at offset 8 and take two bytes each; the high byte of 'n' is zero and stays as
  // filled.
  for (std::size_t i = 0; i < 128; ++i) want[8 + 2 * i] = 'n';
  PutLE(want, 288, 0x0102030405060708ull, 8);
  PutLE(want, 296, 1001, 4);
  PutLE(want, 300, 31, 4);
  PutLE(want, 304, 0xBEEF, 2);
  PutLE(want, 306, 0x4005, 2);
  want[308] = 1;
  PutLE(want, 312, 0x7F000001, 4);
  EXPECT_EQ(b, want);

  // The character is U+540D, stored as 0D 54. The record still held 128 units of 'n', so the zero
  // at offset 10 also shows that the old name was cleared.
  r.SetUserName("名");  // one BMP unit, then zeros
  b = r.Encode();
  EXPECT_EQ(b[8], 0x0D);
  EXPECT_EQ(b[9], 0x54);
  EXPECT_EQ(b[10], 0);
}

// ---- 21772.

// A reply body: name, userfrom, result, then for a success the fixed fields and `tail`.
gprotocol::Bytes Reply(std::uint8_t result, std::size_t size) {
  gprotocol::Bytes b(size, 0);
  const std::string_view name = "acc1";
  // Each write is guarded by the size so that bodies cut anywhere, even inside the name, can be
  // built. The name's high bytes stay zero.
  for (std::size_t i = 0; i < name.size() && 2 * i < size; ++i) b[2 * i] = name[i];
  if (size > 257) PutLE(b, 256, 36, 2);
  if (size > 258) b[258] = result;
  return b;
}

gprotocol::Bytes Success(gprotocol::Bytes tail) {
  // 291 bytes are the whole fixed part. The last write below covers offsets 283 to 290, and the
  // tail starts right after it.
  auto b = Reply(0, 291);
  PutLE(b, 259, 81001, 4);
  PutLE(b, 263, 64001, 4);
  for (int i = 0; i < 16; ++i) b[267 + i] = static_cast<std::uint8_t>(0xA0 + i);
  PutLE(b, 283, static_cast<std::uint64_t>(-3), 8);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(LoginByOtherReply, RefusalsAndShortBodies) {
  auto banned = [](std::size_t size) {
    auto b = Reply(5, size);
    // The id fills bytes 263 to 266, so a body of 266 bytes cannot hold it and the expected text
    // shows ID 0.
    if (size >= 267) PutLE(b, 263, 4242, 4);
    return b;
  };
  struct Case {
    std::string name;
    gprotocol::Bytes body;
    bool record;
    std::string text;
    std::string err;
  };
  // `record` tells whether a decoded reply is expected along with the error: a refusal has one, a
  // short body has none. 258 bytes end just before Result, and 290 are one short of a success,
  // while 259 are enough for a refusal.
  const std::vector<Case> cases = {
      {"258 bytes", Reply(0, 258), false, std::string(kLuaFailed), "bad message"},
      {"success of 290 bytes", Reply(0, 290), false, std::string(kLuaFailed), "bad message"},
      {"no account", Reply(1, 259), true, std::string(kLuaFailed), "1"},
      {"password", Reply(2, 259), true, "return {status=2,msg=\"密码错误\"}", "2"},
      {"logged in", Reply(3, 259), true, "return {status=3,msg=\"账号已登录\"}", "3"},
      {"device", Reply(4, 259), true, "return {status=4,msg=\"设备码不合法\"}", "4"},
      {"banned, 267 bytes", banned(267), true,
       "return {status=5,msg=\"账号被封停，请联系客服(ID:4242)\"}", "5"},
      {"banned, 266 bytes", banned(266), true,
       "return {status=5,msg=\"账号被封停，请联系客服(ID:0)\"}", "5"},
      {"no hall", Reply(6, 259), true, std::string(kLuaNoHall), "6"},
      {"too old", Reply(7, 259), true, "return {status=-8,msg=\"登录失败，请下载新包进行游戏\"}",
       "7"},
      {"unknown", Reply(200, 259), true, std::string(kLuaFailed), "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeMsgRouteLoginByOtherReply(c.body);
    EXPECT_EQ(d.reply.has_value(), c.record);
    EXPECT_EQ(d.text, c.text);
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err->message(), c.err);
    if (d.reply) {
      EXPECT_EQ(d.reply->UserNameText(), "acc1");
      EXPECT_EQ(d.reply->UserFrom, 36);
      // Fields after Result are not read on a refusal, so the id keeps its default.
      EXPECT_EQ(d.reply->UserID, 0u);
    }
  }
}

TEST(LoginByOtherReply, SuccessTail) {
  // Passing false for `zero` leaves out the terminator, which builds a nickname that never ends.
  auto u16 = [](std::u16string_view s, bool zero = true) {
    gprotocol::Bytes b;
    for (char16_t c : s) {
      b.push_back(static_cast<std::uint8_t>(c));
      b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (zero) b.insert(b.end(), {0, 0});
    return b;
  };
  auto cat = [](std::initializer_list<gprotocol::Bytes> parts) {
    gprotocol::Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct Case {
    std::string name;
    gprotocol::Bytes tail;
    std::string nickname;
    std::int32_t avatarID;
    std::uint8_t sex;
    std::string avatar, avatarHD;
    bool hasPassword;
  };
  // In "nickname then two bytes", 1 and 9 are too few for an avatar id, so 1 becomes the sex and 9
  // starts an avatar text that has no zero. In the last case the two zero bytes after the sex are
  // empty avatar texts, and the 2 that follows is not a set password.
  const std::vector<Case> cases = {
      {"empty tail", {}, "", 0, 0, "", "", false},
      {"full tail", cat({u16(u"昵称"), {0x10, 0x27, 0, 0}, {2}, B(std::string("a.png\0", 6)),
                         B(std::string("hd.png\0", 7)), {1}}),
       "昵称", 10000, 2, "a.png", "hd.png", true},
      {"nickname then two bytes", cat({u16(u"n"), {1, 9}}), "n", 0, 1, "", "", false},
      {"two bytes only: no nickname, sex from the first", {2, 7}, "", 0, 2, "", "", false},
      {"nickname without its zero ends the tail", u16(u"abc", false), "", 0, 0, "", "", false},
      {"avatar without its zero ends the tail",
       cat({u16(u"n"), {1, 0, 0, 0}, {1}, B("half")}), "n", 1, 1, "", "", false},
      {"haspwd other than 1", cat({u16(u"n"), {0, 0, 0, 0}, {0}, {0}, {0}, {2}}), "n", 0, 0, "",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeMsgRouteLoginByOtherReply(Success(c.tail));
    ASSERT_TRUE(d.reply);
    // Even a tail that breaks off must decode without an error.
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.text, "");
    const auto& r = *d.reply;
    EXPECT_EQ(r.UserID, 81001u);
    EXPECT_EQ(r.HallID, 64001u);
    EXPECT_EQ(r.GUID.bytes[0], 0xA0);
    EXPECT_EQ(r.GUID.bytes[15], 0xAF);
    EXPECT_EQ(r.Weight, -3);
    EXPECT_EQ(r.NicknameText(), c.nickname);
    EXPECT_EQ(r.AvatarID, c.avatarID);
    EXPECT_EQ(r.Sex, c.sex);
    EXPECT_EQ(r.Avatar, c.avatar);
    EXPECT_EQ(r.AvatarHD, c.avatarHD);
    EXPECT_EQ(r.HasPassword, c.hasPassword);
  }
}

TEST(LoginByOtherReply, AccountsOfRepliesAndRequests) {
  EXPECT_EQ(ReplyAccount(21772, Reply(0, 291)), "acc1");
  // 255 bytes are one short of the 128 two-byte units of the name.
  EXPECT_EQ(ReplyAccount(21772, Reply(0, 255)), "");
  gprotocol::Bytes change(131, 0);
  std::fill_n(change.begin(), 128, 'o');  // no zero: all 128 bytes
  EXPECT_EQ(ReplyAccount(20508, change), std::string(128, 'o'));
  EXPECT_EQ(ReplyAccount(20504, change), std::string(128, 'o'));
  EXPECT_EQ(ReplyAccount(20504, gprotocol::Bytes(127, 'o')), "");
  MsgRouteLoginByOtherV3 r;
  r.SetUserName("who");
  // Reads the name back from an encoded record, tying RequestAccount's offset to the encoder's
  // layout.
  EXPECT_EQ(RequestAccount(r.Encode()), "who");
}

// ---- 20507 / 20508.

TEST(ChangeAccount, RecordImageAndReply) {
  MsgRouteChangeAccount r;
  r.OldUserName = std::string(130, 'o');  // cut to 128 bytes
  r.UserName = "new";
  r.DeviceCode = std::string(50, 'd');  // cut to 42 bytes
  r.OldUserFrom = 0x0102;
  r.UserFrom = 35;
  auto b = r.Encode();
  ASSERT_EQ(b.size(), 322u);
  // Bytes left at zero include 256 to 271, which Encode always clears, and 314 to 317, the default
  // UserState.
  gprotocol::Bytes want(322, 0);
  std::fill_n(want.begin(), 128, 'o');
  want[128] = 'n';
  want[129] = 'e';
  want[130] = 'w';
  std::fill_n(want.begin() + 272, 42, 'd');
  PutLE(want, 318, 0x0102, 2);
  PutLE(want, 320, 35, 2);
  EXPECT_EQ(b, want);

  // Nine bytes longer than the record needs, to show that extra bytes are accepted.
  gprotocol::Bytes reply(140, 0);
  reply[0] = 'x';
  PutLE(reply, 128, 7, 2);
  reply[130] = 2;
  auto d = DecodeMsgRouteChangeAccountReply(reply);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->OldUserName, "x");
  EXPECT_EQ(d->OldUserFrom, 7);
  EXPECT_EQ(d->Result, 2);
  // 130 bytes lack only the Result byte and must already be refused.
  reply.resize(130);
  EXPECT_FALSE(DecodeMsgRouteChangeAccountReply(reply));
  EXPECT_FALSE(DecodeMsgRouteChangeAccountReply({}));
}

}  // namespace
}  // namespace api::other
