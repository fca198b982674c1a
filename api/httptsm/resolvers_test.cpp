/*
 * Runs credential bodies through ThirdpartyData and compares the account name and channel id, or
 * expects a failure. Body builds the JSON text, the fixture's Run parses and resolves it, and
 * Check walks a table of such bodies. The resolvers read process-wide configuration, so SetUp
 * installs a channel table and brand 2 before each fixture test, and TearDown drops the table and
 * the meituan key so that no test sees another's state. A test that needs a different table or
 * brand calls Configure again in its body.
 */
#include "api/httptsm/resolvers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "configs/configs.h"
#include "configs/thirdparty.h"

namespace api::httptsm {
namespace {

using nlohmann::json;

constexpr std::string_view kKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// User id 0x0123456789abcdef sealed with nonce 0102...0c under kKeyHex, made outside the server.
constexpr std::string_view kSealed =
    "0102030405060708090a0b0c7b5140c761bc68ae0ff1ef9fc66fd8a0d48e2ff4e304d3a7";
// The same plaintext sealed under the all-zero key.
constexpr std::string_view kSealedOtherKey =
    "0102030405060708090a0b0c3c679245aed2b9652f8ee3c33293aa74bd0a6b7423ef4079";

// Each channel has its own number, so a resolver that reads the wrong row shows up in the id. The
// "mi" row is a decoy: the credential type "mi" must give 107 from "xiaomi", not 99. Rows for
// "guest", "username" and "google" are present so that these types cannot fail merely for want of
// a channel.
constexpr std::string_view kUserfrom =
    "userfrom:\n"
    "  wechat: 101\n  apple: 102\n  baidunet: 103\n  huawei: 104\n  hwjos: 105\n"
    "  huaweih5: 106\n  xiaomi: 107\n  mi: 99\n  vivo: 108\n  oppo: 109\n  meituan: 110\n"
    "  douyin: 111\n  douyinh5: 112\n  facebook: 113\n  ysdk: 114\n  qq: 115\n"
    "  guest: 1\n  username: 2\n  google: 3\n";

class Resolvers : public ::testing::Test {
 protected:
  void SetUp() override { Configure(kUserfrom, 2); }
  void TearDown() override {
    configs::ResetThirdPartyForTest();
    ResetMeiTuanKeyForTest();
  }
  // Drops the old table before loading the new one, so a test may switch tables midway. A failed
  // ASSERT_TRUE returns only from this helper: after SetUp GoogleTest skips the test body, but a
  // call inside a body carries on.
  static void Configure(std::string_view thirdparty, std::int64_t brand) {
    configs::ResetThirdPartyForTest();
    ASSERT_TRUE(configs::InitThirdPartyText(thirdparty, "thirdparty.yaml"));
    configs::EnvOpt opt;
    opt.Brand.ID = brand;
    ASSERT_TRUE(configs::Install(opt));
  }
  // Kept out of SetUp because one test first checks that no id opens before a key is configured.
  static void ConfigureMeiTuan() {
    ASSERT_TRUE(MeiTuanConfig("aes_key_32B_hex: \"" + std::string(kKeyHex) + "\"\n"));
  }
  // json::parse throws on text that is not JSON, so a body must be valid JSON even where its shape
  // is wrong.
  static runtime::Result<ResolvedAccount> Run(const std::string& body) {
    return ThirdpartyData(json::parse(body));
  }
};

// One row of a table; a failing row leaves userfrom at 0, which is not compared.
struct Case {
  std::string body;
  std::string name;  // "" = fails
  std::uint16_t userfrom = 0;
};

// The trace adds the body to a failure message. A row that should resolve but does not ends the
// whole table, because ASSERT_TRUE returns from Check; the other mismatches let the next rows run.
void Check(const std::vector<Case>& cases, auto run) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = run(c.body);
    if (c.name.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->userfrom, c.userfrom);
  }
}

// Pastes both arguments in unescaped: the type must hold no quote or backslash, and params must be
// JSON text already.
std::string Body(std::string_view type, std::string_view params) {
  return R"({"credential_type":")" + std::string(type) + R"(","credential_params":)" +
         std::string(params) + "}";
}

