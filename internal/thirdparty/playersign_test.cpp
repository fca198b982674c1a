// The Huawei player-sign adapters against a fake check-player-sign API that re-checks every
// CP signature with the test's own OpenSSL call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "internal/pkg/thirdparty/text.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/test_keys.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::TestRSAKey;

// The last value covers both forms of a plus sign: "%2B" decodes to "+", while the bare "+"
// decodes to a space. The query therefore reads "pss+v 1", and the adapters are expected to send
// "pss+v+1".
const std::string kFull = "playerId=P1&ts=1700000000&playerLevel=3&playerSSign=pss%2Bv+1";

// Builds one application entry as an inline YAML map. The public key is the same in each entry and
// only the private key varies, so an entry with "not-a-key" still loads and fails later, when a
// login has to be signed.
std::string App(std::string_view appID, std::string_view cpID, std::string_view priKey) {
  return fmt::format("{{app_id: \"{}\", cp_id: \"{}\", pub_key: \"{}\", pri_key: \"{}\"}}", appID,
                     cpID, TestRSAKey::Shared().pkixBase64, priKey);
}

// Settings for the three adapters under test. The userfrom numbers all differ, so a row that
// expects 113 shows that the "huawei" entry was used and not the one named after the adapter.
std::string Config() {
  const std::string pri = TestRSAKey::Shared().pkcs8Base64;
  std::string yaml =
      "userfrom:\n  huawei: 113\n  huaweih5: 114\n  hwjos: 115\n"
      "  hwquickgame: 116\n";
  // Application ids appear both as a bare number (1001) and as quoted text ("1002"), and both
  // spellings have to load. The doubled braces around fake are format escapes and come out as
  // "{fake}".
  for (const char* key : {"huaweih5", "hwquickgame"}) {
    yaml += fmt::format(
        "{}:\n  api_url: \"{{fake}}/gameservice/api/gbClientApi\"\n"
        "  method_check_player_sign: external.hms.gs.checkPlayerSign\n  apps:\n"
        "    1001: {}\n    \"1002\": {}\n",
        key, App("A1", "C1", pri), App("A2", "C2", "not-a-key"));
  }
  // hwjos also takes entries for an application and channel pair. Application 1001 on channel 7
  // finds "1001-7" and so A17 and C17; on channel 8 there is no such pair, and the plain 1001
  // entry gives A1 and C1.
  yaml += fmt::format(
      "hwjos:\n  api_url: \"{{fake}}/gameservice/api/gbClientApi\"\n"
      "  method_check_player_sign: external.hms.gs.checkPlayerSign\n  apps:\n"
      "    \"1001-7\": {}\n    1001: {}\n    1002: {}\n",
      App("A17", "C17", pri), App("A1", "C1", pri), App("A2", "C2", "not-a-key"));
  return yaml;
}

// The check as the channel makes it: cpSign over MapToRawStr of every other field, under the
// test public key. A mismatch is refused with 403, so the login fails visibly.
HttpReply CheckPlayerSignFake(const HttpRequest& req) {
  auto fields = utils::ParseQuery(req.body).values;
  if (req.method != "POST" || !fields.contains("cpSign")) return {.status = 400, .body = "?"};
  const std::string sig = utils::Base64Decode(fields["cpSign"].front());
  // The signature does not cover itself, so cpSign has to go before the signed text is rebuilt
  // from the remaining fields.
  fields.erase("cpSign");
  std::map<std::string, std::string> rest;
  for (const auto& [k, v] : fields) rest[k] = v.front();
  // This check stands before the canned replies, so a row that gets one of them has also proved
  // that its form was signed correctly.
  if (!testsupport::VerifyRSA(TestRSAKey::Shared().pkixDer, "SHA256", utils::MapToRawStr(rest),
                              sig)) {
    return {.status = 403, .body = "bad cpSign"};
  }
  // The playerId chooses the reply, which lets a row ask for a failure through its query alone.
  // Any other id, such as P1, gets rtnCode 0, the success case.
  const std::string player = rest["playerId"];
  if (player == "refused") return {.body = R"({"rtnCode":-1,"errMsg":"sign","ts":"x"})"};
  if (player == "broken") return {.body = "<html>"};
  if (player == "nocode") return {.body = R"({"errMsg":"none"})"};
  if (player == "textcode") return {.body = R"({"rtnCode":"0"})"};
  if (player == "down") return {.status = 500, .body = "down"};
  return {.body = R"({"rtnCode":0,"ts":"1700000000123","rtnSign":"x"})"};
}

