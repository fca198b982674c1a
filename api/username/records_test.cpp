/*
 * Checks the login records byte by byte, together with the hall hash, without a network or a user
 * server. Request bodies are built and answers read with the client helpers, so encoder and
 * decoder are tested against each other, while the route record is also compared at literal
 * offsets. One fixed GUID serves as cipher key and as record content. Most limits are tested in
 * tables with a value on each side of the boundary.
 */
#include "api/username/records.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "api/username/client.h"
#include "api/username/exchange.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/server/node_context.h"

namespace api::username {
namespace {

// Bytes A0 to AF are all different, so a GUID copied from a wrong offset does not compare equal.
gprotocol::UUID Guid() {
  gprotocol::UUID g;
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return g;
}

// Enciphers with the same Guid() that the tests decode with; a different key would not give the
// credentials back.
gprotocol::Bytes Body(const client::Credentials& c, std::uint8_t flag = 1) {
  return client::LoginByUsernameBody(0x01020304, flag, client::EncipherCredentials(c, Guid()));
}

// The pairs sit on the limits: 5 and 6, 16 and 17 password bytes, then 1 and 2, 16 and 17 name
// units. Each row breaks at most one rule, so the expected code shows which check refused it.
TEST(DecodeLogin, CredentialRules) {
  struct Case {
    std::string password, name;
    std::uint8_t result;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"12345", "player", 2, "bad password"},
      {"123456", "player", 0, ""},
      {"1234567890123456", "player", 0, ""},
      {"12345678901234567", "player", 2, "bad password"},
      {"密码密码密码", "player", 2, "bad password"},  // 18 bytes of UTF-8
      {"", "player", 2, "bad password"},
      {"secret1", "p", 1, "bad username"},
      {"secret1", "pl", 0, ""},
      {"secret1", "abcdefghijklmnop", 0, ""},
      {"secret1", "abcdefghijklmnopq", 1, "bad username"},
      {"secret1", "", 1, "bad username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + "/" + c.name);
    client::Credentials cr{c.password, c.name, {1, 2, 3, 4, 5, 6}, 77, 0};
    auto d = DecodeMsgLoginByUsername(Guid(), Body(cr));
    EXPECT_EQ(d.result, c.result);
    if (c.err.empty()) {
      ASSERT_FALSE(d.err);
      EXPECT_EQ(d.msg.Password, c.password);
      EXPECT_EQ(d.msg.UserName, client::Utf16(c.name));
      EXPECT_EQ(d.msg.UserID, 77u);
      // The last address byte is right only if the tail was found behind both texts, whose lengths
      // change from row to row.
      EXPECT_EQ(d.msg.MacAddress[5], 6);
    } else {
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err->message(), c.err);
    }
  }
}

TEST(DecodeLogin, MalformedBodies) {
  const auto g = Guid();
  // Four bytes is the longest body refused by the length check itself, because the platform byte
  // at index 4 is missing.
  for (std::size_t n : {0, 4}) {
    auto d = DecodeMsgLoginByUsername(g, gprotocol::Bytes(n, 1));
    EXPECT_EQ(d.result, 255);
    EXPECT_EQ(d.err->message(), "bad message");
  }
  // 12 bytes of block: not a multiple of 8.
  auto d = DecodeMsgLoginByUsername(g, client::LoginByUsernameBody(1, 1, gprotocol::Bytes(12, 7)));
  EXPECT_EQ(d.result, 255);
  EXPECT_EQ(d.err->message(), "bad message");
  // Longer than 512 bytes.
  d = DecodeMsgLoginByUsername(g, client::LoginByUsernameBody(1, 1, gprotocol::Bytes(520, 7)));
  EXPECT_EQ(d.err->message(), "bad message");
}

// The client may end its block right after the name. Fields past the 32 deciphered bytes must then
// read as zero instead of failing the login.
TEST(DecodeLogin, BlockEndingAfterTheNameReadsZeros) {
  client::Credentials cr{"secret1", "player", {9, 9, 9, 9, 9, 9}, 5, 6};
  auto plain = client::CredentialPlaintext(cr);
  // Keep password and name with their zero units only (7+1 and 6+1 units = 30 bytes -> 32).
  plain.resize(32);
  // After the cut, bytes 30 and 31 still hold the first two address bytes, both 9; without
  // clearing them the address would not be all zeros.
  std::fill(plain.begin() + 30, plain.end(), 0);
  auto body = client::LoginByUsernameBody(9, 2, client::Encipher(plain, Guid()));
  auto d = DecodeMsgLoginByUsername(Guid(), body);
  ASSERT_FALSE(d.err);
  EXPECT_FALSE(d.msg.IsLusmaPlatform);  // platform byte 2
  EXPECT_EQ(d.msg.GameShortName, 9u);
  EXPECT_EQ(d.msg.UserID, 0u);
  EXPECT_EQ(d.msg.UserfromId, 0u);
  EXPECT_EQ(d.msg.MacAddress, (std::array<std::uint8_t, 6>{}));
  // The log text of a decoded login must not contain the password.
  EXPECT_EQ(d.msg.String().find("secret1"), std::string::npos);
}

// Compares the encoded record with literal offsets, so a reordered or resized field fails here
// even if encoder and decoder were changed together. Most inputs have distinct bytes, which also
// shows a wrong byte order.
TEST(RouteRecord, ExactImage) {
  auto nc = server::NewNodeContext(Guid(), 0x0102030405060708ull, 1002, 200, 0xC0A4, "", {}, false,
                                   0x7F000001);
  MsgLoginByUsername req;
  req.GameShortName = 0x11223344;
  req.IsLusmaPlatform = true;
  req.Password = "secret1";
  req.UserName = client::Utf16("player");
  req.UserID = 0xAABBCCDD;
  req.UserfromId = 0x55;
  auto v3 = NewMsgRouteLoginByUsername(*nc, req).Encode();
  ASSERT_EQ(v3.size(), 147u);
  EXPECT_EQ(gprotocol::GetU32(&v3[0]), 0xAABBCCDDu);
  EXPECT_EQ(v3[4], 0);
  // Raw MD5 of the second round's text.
  const std::string hex = pkgutils::PasswordMd5("secret1", 3);
  char buf[3] = {};
  // Each stored byte is printed as two upper-case digits and compared with its pair in the digest
  // text, which checks both the pairing and the order of the nibbles.
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", v3[8 + i]);
    EXPECT_EQ(hex.substr(2 * i, 2), buf);
  }
  EXPECT_EQ(gprotocol::GetU16(&v3[24]), 'p');
  // The sixth unit of "player" lies at 24 + 2 * 5; the unit after it must be zero, as it ends the
  // name.
  EXPECT_EQ(gprotocol::GetU16(&v3[24 + 10]), 'r');
  EXPECT_EQ(gprotocol::GetU16(&v3[24 + 12]), 0);
  EXPECT_EQ(gprotocol::GetU32(&v3[120]), 0x7F000001u);
  EXPECT_EQ(gprotocol::GetU32(&v3[124]), 0x11223344u);
  EXPECT_EQ(gprotocol::GetU32(&v3[128]), 1002u);
  EXPECT_EQ(gprotocol::GetU32(&v3[132]), 200u);
  // Version takes eight bytes, low half first, so it is checked as two 32-bit reads at 136 and
  // 140.
  EXPECT_EQ(gprotocol::GetU32(&v3[136]), 0x05060708u);
  EXPECT_EQ(gprotocol::GetU32(&v3[140]), 0x01020304u);
  EXPECT_EQ(gprotocol::GetU16(&v3[144]), 0x00A4);  // platform bits cut
  EXPECT_EQ(v3[146], 1);
  auto v4 = NewMsgRouteLoginByUsernameV4(*nc, req).Encode();
  ASSERT_EQ(v4.size(), 151u);
  // Version 4 must begin with the very bytes of version 3, leaving UserfromId alone in the last
  // four.
  EXPECT_TRUE(std::equal(v3.begin(), v3.end(), v4.begin()));
  EXPECT_EQ(gprotocol::GetU32(&v4[147]), 0x55u);
  server::PutNodeContext(nc);
}