TEST_F(Resolvers, EveryTypeByItsRule) {
  // The wechat rows fix a case-sensitive prefix rule: "wxAbc" stays as it is, while "oAbc" and
  // "WXAbc" become "wx" and 32 hex digits. For ysdk only the exact login_type "0" selects the qq
  // channel (115); "00" and " 0" fall to 114. Of the three brand-bound types only lusma resolves,
  // as the brand is 2.
  const std::vector<Case> cases = {
      {Body("wechat", R"({"openid":"oAbc"})"), "wxc5e7a03b63a7f4942b62bc53eb57ff5c", 101},
      {Body("wechat", R"({"openid":"wxAbc"})"), "wxAbc", 101},
      {Body("wechat", R"({"openid":"WXAbc"})"), "wxc46c0fd2fb167f884ae1d8916b686522", 101},
      {Body("wechat", R"({"openid":""})"), ""},
      {Body("wechat", R"({"openid":12})"), ""},
      {Body("ysdk", R"({"login_type":"0","openid":"A1"})"), "qq27f237e6b7f96587b6202ff3607ad88a",
       115},
      {Body("ysdk", R"({"login_type":"00","openid":"A1"})"), "wx27f237e6b7f96587b6202ff3607ad88a",
       114},
      {Body("ysdk", R"({"login_type":" 0","openid":"A1"})"), "wx27f237e6b7f96587b6202ff3607ad88a",
       114},
      {Body("ysdk", R"({"openid":"A1"})"), ""},
      {Body("ysdk", R"({"login_type":"0"})"), ""},
      {Body("apple", R"({"openid":"A1"})"), "A1", 102},
      {Body("apple", R"({"openid":7})"), ""},
      {Body("baidunet", R"({"uid":"u"})"), "bdnu", 103},
      {Body("huawei", R"({"player_id":"p"})"), "hwp", 104},
      {Body("hwjos", R"({"player_id":"p"})"), "hwp", 105},
      {Body("huaweih5", R"({"player_id":"p"})"), "hwp", 106},
      {Body("mi", R"({"uid":"9"})"), "xiaomi-9", 107},
      {Body("vivo", R"({"openid":"o"})"), "vivoo", 108},
      {Body("vivo", R"({"openid":null})"), ""},
      {Body("oppo", R"({"ssoid":"s"})"), "oppos", 109},
      {Body("douyin", R"({"sdk_openid":"d"})"), "d", 111},
      {Body("douyinh5", R"({"openid":"A1"})"), "dyh527f237e6b7f96587b6202ff3607ad88a", 112},
      {Body("facebook", R"({"id":"f"})"), "fb-f", 113},
      {Body("lusma", R"({"username":"bob"})"), "bob", 2},
      {Body("lusma", R"({"username":""})"), ""},
      {Body("quenbar", R"({"username":"bob"})"), ""},
      {Body("ostrel", R"({"username":"bob"})"), ""},
  };
  Check(cases, Run);
  // The eleven types that never resolve, even with a configured channel and parameters.
  for (std::string_view t : {"guest", "username", "phone", "email", "quickphone", "minigame",
                             "mobileqq", "kuaishou", "google", "taptap", "nurk"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(Run(Body(t, R"({"openid":"A1","username":"bob","uid":"1"})")));
  }
  // The table above covers 16 types and the loop 11; meituan, which has its own tests, makes 28.
  EXPECT_EQ(FuncThirdpartyMap().size(), 28u);
}

TEST_F(Resolvers, ChannelTablesAndBrand) {
  // Without "xiaomi", "qq" or "wechat" in the table those resolvers fail ("mi" is not read).
  Configure("userfrom:\n  mi: 99\n  ysdk: 114\n", 1);
  // ysdk reads one of two rows: login_type "0" needs the absent "qq" and fails, while "1" finds
  // "ysdk" and gives 114. The id of quenbar comes from brand 1, since this table has no row for
  // it.
  Check({{Body("mi", R"({"uid":"9"})"), ""},
         {Body("ysdk", R"({"login_type":"0","openid":"A1"})"), ""},
         {Body("ysdk", R"({"login_type":"1","openid":"A1"})"), "wx27f237e6b7f96587b6202ff3607ad88a",
          114},
         {Body("wechat", R"({"openid":"wxA"})"), ""},
         {Body("quenbar", R"({"username":"bob"})"), "bob", 1},
         {Body("lusma", R"({"username":"bob"})"), ""}},
        Run);
  // The table now holds an id of 1, yet quenbar must fail under brand 3: the brand decides, not
  // the numbers in the table.
  Configure("userfrom:\n  wechat: 1\n", 3);
  Check({{Body("ostrel", R"({"username":"bob"})"), "bob", 3},
         {Body("quenbar", R"({"username":"bob"})"), ""}},
        Run);
}

TEST_F(Resolvers, MalformedBodiesFail) {
  // The fixture has an "apple" channel and "A1" is a good openid, so each failure comes from the
  // type or the shape of the body. Non-object bodies must give an error too, not an exception,
  // which would fail the test.
  for (std::string body : {
           R"({"credential_type":7,"credential_params":{"openid":"A1"}})",
           R"({"credential_type":"","credential_params":{"openid":"A1"}})",
           R"({"credential_type":"Apple","credential_params":{"openid":"A1"}})",
           R"({"credential_type":"APPLE","credential_params":{"openid":"A1"}})",
           R"({"credential_type":"steam","credential_params":{"openid":"A1"}})",
           R"({"credential_params":{"openid":"A1"}})",
           R"({"credential_type":"apple","credential_params":[{"openid":"A1"}]})",
           R"({"credential_type":"apple","credential_params":"openid=A1"})",
           R"({"credential_type":"apple","credential_params":null})",
           R"({"credential_type":"apple"})",
           R"(["apple"])",
           R"(null)",
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(Run(body));
  }
}

TEST_F(Resolvers, MeiTuanOpensSealedIds) {
  const std::string lower(kSealed);
  std::string upper = lower;
  // std::toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto body = [](std::string_view id) {
    return Body("meituan", R"({"unionid":")" + std::string(id) + R"("})");
  };
  // Before the section is configured nothing opens.
  EXPECT_FALSE(Run(body(lower)));
  ConfigureMeiTuan();
  // The sealed text has 72 digits, or 36 bytes: a 12-byte nonce, the 8-byte id and 16 more. The
  // failing rows cover another key, one byte cut off, 23 digits (odd), 20 digits (10 bytes, less
  // than the nonce), 73 digits, and a pair that is not hex. Upper and lower case digits open to
  // the same lower-case id.
  Check({{body(lower), "0123456789abcdef", 110},
         {body(upper), "0123456789abcdef", 110},
         {body(kSealedOtherKey), ""},
         {body(lower.substr(0, lower.size() - 2)), ""},
         {body(lower.substr(0, 23)), ""},
         {body(lower.substr(0, 20)), ""},
         {body(lower + "0"), ""},
         {body("zz" + lower.substr(2)), ""},
         {Body("meituan", R"({"unionid":5})"), ""}},
        Run);
}

TEST_F(Resolvers, MeiTuanConfigKeepsThePreviousKeyOnErrors) {
  ConfigureMeiTuan();
  const std::string body = Body("meituan", R"({"unionid":")" + std::string(kSealed) + R"("})");
  ASSERT_TRUE(Run(body));
  // An odd-length text, a non-hex digit and a YAML error are refused; the old key still opens.
  EXPECT_FALSE(MeiTuanConfig("aes_key_32B_hex: \"" + std::string(kKeyHex.substr(1)) + "\"\n"));
  // Dropping two digits and adding "zz" keeps the length at 64, so only the bad digits can cause
  // the refusal.
  EXPECT_FALSE(MeiTuanConfig("aes_key_32B_hex: \"" + std::string(kKeyHex.substr(2)) + "zz\"\n"));
  EXPECT_FALSE(MeiTuanConfig("aes_key_32B_hex: [\n"));
  auto got = Run(body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "0123456789abcdef");
  // A new valid key replaces the old one.
  ASSERT_TRUE(MeiTuanConfig("aes_key_32B_hex: \"" + std::string(64, '0') + "\"\n"));
  EXPECT_FALSE(Run(body));
  EXPECT_TRUE(
      Run(Body("meituan", R"({"unionid":")" + std::string(kSealedOtherKey) + R"("})")));
}

// Needs no fixture, as the answer depends on the type name alone. The match is exact: "apple" is
// masked, "Apple" and the empty type are not.
TEST(CredentialNames, OnlyVerbatimCredentialsAreMasked) {
  for (std::string_view t : {"apple", "douyin", "lusma", "quenbar", "ostrel"})
    EXPECT_TRUE(NameIsCredential(t)) << t;
  for (std::string_view t : {"wechat", "meituan", "douyinh5", "mi", "Apple", ""})
    EXPECT_FALSE(NameIsCredential(t)) << t;
}

}  // namespace
}  // namespace api::httptsm
