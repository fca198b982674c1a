// The kuaishoumul adapter against a fake user-information endpoint that answers by the game
// token it received.
#include "internal/thirdparty/kuaishoumul/kuaishoumul.h"

#include <gtest/gtest.h>

#include "internal/const/const.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::kuaishoumul {
namespace {

using testkit::Request;
using testkit::Want;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// The bare 1001 entry is a trap: its id ks-c is one the fake rejects, so falling back from
// "1001-6" to the application alone would not go unnoticed. The two userfrom numbers differ to
// show which name the adapter looks up. One key is quoted and one is not, and both must be found.
constexpr char kConfig[] =
    "userfrom:\n  kuaigame: 121\n  kuaishoumul: 122\n"
    "kuaishoumul:\n  user_info_url: {fake}/game/user_info\n  apps:\n"
    "    1001-5: {appid: ks-a}\n    \"1002-5\": {appid: ks-b}\n    1001: {appid: ks-c}\n";

// The expected replies come from the same functions the adapter uses, so the cases check which
// code goes with which text and whether the client or server form was chosen, not the wording
// itself.
std::string Client(std::string_view code, std::string_view err) {
  return consts::ClientErrorRet(code, runtime::Error(err));
}
std::string Server(std::string_view code, std::string_view err) {
  return consts::ServerErrorRet(code, runtime::Error(err));
}

HttpReply UserInfoFake(const HttpRequest& req) {
  const auto q = utils::ParseQuery(req.query).values;
  auto first = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second.front();
  };
  const std::string app = first("app_id"), token = first("game_token");
  // Exactly three parameters are allowed, so an extra one fails as well as a missing one. The 400
  // body is not JSON, which turns a bad query into a parse failure in the adapter.
  if (req.method != "GET" || q.size() != 3 || first("game_id").empty() ||
      (app != "ks-a" && app != "ks-b")) {
    return {.status = 400, .body = "bad query"};
  }
  // The text holds an escaped quote and a brace, so it arrives whole only if the reply is decoded
  // as JSON; the case expects no "}, bye.
  if (token == "refused") {
    return {.body = R"({"result":100200100,"error_msg":"no \"}, bye"})"};
  }
  if (token == "invalid") return {.body = R"({"result":100202000})"};
  if (token == "expired") return {.body = R"({"result":100202001})"};
  if (token == "seven") return {.body = R"({"result":7})"};
  if (token == "text") return {.body = R"({"result":"1"})"};
  // The adapter reads a body under any status, so this must end as a syntax error at byte 1 and
  // not as a failed call.
  if (token == "html") return {.status = 502, .body = "<html>bad gateway</html>"};
  // The delay must outlast the time limit of the call, as the test below expects the send step to
  // fail. The body alone would be accepted.
  if (token == "late") return {.body = R"({"result":1})", .delay = std::chrono::milliseconds(600)};
  const std::string gender = token == "lower" ? "m" : token == "female" ? "F" : "M";
  // The reply names another game_id, "other", while the cases expect the "g1" of the request in
  // both UserName and OpenID.
  HttpReply ok{.body = R"({"result":1,"game_id":"other","user_name":"n","user_head":"h",)"
                       R"("user_gender":")" +
                       gender + "\"}"};
  // The body stays a good one, so a login must still succeed under status 500.
  if (token == "status500") ok.status = 500;
  return ok;
}