// Encodes a full reply and then cuts it, so a short one still has correct leading fields. The two
// ids differ to show which offset the decoder read.
gprotocol::Bytes Reply(std::uint8_t result, std::size_t size) {
  MsgRouteLoginByUsernameReply r;
  r.UserName[0] = 'u';
  r.Result = result;
  r.UserID = 1234;
  r.HallID = 4321;
  r.GUID = Guid();
  auto b = r.Encode();
  b.resize(size);
  return b;
}

// A locked reply of 81 bytes yields 4321, since its id is read from bytes 77 to 80, where the
// helper wrote the hall; at 80 bytes the id stays 0. Result 2 keeps 0 even at full length, because
// other refusals have no id read.
TEST(RouteReply, LengthsAndResults) {
  struct Case {
    std::uint8_t result;
    std::size_t size;
    bool record;
    std::string err;
    std::uint32_t userID;
  };
  const std::vector<Case> cases = {
      {0, 72, false, "bad message", 0}, {0, 96, false, "illegel reply", 0},
      {0, 97, true, "", 1234},          {5, 80, true, "code: 5", 0},
      {5, 81, true, "code: 5", 4321},   {2, 73, true, "code: 2", 0},
      {2, 97, true, "code: 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + "/" + std::to_string(c.size));
    auto d = DecodeMsgRouteLoginByUsernameReply(Reply(c.result, c.size));
    EXPECT_EQ(d.reply.has_value(), c.record);
    EXPECT_EQ(d.err ? d.err->message() : "", c.err);
    if (d.reply) {
      EXPECT_EQ(d.reply->UserID, c.userID);
      EXPECT_EQ(d.reply->UserNameText(), "u");
      if (c.result == 0) {
        EXPECT_EQ(d.reply->HallID, 4321u);
        EXPECT_EQ(d.reply->GUID, Guid());
      }
    }
  }
}

TEST(LoginReply, MarshalRoundTripAndLongAddresses) {
  MsgLoginByUsernameReply r;
  r.GUID = Guid();
  r.UserID = 9;
  r.ServerIP = 0x0A000001;
  r.ServerPort = 9100;
  r.ServerIPStr = "10.0.0.1";
  r.ServerIPArr = {"a.example/x", std::string(200, 'z')};
  r.LoginData = "sealed";
  auto b = r.Marshal();
  auto d = client::DecodeLoginReply(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GUID, Guid());
  EXPECT_EQ(d->UserID, 9u);
  EXPECT_EQ(d->ServerIP, 0x0A000001u);
  EXPECT_EQ(d->ServerPort, 9100);
  EXPECT_EQ(d->ServerIPStr, "10.0.0.1");
  ASSERT_EQ(d->ServerIPArr.size(), 2u);
  EXPECT_EQ(d->ServerIPArr[1], std::string(127, 'z'));
  EXPECT_EQ(d->LoginData, "sealed");
  // Texts take their length plus one zero byte and are not padded: 8 + 1 for the IP, 11 + 1 and
  // 127 + 1 for the two entries, 6 + 1 for the login data. The single 1 is the entry count.
  EXPECT_EQ(b.size(), 16 + 4 + 4 + 2 + 9 + 1 + 12 + 128 + 7);

  auto f = MsgLoginByUsernameFailed{7, 0x01020304}.Encode();
  EXPECT_EQ(f, (gprotocol::Bytes{7, 4, 3, 2, 1}));
}

// The user id is expected for a WebSocket client, for an all-zero device code and for one with no
// zero byte.
TEST(HallHash, DeviceCodeOrUserID) {
  struct Case {
    std::string name;
    gprotocol::Bytes device;
    bool websocket;
    bool crc;
  };
  gprotocol::Bytes ab(42, 0);
  ab[0] = 'A';
  ab[1] = 'B';
  const std::vector<Case> cases = {
      {"AB then zeros", ab, false, true},
      {"empty", gprotocol::Bytes(42, 0), false, false},
      {"no zero byte", gprotocol::Bytes(42, 'x'), false, false},
      {"websocket", ab, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nc = server::NewNodeContext(Guid(), 0, 1, 1, 0, "", c.device, c.websocket, 0);
    // The checksum runs over the whole 42 bytes, including the zeros behind "AB", not just over
    // the text.
    const std::uint32_t want =
        c.crc ? static_cast<std::uint32_t>(crc32(0L, ab.data(), static_cast<uInt>(ab.size())))
              : 4242u;
    EXPECT_EQ(HallHash(*nc, 4242), want);
    server::PutNodeContext(nc);
  }
}

}  // namespace
}  // namespace api::username