// One login and what must come of it. The field sent has three states: unset means no request may
// be made, an empty map means exactly one request whose fields are not compared, and a filled map
// lists fields that must arrive with these values. Fields beyond the listed ones are allowed
// unless they stand in absent.
struct SignRow {
  std::string name;
  std::string key;
  std::string query;
  // With the defaults 1001 and 7, huaweih5 and hwquickgame use the A1 entry but hwjos uses A17. A
  // hwjos row that expects A1 has to set another channel.
  std::uint32_t appID = 1001;
  std::uint32_t channelID = 7;
  Want want;
  // The fields the fake received, none when no call must be made.
  std::optional<std::map<std::string, std::string>> sent;
  std::set<std::string> absent;  // fields that must not be sent
};

// The harness is a member, and the test framework builds a new fixture for each test, so routes,
// settings and recorded requests do not carry over from one test to the next.
class PlayerSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.Fake().Route("*", "/gameservice/api/gbClientApi", CheckPlayerSignFake);
    ASSERT_TRUE(h.Configure(Config()));
  }

  // Sends each row through its adapter, compares the outcome, then inspects what the fake
  // received. The name joins adapter and row, since several adapters share the same row names.
  void Run(const std::vector<SignRow>& rows) {
    for (const auto& row : rows) {
      const std::string name = row.key + ": " + row.name;
      // Without this, the requests of earlier rows would be counted against the current one.
      h.Fake().ClearRequests();
      auto got = h.Verify(
          row.key, Request{.query = row.query, .appID = row.appID, .channelID = row.channelID});
      ExpectOutcome(name, got, row.want);
      const auto seen = h.Fake().Requests();
      // The row ends here when no request is expected, so absent has an effect only together with
      // sent.
      if (!row.sent) {
        EXPECT_TRUE(seen.empty()) << name;
        continue;
      }
      // A wrong count leaves Run at once and the remaining rows are not tried; going on with no
      // request would read seen[0] out of range.
      ASSERT_EQ(seen.size(), 1u) << name;
      const auto fields = utils::ParseQuery(seen[0].body).values;
      for (const auto& [k, v] : *row.sent) {
        auto it = fields.find(k);
        ASSERT_NE(it, fields.end()) << name << ": " << k << " not sent";
        // Compared with a one-element list, so a field sent twice fails even if both values are
        // right.
        EXPECT_EQ(it->second, std::vector<std::string>{v}) << name << ": " << k;
      }
      for (const auto& k : row.absent) EXPECT_FALSE(fields.contains(k)) << name << ": " << k;
      const std::string contentType = seen[0].Header("Content-Type");
      // The form content type is asserted for hwjos and hwquickgame only; for huaweih5 the header
      // is left open.
      if (row.key != "huaweih5") {
        EXPECT_EQ(contentType, "application/x-www-form-urlencoded") << name;
      }
    }
  }

  AdapterHarness h;
};

