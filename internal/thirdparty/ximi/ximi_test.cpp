// The ximi adapter: signature blocks made with the test key, and a fake user-information
// endpoint that answers by the record it receives.
#include "internal/thirdparty/ximi/ximi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/test_keys.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::TestRSAKey;

// A standard signer's block over `record`, as the client sends it.
std::string Sign(std::string_view record) {
  // Padding is left to the helper's default here, whereas HandSign switches it off. The key gives
  // 256-byte blocks, so the result is 512 hex digits whatever the length of the record.
  return HexLower(testsupport::PrivateEncryptRSA(TestRSAKey::Shared().pkcs8Der, record));
}
// A block of the modulus length built by hand: `head`, `ffs` bytes 0xFF, `rest`, then
// filler.
std::string HandSign(std::string head, std::size_t ffs, std::string_view rest) {
  // With head 00 01, `ffs` 8 and rest "\0{}" the text is 2 + 8 + 3 = 13 bytes long, and the resize
  // adds 243 bytes of filler. The filler is the letter 'f' (0x66), neither 0x00 nor 0xFF, so it
  // can't lengthen the run or supply a missing zero.
  head.append(ffs, '\xff').append(rest);
  head.resize(256, 'f');
  // `false` leaves the block as built; the malformed blocks below depend on no padding being added
  // around them.
  return HexLower(testsupport::PrivateEncryptRSA(TestRSAKey::Shared().pkcs8Der, head, false));
}

std::string First(const HttpRequest& req, const char* key) {
  const auto q = utils::ParseQuery(req.query).values;
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second.front();
}

// Old template: the record as JSON; the reply echoes its Uid.
HttpReply OldFake(const HttpRequest& req) {
  // Parsing without exceptions turns bad text into a discarded value, which fails is_object() and
  // so ends in the 400. A missing "Uid" is read as null and fails the integer test the same way.
  auto rec = nlohmann::json::parse(First(req, "data"), nullptr, false);
  if (!rec.is_object() || !rec.contains("Chanelid") || !rec["Uid"].is_number_integer()) {
    return {.status = 400, .body = "bad record"};
  }
  if (rec["Token"] == "refuse") return {.body = R"({"Retcode":3})"};
  if (rec["Token"] == "down") return {.status = 500, .body = "down"};
  // Echoing the Uid shows which one the adapter sent: the record in s5 is signed with 5, yet a
  // request with uid=9 has to come out as ximi9. The empty NickName makes the adapter fall back to
  // the user name.
  return {.body = fmt::format(R"({{"Retcode":0,"Uid":{},"NickName":"","Gender":2}})",
                              rec["Uid"].get<std::int64_t>())};
}

// New template: Uid, Chanelid and the sign text; a query-text reply.
HttpReply NewFake(const HttpRequest& req) {
  const std::string uid = First(req, "uid");
  // The 7 comes from the signed record, as the queries for this template carry no channel of their
  // own.
  if (First(req, "cid") != "7" || First(req, "sign").empty()) return {.status = 400};
  // The "%20" has to be unescaped by the adapter, since the case below expects the error "R x".
  if (uid == "6") return {.body = "status=fail&result=R%20x"};
  if (uid == "8") return {.body = "status=ok&response=not-json"};
  const std::string resp =
      fmt::format(R"({{"Retcode":0,"Uid":{},"NickName":"N","IconUrl":"i","Gender":1}})", uid);
  // The reply is itself query text, so the JSON is escaped to travel as a single value.
  return {.body = "status=ok&response=" + utils::QueryEscape(resp)};
}

std::string Section(std::string_view pubKey) {
  // fmt turns the doubled braces into "{fake}", which is left for the harness to fill in, while
  // the %s and %d marks pass through untouched for the adapter's templates.
  return fmt::format(
      "userfrom:\n  ximi: 149\nximi:\n  get_userinfo_url: \"{{fake}}/old?data=%s\"\n"
      "  get_userinfo_url_new: \"{{fake}}/new?uid=%d&cid=%d&sign=%s\"\n  pub_key: \"{}\"\n",
      pubKey);
}

class XimiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Fake().Route("GET", "/old", OldFake);
    h.Fake().Route("GET", "/new", NewFake);
    // A fatal failure here keeps the test body from running against an adapter that has no
    // configuration.
    ASSERT_TRUE(h.Configure(Section(TestRSAKey::Shared().pkixBase64)));
  }
  VerifyResult Verify(const std::string& query) { return h.Verify("ximi", query); }
  AdapterHarness h;
};

TEST_F(XimiTest, BothTemplatesAndReplies) {
  const std::string s5 = Sign(R"({"Chanelid":7,"Uid":5,"Token":"tk"})");
  struct Case {
    std::string name;
    std::string query;
    Want want;
    const char* path = nullptr;  // the template called, nullptr: none
  };
  // A good block is 00 01, at least eight 0xFF bytes, a 00 and then the record, and the hand-made
  // cases each break one of these. Dropping two hex digits from s5 leaves 255 bytes, and 512
  // digits 'f' make a number above the modulus. Only isnew=1 selects the new template; 2 or no
  // isnew goes to the old one.
  const Case cases[] = {
      {"old template", "sign=" + s5 + "&uid=5&usertoken=tk",
       {.UserName = "ximi5", .OpenID = "5", .Sex = 2, .NickName = "ximi5"}, "/old"},
      {"uid and token from the request", "sign=" + s5 + "&uid=9&usertoken=t2",
       {.UserName = "ximi9", .OpenID = "9"}, "/old"},
      {"isnew other than 1", "isnew=2&sign=" + s5 + "&uid=5", {.UserName = "ximi5"}, "/old"},
      {"refused by code", "sign=" + s5 + "&uid=5&usertoken=refuse",
       {.Err = "ximi verify failed, code: 3", .Msg = RefusalMsg(3)}, "/old"},
      {"uid 0", "sign=" + s5 + "&uid=x&usertoken=tk", {.Err = "empty uid", .Msg = ""}, "/old"},
      {"new template", "isnew=1&sign=" + s5,
       {.UserName = "ximi5", .OpenID = "5", .Sex = 1, .NickName = "N"}, "/new"},
      {"new template refused", "isnew=1&sign=" + Sign(R"({"Chanelid":7,"Uid":6})"),
       {.Err = "R x"}, "/new"},
      {"new template, response not JSON", "isnew=1&sign=" + Sign(R"({"Chanelid":7,"Uid":8})"),
       {.ErrHas = "unmarshal XimiGetThirdUserInfoResult error: "}, "/new"},
      {"digits after a bad one are dropped", "isnew=1&sign=" + s5 + "zz00", {.UserName = "ximi5"},
       "/new"},
      {"no sign", "uid=5", {.Err = "param(sign) is required"}},
      {"not a record", "sign=" + Sign("[1]"),
       {.ErrHas = "unmarshal XimiGetThirdUserInfoParm failed, error: "}},
      {"uid as text", "sign=" + Sign(R"({"Uid":"5"})"),
       {.ErrHas = "unmarshal XimiGetThirdUserInfoParm failed, error: "}},
      {"255 bytes", "sign=" + s5.substr(2), {.Err = "decrypt err: data length error"}},
      {"above the modulus", "sign=" + std::string(512, 'f'),
       {.Err = "decrypt err: message too long for RSA public key size"}},
      {"first byte not zero", "sign=" + HandSign("\x01\x01", 8, std::string_view("\0{}", 3)),
       {.Err = "decrypt err: data broken, first byte is not zero"}},
      {"block type 0", "sign=" + HandSign(std::string("\0\0", 2), 8, std::string_view("\0{}", 3)),
       {.Err = "decrypt err: data is not encrypted by the private key"}},
      {"7-byte run", "sign=" + HandSign(std::string("\0\x01", 2), 7, std::string_view("\0{}", 3)),
       {.Err = "decrypt err: decryption error"}},
      {"byte other than 0xFF",
       "sign=" + HandSign(std::string("\0\x01", 2), 8, std::string_view("\x01\0{}", 4)),
       {.Err = "decrypt err: decryption error"}},
      {"no zero", "sign=" + HandSign(std::string("\0\x01", 2), 254, ""),
       {.Err = "decrypt err: decryption error"}},
  };
  for (const auto& c : cases) {
    // The fake server is shared by the cases, so its list is emptied to count only the calls of
    // this one.
    h.Fake().ClearRequests();
    ExpectOutcome(c.name, Verify(c.query), c.want);
    const auto seen = h.Fake().Requests();
    // Cases without a path must fail on the request alone, before the channel's endpoint is
    // contacted.
    if (!c.path) {
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      ASSERT_EQ(seen.size(), 1u) << c.name;
      EXPECT_EQ(seen[0].path, c.path) << c.name;
    }
  }
  // The new template carries the sign text as received.
  h.Fake().ClearRequests();
  ASSERT_TRUE(Verify("isnew=1&sign=" + s5));
  // NewFake only asks for a sign that isn't empty, so the exact text is compared here.
  EXPECT_EQ(First(h.Fake().Requests().at(0), "sign"), s5);
}

