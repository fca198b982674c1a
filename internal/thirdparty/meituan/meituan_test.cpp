// The meituan adapter against a fake code-to-session endpoint.
#include "internal/thirdparty/meituan/meituan.h"

#include <gtest/gtest.h>

#include "internal/thirdparty/testkit/testkit.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;

// The same 16 bytes twice, once with lower-case and once with upper-case letters. Since Key()
// expects the parse to succeed, this also holds ParseConfig to taking both cases: 64 digits for 32
// bytes.
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Builds the settings with a single application, 1001, so that a row asking for 1002 meets the
// missing-entry refusal. "{fake}" marks where the fake server's address goes.
std::string Section() {
  return "userfrom:\n  meituan: 128\nmeituan:\n  jscode2session_url: \"{fake}/jscode2session\"\n"
         "  user_info_url: \"{fake}/user\"\n  aes_key_32B_hex: " + kKeyHex +
         "\n  apps:\n    1001: {app_id: mt-app, secret: mt-secret}\n";
}

// Runs the hex through ParseConfig, so the tests open sealed texts with the same key bytes the
// adapter reads from its section. The parsed conf is dropped; a failed parse is reported here but
// does not stop the calling test.
std::string Key() {
  meituan::MeiTuanConfig conf;
  std::string key;
  EXPECT_TRUE(meituan::ParseConfig("aes_key_32B_hex: " + kKeyHex + "\n", conf, key));
  return key;
}

// Runs two tables in a fixed order: the first logs in by code and keeps the sealed openid it gets
// back, the second sends that text in again, as it was, in upper case and with one digit changed.
TEST(MeiTuan, CodeExchangeAndSealedReturn) {
  AdapterHarness h;
  ASSERT_TRUE(h.Configure(Section()));
  // Shared by the rows whose call should reach the endpoint. The "not found" row leaves out both
  // route and reply and expects a 404.
  const Route route{.method = "POST", .path = "/jscode2session"};
  // Declared outside the table because the first row's check fills it and the second table needs
  // it.
  std::string sealed;
  // The first of mgcIds makes the account: 42 is 0x2a, padded to 16 hex digits, and Custom joins
  // the decimal id and the access token as "42;T". Without a token the ";" stays, as in the
  // largest id, 2^64 - 1, which must survive without rounding. The code "c%261" is decoded to
  // "c&1" before it goes into the JSON body. An empty mgcIds list and a missing data object end in
  // the same error.
  RunRows(h, {
      {.name = "code login",
       .key = "meituan",
       .query = "code=c%261&nickName=Ann&avatarUrl=https%3A%2F%2Fa%2F1.png",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":0,"data":{"mgcIds":[42,7],"accessToken":"T"}})"},
       .route = route,
       .call = Call{.method = "POST",
                    .target = "/jscode2session",
                    .body = R"({"appId":"mt-app","appSecret":"mt-secret","code":"c&1",)"
                            R"("grantType":"authorization_code"})",
                    .headers = {{"Content-Type", "application/json"}}},
       .want = {.UserName = "000000000000002a",
                .AvatarURL = "https://a/1.png",
                .NickName = "Ann",
                .Custom = "42;T"},
       .check = [&](const Result& r) { sealed = r.OpenID; }},
      {.name = "largest id",
       .key = "meituan",
       .query = "code=c2",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":0,"data":{"mgcIds":[18446744073709551615]}})"},
       .route = route,
       .want = {.UserName = "ffffffffffffffff", .Custom = "18446744073709551615;"}},
      {.name = "code refused",
       .key = "meituan",
       .query = "code=c3",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":1,"msg":"X"})"},
       .route = route,
       .want = {.Err = "JScode2sessionURL: X", .Msg = ""}},
      {.name = "no user ids",
       .key = "meituan",
       .query = "code=c4",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":0,"data":{"mgcIds":[]}})"},
       .route = route,
       .want = {.Err = "no userids returned from jscode2session_url"}},
      {.name = "no data",
       .key = "meituan",
       .query = "code=c4",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":0})"},
       .route = route,
       .want = {.Err = "no userids returned from jscode2session_url"}},
      {.name = "ids as texts",
       .key = "meituan",
       .query = "code=c5",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":0,"data":{"mgcIds":["42"]}})"},
       .route = route,
       .want = {.Err = "parse data field of response body: mgcIds: not an unsigned 64-bit number"}},
      {.name = "negative id",
       .key = "meituan",
       .query = "code=c5",
       .appID = 1001,
       .reply = HttpReply{.body = R"({"code":0,"data":{"mgcIds":[-1]}})"},
       .route = route,
       .want = {.ErrHas = "parse data field of response body: "}},
      {.name = "not JSON",
       .key = "meituan",
       .query = "code=c6",
       .appID = 1001,
       .reply = HttpReply{.body = "<html>"},
       .route = route,
       .want = {.ErrHas = "parse response body: "}},
      {.name = "not found",
       .key = "meituan",
       .query = "code=c7",
       .appID = 1001,
       .want = {.Err = "http: 404 Not Found"}},
      {.name = "application without an entry",
       .key = "meituan",
       .query = "code=c8",
       .appID = 1002,
       .reply = HttpReply{.body = R"({"code":0,"data":{"mgcIds":[42]}})"},
       .noCall = true,
       .want = {.Err = "get meituan appinfo failed, appid: 1002"}},
      {.name = "neither",
       .key = "meituan",
       .query = "nickName=Ann",
       .appID = 1001,
       .noCall = true,
       .want = {.Err = "Need either openid or code for meituan login"}},
  });
  // Stops the test if the code login gave no openid; indexing position 40 of an empty string below
  // would be undefined.
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(meituan::OpenUserName(sealed, Key()).value(), "000000000000002a");

  std::string changed = sealed;
  // The choice between 'a' and 'b' makes sure the character really differs from the one it
  // replaces. The text stays valid hexadecimal, so the refusal must come from the authentication
  // check and not from decoding.
  changed[40] = changed[40] == 'a' ? 'b' : 'a';
  std::string upper = sealed;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An openid wins over a code: the first row carries both, expects no call and gets an empty
  // Custom. The returned OpenID is the text as it was sent, not a newly sealed one, so the
  // upper-case row expects upper case back. The last two rows give no appID, since opening a
  // sealed text needs the key and not an application entry.
  RunRows(h, {
      {.name = "sealed openid sent back",
       .key = "meituan",
       .query = "openid=" + sealed + "&code=ignored",
       .appID = 1001,
       .noCall = true,
       .want = {.UserName = "000000000000002a", .OpenID = sealed, .NickName = "", .Custom = ""}},
      {.name = "upper case",
       .key = "meituan",
       .query = "openid=" + upper,
       .noCall = true,
       .want = {.UserName = "000000000000002a", .OpenID = upper}},
      {.name = "changed digit",
       .key = "meituan",
       .query = "openid=" + changed,
       .noCall = true,
       .want = {.Err = "message authentication failed"}},
  });
}