// Logins that reach the fake, with the account each one yields. The first three rows send the same
// extra parameters to each adapter: type, displayName, sign and v are held back by all three, the
// unknown z is passed on, and rawdata and udid are passed on by huaweih5 alone. huaweih5 also
// leaves OpenID empty where the other two give the playerId.
TEST_F(PlayerSignTest, ChecksAndAccounts) {
  const std::string extras = kFull + "&type=x&displayName=Nick&sign=s&v=2&rawdata=r&udid=u&z=9";
  const std::map<std::string, std::string> core = {
      {"method", "external.hms.gs.checkPlayerSign"},
      {"cpId", "C1"},
      {"appId", "A1"},
      {"playerId", "P1"},
      {"ts", "1700000000"},
      {"playerLevel", "3"},
      {"playerSSign", "pss+v+1"}};  // a space the client sent unescaped is a "+" again
  // Takes the map by value, so core stays unchanged for the next row. Assignment replaces as well
  // as adds: {"cpId", "C17"} overrides the C1 of core.
  auto with = [&](std::map<std::string, std::string> m,
                  std::initializer_list<std::pair<const std::string, std::string>> more) {
    for (const auto& [k, v] : more) m[k] = v;
    return m;
  };
  // For hwquickgame the nickname is limited to 8 bytes: "abcdefghijkl" becomes "abcdefgh". With no
  // displayName the account name stands in and is cut the same way, so playerId 123456789 gives
  // the UserName "hwqg123456789" in full but the NickName "hwqg1234".
  Run({
      {.name = "signed, left-out and dropped parameters",
       .key = "huaweih5",
       .query = extras,
       .want = {.UserName = "hwP1",
                .OpenID = "",
                .Sex = 1,
                .AvatarURL = "",
                .NickName = "Nick",
                .UserFrom = 113},
       .sent = with(core, {{"rawdata", "r"}, {"udid", "u"}, {"z", "9"}}),
       .absent = {"type", "displayName", "sign", "v"}},
      {.name = "signed, left-out and dropped parameters",
       .key = "hwjos",
       .query = extras,
       .channelID = 8,
       .want = {.UserName = "hwP1", .OpenID = "P1", .Sex = 1, .NickName = "Nick", .UserFrom = 113},
       .sent = with(core, {{"z", "9"}}),
       .absent = {"type", "displayName", "sign", "v", "rawdata", "udid"}},
      {.name = "signed, left-out and dropped parameters",
       .key = "hwquickgame",
       .query = extras + "&imageUri=https%3A%2F%2Fimg%2F1.png",
       .want = {.UserName = "hwqgP1",
                .OpenID = "P1",
                .Sex = 1,
                .AvatarURL = "https://img/1.png",
                .NickName = "Nick",
                .UserFrom = 113},
       .sent = with(core, {{"imageUri", "https://img/1.png"}, {"z", "9"}}),
       .absent = {"type", "displayName", "sign", "v", "rawdata", "udid"}},
      {.name = "configured identity replaces the client's",
       .key = "huaweih5",
       .query = kFull + "&method=m&cpId=evil&appId=evil",
       .want = {.UserName = "hwP1", .NickName = "hwP1"},
       .sent = core},
      {.name = "application and channel entry",
       .key = "hwjos",
       .query = kFull,
       .want = {.UserName = "hwP1", .NickName = "hwP1"},
       .sent = with(core, {{"cpId", "C17"}, {"appId", "A17"}})},
      {.name = "nickname cut to 8 bytes",
       .key = "hwquickgame",
       .query = kFull + "&displayName=abcdefghijkl",
       .want = {.NickName = "abcdefgh"},
       .sent = core},
      {.name = "account name as nickname, cut",
       .key = "hwquickgame",
       .query = "playerId=123456789&ts=1&playerLevel=3&playerSSign=s",
       .want = {.UserName = "hwqg123456789", .NickName = "hwqg1234"},
       .sent = std::map<std::string, std::string>{{"playerId", "123456789"}}},
      {.name = "openid does not short-cut",
       .key = "huaweih5",
       .query = kFull + "&openid=O1",
       .want = {.UserName = "hwP1", .OpenID = ""},
       .sent = with(core, {{"openid", "O1"}})},
  });
}