TEST_F(XimiTest, CallFailureHidesTheAddress) {
  const std::string sign = Sign(R"({"Chanelid":7,"Uid":5})");
  auto got = Verify("sign=" + sign + "&uid=5&usertoken=down");
  ASSERT_FALSE(got.has_value());
  const std::string err = got.error().err.message();
  EXPECT_TRUE(err.starts_with("get failed: ")) << err;
  // "down" is both the token inside the requested address and the body of the 500 reply, so this
  // one search covers a leak of either.
  EXPECT_EQ(err.find("down"), std::string::npos) << err;
}

TEST(XimiCall, TokenInThePathStaysOutOfTheError) {
  AdapterHarness h;
  // The placeholders sit in the path instead of the query, so hiding only what follows a '?' would
  // not be enough. This text doesn't go through fmt, hence the single braces.
  ASSERT_TRUE(h.Configure(
      "userfrom:\n  ximi: 149\nximi:\n  get_userinfo_url: \"{fake}/u/%s/info\"\n"
      "  get_userinfo_url_new: \"{fake}/n/%d/%d/%s\"\n  pub_key: \"" +
      TestRSAKey::Shared().pkixBase64 + "\"\n"));
  // The delayed answer makes the call run into its deadline, which the check on the message below
  // relies on.
  h.Fake().Route("*", "*", HttpReply{.body = "{}", .delay = std::chrono::milliseconds(500)});
  const std::string sign = Sign(R"({"Chanelid":7,"Uid":5})");
  for (const std::string query :
       {"sign=" + sign + "&uid=5&usertoken=tk-in-path", "isnew=1&sign=" + sign}) {
    auto got = h.Verify("ximi", query);
    ASSERT_FALSE(got.has_value()) << query;
    const std::string err = got.error().err.message();
    EXPECT_TRUE(err.starts_with("get failed: ")) << err;
    EXPECT_NE(err.find("deadline"), std::string::npos) << err;
    EXPECT_EQ(err.find("tk-in-path"), std::string::npos) << err;
    // Sixteen digits are the first eight bytes of the signature, so an address that was cut short
    // in the message is still noticed.
    EXPECT_EQ(err.find(sign.substr(0, 16)), std::string::npos) << err;
  }
}

TEST(XimiConfig, KeyAndTemplates) {
  AdapterHarness h;
  ASSERT_TRUE(h.Configure(Section("")));
  // Configuration succeeded above; the lack of a key is reported only when Verify comes to
  // decrypt.
  ExpectOutcome("no key", h.Verify("ximi", "sign=" + Sign("{}")),
                {.Err = "decrypt err: Please set the public key in advance"});
  ximi::Ximi a;
  // Config takes the content of the section itself, so the keys stand at the top level without the
  // "ximi:" line.
  auto st = a.Config("get_userinfo_url: \"https://h/u?d=%s&e=%s\"\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "get_userinfo_url: 2 placeholders, want 1");
  st = a.Config("get_userinfo_url_new: \"https://h/u?d=%s\"\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "get_userinfo_url_new: 1 placeholders, want 3");
}

}  // namespace
}  // namespace thirdparty::testkit
