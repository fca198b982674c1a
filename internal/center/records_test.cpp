/*
 * Checks the register and notice records against bodies laid out by hand, so an encoder and a
 * decoder that share a mistake cannot pass by agreeing with each other. The Put helpers write the
 * fields, and FullReply joins them into a center reply that later tests cut short, refuse or
 * store. The test that goes through Context() works on shared state and resets it before and
 * after.
 */
#include "internal/center/records.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/center/center.h"
#include "internal/pkg/log/log.h"

namespace center {
namespace {

using gprotocol::Bytes;

// Writes each unit low byte first; terminate = false leaves the closing zero unit out, to build a
// text that never ends.
void PutUnits(Bytes& b, std::u16string_view s, bool terminate = true) {
  for (char16_t u : s) {
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (terminate) b.insert(b.end(), {0, 0});
}
void Put16(Bytes& b, std::uint16_t v) {
  b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}
void Put32(Bytes& b, std::uint32_t v) {
  // The low byte goes first: 4242 (0x1092) becomes 92 10 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds the expected bytes field by field: 16 guid + 80 name + 40 password + 12 for type, IP and
// version + 6 hardware address + 1 + 4 = 159. A field moved or resized in Encode shows up here.
TEST(RegisterRequest, GoldenBody) {
  gprotocol::UUID guid;
  for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  // 45 units: the first 40 go out, with no terminator.
  std::string name = "login-server-with-a-rather-long-name-0123456789";
  name.resize(45);
  const std::uint8_t mac[] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  MsgRegisterServer rec = NewMsgRegisterServer(name, "pw", guid, 20240101, mac);
  Bytes got = rec.Encode();

  Bytes want(guid.bytes.begin(), guid.bytes.end());
  for (int i = 0; i < 40; ++i) Put16(want, static_cast<unsigned char>(name[i]));
  Put16(want, 'p');
  Put16(want, 'w');
  // Two of the password's 20 units are used; the other 18 are zero, which is 36 bytes.
  want.resize(want.size() + 36, 0);
  Put32(want, 4);
  // The IP is not a parameter of NewMsgRegisterServer and goes out as zero.
  Put32(want, 0);
  Put32(want, 20240101);
  want.insert(want.end(), std::begin(mac), std::end(mac));
  want.push_back(1);
  Put32(want, 0x2800);
  ASSERT_EQ(want.size(), 159u);
  EXPECT_EQ(got, want);

  auto back = MsgRegisterServer::Decode(got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name[39], static_cast<unsigned char>(name[39]));
  EXPECT_FALSE(MsgRegisterServer::Decode(Bytes(158, 0)));
}

TEST(RegisterRequest, PasswordAndNameLimitsInUnits) {
  gprotocol::UUID guid;
  // 21 units of password: cut to 20; non-ASCII text counts UTF-16 units, not bytes.
  MsgRegisterServer rec = NewMsgRegisterServer("大厅登录", std::string(21, 'x'), guid, 1,
                                               std::span<const std::uint8_t>{});
  // Four characters take 12 bytes of UTF-8 but only four units, so the unit at index 4 is already
  // zero filling.
  EXPECT_EQ(rec.Name[0], 0x5927);
  EXPECT_EQ(rec.Name[3], 0x5F55);
  EXPECT_EQ(rec.Name[4], 0);
  EXPECT_EQ(rec.Password[19], 'x');
  EXPECT_EQ(rec.MacAddress, (std::array<std::uint8_t, 6>{}));
  // A character outside the basic plane takes two units.
  EXPECT_EQ(ToUtf16("\xF0\x9F\x98\x80"), (U16Text{0xD83D, 0xDE00}));
  EXPECT_EQ(FromUtf16(ToUtf16("名前 name")), "名前 name");
}

// A full reply: guid, code 0, six texts, four u32, four u16, log server text and port.
Bytes FullReply(std::uint8_t code = 0) {
  Bytes b(16, 0x11);
  b.push_back(code);
  PutUnits(b, u"cpass");
  PutUnits(b, u"10.0.0.9");
  PutUnits(b, u"parent.local");
  // An empty Command still takes its two-byte terminator, which keeps the texts after it in place.
  PutUnits(b, u"");
  PutUnits(b, u"dbpass");
  PutUnits(b, u"ppass");
  Put32(b, 1);     // IsChild
  Put32(b, 4242);  // ID
  Put32(b, 7);     // LogFilter
  Put32(b, 30);    // KeepPingTimeOut
  Put16(b, 500);   // MaxClient
  Put16(b, 8000);  // Port
  Put16(b, 3306);  // DBServerPort
  Put16(b, 9100);  // ParentServerPort
  PutUnits(b, u"log.local");
  Put16(b, 514);
  return b;
}

TEST(CenterReply, Decoder) {
  const Bytes full = FullReply();
  // The tail is "log.local" with its terminator, 10 units or 20 bytes, plus a 2-byte port: 22
  // bytes.
  const std::size_t parentPortEnd = full.size() - (2 * 10 + 2);  // before LogServerIP
  struct Case {
    const char* name;
    Bytes body;
    std::string err;  // "" = accepted
    bool logMissing = false;
  };
  // The cuts lie around the end of ParentServerPort: one byte earlier the body is refused, exactly
  // there it is accepted with logServerMissing set. Losing just the final port sets the same flag.
  std::vector<Case> cases = {
      {"full", full, ""},
      {"sixteen bytes", Bytes(full.begin(), full.begin() + 16), "bad message"},
      {"code only", Bytes(full.begin(), full.begin() + 17), "bad message"},
      {"cut inside ParentServerPort", Bytes(full.begin(), full.begin() + parentPortEnd - 1),
       "bad message"},
      {"no log server fields", Bytes(full.begin(), full.begin() + parentPortEnd), "", true},
      {"log server port missing", Bytes(full.begin(), full.end() - 2), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeCenterReply(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ID, 4242u);
    EXPECT_EQ(FromUtf16(r->ParentServerIP), "parent.local");
    EXPECT_EQ(FromUtf16(r->ParentServerPass), "ppass");
    EXPECT_EQ(r->ParentServerPort, 9100);
    EXPECT_EQ(r->MaxClient, 500);
    EXPECT_EQ(r->logServerMissing, c.logMissing);
    if (!c.logMissing) {
      EXPECT_EQ(FromUtf16(r->LogServerIP), "log.local");
      EXPECT_EQ(r->LogServerPort, 514);
    }
  }
}

TEST(CenterReply, TextWithoutTerminatorIsEmptyAndTakesNothing) {
  // Body ends in the middle of the first text: every text reads empty, numbers do not fit.
  Bytes b(16, 0);
  b.push_back(0);
  // Leaves 6 bytes after the code. The unterminated text takes none of them, so they hold IsChild
  // but not the whole ID.
  PutUnits(b, u"abc", false);
  auto r = DecodeCenterReply(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad message");

  // Six empty texts as lone zero units, then the numbers: all read in place.
  Bytes e(16, 0);
  e.push_back(0);
  // Each empty text is 2 bytes, so IsChild starts at offset 17 + 12 = 29 and ParentServerPort ends
  // the body at 53.
  for (int i = 0; i < 6; ++i) PutUnits(e, u"");
  Put32(e, 0);
  Put32(e, 99);
  Put32(e, 0);
  Put32(e, 0);
  for (int i = 0; i < 3; ++i) Put16(e, 0);
  Put16(e, 7000);
  auto r2 = DecodeCenterReply(e);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->ID, 99u);
  EXPECT_EQ(r2->ParentServerPort, 7000);
  EXPECT_TRUE(r2->ParentServerPass.empty());
}

TEST(CenterReply, IntoContext) {
  Context().Reset();
  auto bad = decodeMsgRegisterServerReply("n", Bytes(16, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad message");

  // This reply carries ID 4242 like the accepted one, so the zero ID checked below shows that a
  // refused reply did not store it.
  auto refused = decodeMsgRegisterServerReply("n", FullReply(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "register code: 3");
  EXPECT_EQ(GetLoginServer()->ID, 0u);

  logging::Capture cap;
  ASSERT_TRUE(decodeMsgRegisterServerReply("svc-name", FullReply()));
  auto ls = GetLoginServer();
  EXPECT_EQ(ls->ID, 4242u);
  EXPECT_EQ(FromUtf16(ls->Name), "svc-name");
  EXPECT_EQ(FromUtf16(ls->LogServerIP), "log.local");
  EXPECT_EQ(Context().GetGuid().bytes[0], 0x11);
  EXPECT_NE(cap.Text().find("server id: 4242"), std::string::npos);
  // No password of the reply reaches the log.
  EXPECT_EQ(cap.Text().find("ppass"), std::string::npos);
  EXPECT_EQ(cap.Text().find("cpass"), std::string::npos);
  Context().Reset();
}

TEST(ParentPassword, Fallback) {
  EXPECT_EQ(ParentFallbackPassword(0x01020304, 0), "0000000004030201");
  // 7001 is 0x1B59; xor 0xDEADBEEF gives 0xDEADA5B6, whose bytes, low first, are b6 a5 ad de.
  EXPECT_EQ(ParentFallbackPassword(7001, 0xDEADBEEF),
            "00000000"
            "b6a5adde");
  EXPECT_EQ(ParentFallbackPassword(0, 0).size(), 16u);
}

TEST(Notices, RecordsAndShortBodies) {
  CommonServer s{5001, 5, 0x0A000001, 9000};
  Bytes b = s.Encode();
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(b, (Bytes{0x89, 0x13, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0x0A, 0x28, 0x23}));
  b.push_back(0xFF);  // extra bytes are ignored
  EXPECT_EQ(CommonServer::Decode(b).value(), s);
  EXPECT_EQ(CommonServer::Decode(Bytes(10, 0)).error().message(), "unexpected EOF");
  EXPECT_EQ(CommonServer::Decode(Bytes{}).error().message(), "EOF");
  EXPECT_EQ(MsgCommonServerLeavePlatform::Decode(Bytes(7, 0)).error().message(), "unexpected EOF");
  EXPECT_EQ(MsgRegisterServerReply::Decode(Bytes(10, 0)).error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace center