// With an openid and a playerId, hwjos and hwquickgame accept the player without any request,
// which is why no row here sets sent. Application 9999 is not configured, so the first row also
// proves that this route does not look the application up. The 12-byte nickname stays whole here,
// unlike on the checked route of hwquickgame.
TEST_F(PlayerSignTest, OpenIDShortCut) {
  std::vector<SignRow> rows;
  for (const char* key : {"hwjos", "hwquickgame"}) {
    rows.push_back({.name = "stated player",
                    .key = key,
                    .query = "openid=O1&playerId=P1&displayName=abcdefghijkl",
                    .appID = 9999,
                    .want = {.UserName = "hwP1",
                             .OpenID = "O1",
                             .Sex = 1,
                             .AvatarURL = "",
                             .NickName = "abcdefghijkl",
                             .UserFrom = 113}});
    // The account name fills in for the missing nickname, and the imageUri given is not taken over
    // as the avatar on this route.
    rows.push_back({.name = "stated player, no nickname",
                    .key = key,
                    .query = "openid=O1&playerId=P1&imageUri=i",
                    .want = {.UserName = "hwP1", .AvatarURL = "", .NickName = "hwP1"}});
    // An openid alone is not enough: the account name is built from playerId, so that parameter
    // stays required.
    rows.push_back({.name = "no playerId",
                    .key = key,
                    .query = "openid=O1",
                    .want = {.Err = "param(playerId) is required", .Msg = ""}});
  }
  // huaweih5 has no such route, yet the same query must end in the same error, again before any
  // request.
  rows.push_back({.name = "no playerId",
                  .key = "huaweih5",
                  .query = "openid=O1",
                  .want = {.Err = "param(playerId) is required", .Msg = ""}});
  Run(rows);
}