// Checks the sealing functions without the adapter, then the state a failed ParseConfig leaves
// behind.
TEST(MeiTuan, SealedTextsAreSharedWithOtherReaders) {
  const std::string key = Key();
  // Eight different bytes, so a reversed or shuffled byte order would show in the opened name.
  auto sealed = meituan::SealUserID(0x0102030405060708ull, key);
  ASSERT_TRUE(sealed.has_value());
  // 36 bytes at two hex digits each make 72 characters.
  EXPECT_EQ(sealed->size(), 2u * (12 + 8 + 16));
  EXPECT_EQ(meituan::OpenUserName(*sealed, key).value(), "0102030405060708");
  EXPECT_EQ(meituan::UserName(42), "000000000000002a");

  meituan::MeiTuanConfig conf;
  // Starts non-empty so that the test can tell a cleared key from an untouched one.
  std::string bad = "unchanged";
  // Four digits where 64 are wanted: valid hexadecimal, but too short.
  auto st = meituan::ParseConfig("aes_key_32B_hex: abcd\n", conf, bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "aes_key_32B_hex: want 64 hexadecimal digits");
  // A failed parse empties the key argument, so a caller that overlooks the error is not left
  // holding an earlier key.
  EXPECT_EQ(bad, "");
  // The key left by the failed parse does not open a text that opened under the real key above.
  EXPECT_FALSE(meituan::OpenUserName(*sealed, bad).has_value());
}

}  // namespace
}  // namespace thirdparty::testkit