TEST(KuaiShouMul, GameTokenCheckPerApplicationAndChannel) {
  testkit::AdapterHarness h;
  h.Fake().Route("GET", "/game/user_info", UserInfoFake);
  ASSERT_TRUE(h.Configure(kConfig));
  struct Case {
    std::string name;
    std::string query;
    std::uint32_t app = 1001;
    std::uint32_t channel = 5;
    Want want;
    // False marks the cases that must be refused before any request leaves the adapter.
    bool called = true;
  };
  // 121 is the "kuaigame" number; 122 would mean that the channel's own name had been looked up.
  const Want player{.UserName = "g1",
                    .OpenID = "g1",
                    .Sex = 1,
                    .AvatarURL = "h",
                    .NickName = "n",
                    .UserFrom = 121};
  const Case cases[] = {
      {"accepted", "game_id=g1&game_token=t%26x", 1001, 5, player},
      {"other game, same account", "game_id=g1&game_token=t", 1002, 5, player},
      {"error status with a reply", "game_id=g1&game_token=status500", 1001, 5, player},
      {"gender m", "game_id=g1&game_token=lower", 1001, 5, {.Sex = 0}},
      {"gender F", "game_id=g1&game_token=female", 1001, 5, {.Sex = 0}},
      {"no game_id",
       "game_token=t",
       1001,
       5,
       {.Err = "empty game_id", .Msg = Client("EC_KUAISHOUMUL_PARAMS", "empty game_id")},
       false},
      {"no game_token",
       "game_id=g1&game_token=",
       1001,
       5,
       {.Err = "empty game_token", .Msg = Client("EC_KUAISHOUMUL_PARAMS", "empty game_token")},
       false},
      // An entry of the application alone does not serve another channel.
      {"channel without entry",
       "game_id=g1&game_token=t",
       1001,
       6,
       {.Err = "app not configured 1001-6",
        .Msg = Server("ES_KUAISHOUMUL", "app not configured 1001-6")},
       false},
      {"refused with the platform's text",
       "game_id=g1&game_token=refused",
       1001,
       5,
       {.Err = "no \"}, bye", .Msg = Server("ES_KUAISHOUMUL", "no \"}, bye")}},
      {"invalid token",
       "game_id=g1&game_token=invalid",
       1001,
       5,
       {.Err = "invalid game_token", .Msg = Server("EC_KUAISHOUMUL_PARAMS", "invalid game_token")}},
      {"expired token",
       "game_id=g1&game_token=expired",
       1001,
       5,
       {.Err = "expired game_token", .Msg = Server("EC_KUAISHOUMUL_PARAMS", "expired game_token")}},
      {"other code",
       "game_id=g1&game_token=seven",
       1001,
       5,
       {.Err = "code 7", .Msg = Server("ES_KUAISHOUMUL", "code 7")}},
      {"result as text", "game_id=g1&game_token=text", 1001, 5, {.ErrHas = "result"}},
      {"not JSON",
       "game_id=g1&game_token=html",
       1001,
       5,
       {.Msg = Server("ES_KUAISHOUMUL_PARSERSP", "json: syntax error at byte 1")}},
  };
  for (const auto& c : cases) {
    // The count below is per case, so requests of earlier cases must be cleared first.
    h.Fake().ClearRequests();
    auto got =
        h.Verify("kuaishoumul", Request{.query = c.query, .appID = c.app, .channelID = c.channel});
    testkit::ExpectOutcome(c.name, got, c.want);
    EXPECT_EQ(h.Fake().RequestCount(), c.called ? 1u : 0u) << c.name;
  }
  // The query is the form encoding of the three values, keys in order.
  h.Fake().ClearRequests();
  // The space shows decoding and encoding again: g%201 is read as "g 1" and sent as g+1, while the
  // ampersand in the token goes back to %26.
  ASSERT_TRUE(
      h.Verify("kuaishoumul",
               Request{.query = "game_id=g%201&game_token=t%26x", .appID = 1001, .channelID = 5}));
  ASSERT_EQ(h.Fake().RequestCount(), 1u);
  EXPECT_EQ(h.Fake().Requests()[0].target,
            "/game/user_info?app_id=ks-a&game_id=g+1&game_token=t%26x");
  EXPECT_NE(h.LogText().find("KuaiShouMulOK "), std::string::npos);
}

// Covers two failures around the sending: a reply that comes too late, and an endpoint that cannot
// be put on the wire.
TEST(KuaiShouMul, FailuresOfTheCallAreServerReplies) {
  testkit::AdapterHarness h;
  h.Fake().Route("GET", "/game/user_info", UserInfoFake);
  ASSERT_TRUE(h.Configure(kConfig));
  const Request late{.query = "game_id=g1&game_token=late", .appID = 1001, .channelID = 5};
  auto got = h.Verify("kuaishoumul", late);
  ASSERT_FALSE(got.has_value());
  // Here the reply is spelled out literally, with status and general text, unlike the cases above
  // that build it with Server.
  EXPECT_TRUE(got.error().Msg.starts_with(
      "return {status=20000,code=\"ES_KUAISHOUMUL_SENDREQ\",msg=\"系统错误(S)"))
      << got.error().Msg;
  // "late" is the token itself, which must not leak into the text shown to the player.
  EXPECT_EQ(got.error().Msg.find("late"), std::string::npos) << got.error().Msg;

  // The harness is configured anew with a URL holding a space and a line break. The 1001-5 entry
  // is still needed, because the application is looked up before the URL is checked.
  ASSERT_TRUE(
      h.Configure("kuaishoumul:\n  user_info_url: \"https://h/a b\\n\"\n"
                  "  apps: {1001-5: {appid: a}}\n"));
  got = h.Verify("kuaishoumul", late);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Msg.find("\"ES_KUAISHOUMUL_NEWREQ\""), std::string::npos)
      << got.error().Msg;
}

}  // namespace
}  // namespace thirdparty::kuaishoumul