// Logins that must fail, with the exact error or a part of it. Rows without sent must fail before
// a request is made; rows with an empty sent map must fail on the reply to exactly one request.
TEST_F(PlayerSignTest, Refusals) {
  std::vector<SignRow> rows;
  // Starts with "&" because each row puts its own playerId in front. The text "pss-secret" is easy
  // to recognise and is searched for in the log at the end.
  const std::string base = "&ts=1&playerLevel=3&playerSSign=pss-secret";
  for (const char* key : {"huaweih5", "hwjos", "hwquickgame"}) {
    const std::string k = key;
    // The pairs also fix the order of the checks: "playerId=P1" lacks three parameters and must
    // name ts, the first of them. The last pair shows that an empty value counts as missing.
    for (const auto& [query, err] :
         {std::pair<std::string, std::string>{"", "param(playerId) is required"},
          {"playerId=P1", "param(ts) is required"},
          {"playerId=P1&ts=1&playerSSign=s", "param(playerLevel) is required"},
          {"playerId=P1&ts=1&playerLevel=3&playerSSign=", "param(playerSSign) is required"}}) {
      rows.push_back(
          {.name = "missing: " + err, .key = k, .query = query, .want = {.Err = err, .Msg = ""}});
    }
    // Application 1002 holds "not-a-key": its entry is found, signing fails, and nothing is sent.
    rows.push_back({.name = "bad private key",
                    .key = k,
                    .query = "playerId=P1" + base,
                    .appID = 1002,
                    .want = {.Err = "sign err: private key error"}});
    // The address is known only while the test runs, so the expected text is built from the fake's
    // base URL. It stops at "body: " and leaves the rest of the message open.
    rows.push_back({.name = "server error",
                    .key = k,
                    .query = "playerId=down" + base,
                    .want = {.ErrHas = "post failed, url: " + h.Fake().BaseUrl() +
                                       "/gameservice/api/gbClientApi, body: "},
                    .sent = std::map<std::string, std::string>{}});
    rows.push_back({.name = "not JSON",
                    .key = k,
                    .query = "playerId=broken" + base,
                    .want = {.ErrHas = "unmarshal error: "},
                    .sent = std::map<std::string, std::string>{}});
    // The fake answers success with rtnCode 0, so a missing code must be an error and must not
    // pass as a default zero. The next row asks the same of "0" sent as text.
    rows.push_back({.name = "no rtnCode",
                    .key = k,
                    .query = "playerId=nocode" + base,
                    .want = {.Err = "unmarshal error: rtnCode: missing"},
                    .sent = std::map<std::string, std::string>{}});
    rows.push_back({.name = "rtnCode as text",
                    .key = k,
                    .query = "playerId=textcode" + base,
                    .want = {.Err = "unmarshal error: rtnCode: not an integer"},
                    .sent = std::map<std::string, std::string>{}});
  }
  // The signed text as the error shows it: fields in key order, the player signature masked, and
  // no cpSign, which is made from this text and is not part of it.
  const std::string signedText =
      "appId=A1&cpId=C1&method=external.hms.gs.checkPlayerSign&playerId=refused&"
      "playerLevel=3&playerSSign=***&ts=1";
  const std::string reply = BodyForLog(R"({"rtnCode":-1,"errMsg":"sign","ts":"x"})");
  // huaweih5 reports only the code. The two rows after it expect the signed parameters and the
  // reply in the message.
  rows.push_back({.name = "rtnCode -1",
                  .key = "huaweih5",
                  .query = "playerId=refused" + base,
                  .want = {.Err = "verify huaweih5 result: -1", .Msg = ""},
                  .sent = std::map<std::string, std::string>{}});
  // Channel 8 selects the plain 1001 entry; on channel 7 the message would show A17 and C17 in
  // place of A1 and C1.
  rows.push_back(
      {.name = "rtnCode -1",
       .key = "hwjos",
       .query = "playerId=refused" + base,
       .channelID = 8,
       .want = {.Err = "verify hwjos failed, params: " + signedText + ", result: " + reply},
       .sent = std::map<std::string, std::string>{}});
  rows.push_back(
      {.name = "rtnCode -1",
       .key = "hwquickgame",
       .query = "playerId=refused" + base,
       .want = {.Err = "verify hwquickgame failed, params: " + signedText + ", result: " + reply},
       .sent = std::map<std::string, std::string>{}});
  rows.push_back({.name = "no entry",
                  .key = "huaweih5",
                  .query = kFull,
                  .appID = 1003,
                  .want = {.Err = "get huaweih5 appinfo failed, appid: 1003"}});
  rows.push_back({.name = "no entry",
                  .key = "hwquickgame",
                  .query = kFull,
                  .appID = 1003,
                  .want = {.Err = "get hwquickgame appinfo failed, appid: 1003"}});
  // The hwjos message names the channel too, since its entries can depend on application and
  // channel together.
  rows.push_back({.name = "no entry",
                  .key = "hwjos",
                  .query = kFull,
                  .appID = 1003,
                  .want = {.Err = "get hwjos appinfo failed, appid: 1003, channelid: 7"}});
  // A fatal assertion inside Run returns from Run only, so the log is still searched afterwards.
  Run(rows);
  // The player signature never shows, neither in errors nor in the log.
  EXPECT_EQ(h.LogText().find("pss-secret"), std::string::npos);
}

// The fake checks the signature before it answers 500, so this login has posted a complete form
// and the error quotes that form. Both signatures must appear there by name with their values
// masked.
TEST_F(PlayerSignTest, PostFailureShowsNoSignatures) {
  auto got =
      h.Verify("hwjos", Request{.query = "playerId=down&ts=1&playerLevel=3&playerSSign=pss-secret",
                                .appID = 1001,
                                .channelID = 8});
  // Stops here if the login succeeded, because a result that holds a value has no error to read
  // below.
  ASSERT_FALSE(got.has_value());
  const std::string err = got.error().err.message();
  EXPECT_NE(err.find("playerSSign=***"), std::string::npos) << err;
  EXPECT_NE(err.find("cpSign=***"), std::string::npos) << err;
  EXPECT_EQ(err.find("pss-secret"), std::string::npos) << err;
}

}  // namespace
}  // namespace thirdparty::testkit
