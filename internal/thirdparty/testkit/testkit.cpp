/*
 * Runs channel logins against an HTTPS fake and compares the outcomes with table rows. An
 * AdapterHarness registers the adapters and changes process-wide settings; Configure then loads
 * YAML that points at the fake, and Verify looks the adapter up by key and waits for its
 * coroutine. RunRows and RunSecretSweep build on Verify, the first checking results and requests,
 * the second searching logs, results and errors for secrets. Because the CA file, log level and
 * call deadline are shared by the process, harnesses must not overlap in time.
 */
#include "internal/thirdparty/testkit/testkit.h"

#include <gtest/gtest.h>

#include "configs/thirdparty.h"
#include "internal/env/redis/await.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/thirdparty/register.h"
#include "tests/support/test_ca.h"
#include "utils/codec.h"

namespace thirdparty::testkit {
namespace {

// Also the base of the sweep's late reply, which comes 200 ms after this, at 500 ms.
constexpr auto kTestDeadline = std::chrono::milliseconds(300);

// Resumes after the inserted text, so a `to` that contains `from` is not expanded again. `from`
// must not be empty: an empty one matches at each position and the loop would not end.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

template <class T>
void ExpectField(const std::string& name, const char* field, const std::optional<T>& want,
                 const T& got) {
  if (want) EXPECT_EQ(got, *want) << name << ": " << field;
}

}  // namespace

// The old level and CA file are read in the initialiser list, before the body overwrites them, so
// that the destructor can put them back.
AdapterHarness::AdapterHarness()
    : fake_(std::make_unique<testsupport::HttpFake>(testsupport::HttpFakeOptions{.tls = true})),
      level_(logging::GetLevel()),
      caFile_(httpclient::TLSCAFile()) {
  RegisterAll();
  httpclient::SetTLSCAFile(testsupport::TestCA::Shared().caFile());
  SetCallTimeoutForTest(kTestDeadline);
  (void)logging::SetLevel("debug");
}

// The body runs before the members are destroyed, so the fake still exists while the shared state
// is being reset.
AdapterHarness::~AdapterHarness() {
  SetCallTimeoutForTest(std::chrono::steady_clock::duration::zero());
  httpclient::SetTLSCAFile(caFile_);
  (void)logging::SetLevel(logging::LevelName(level_));
  ResetForTest();
  configs::ResetThirdPartyForTest();
}

runtime::Status AdapterHarness::Configure(std::string_view yaml) {
  return configs::InitThirdPartyText(Replace(std::string(yaml), "{fake}", fake_->BaseUrl()),
                                     "thirdparty.yaml");
}

Params AdapterHarness::MakeParams(const Request& r) const {
  Params p;
  p.NodeContext.AppID = r.appID;
  p.NodeContext.ChannelID = r.channelID;
  p.NodeContext.Host = "login.example.test";
  p.NodeContext.IP = 0x7f000001;
  p.URIParams = SplitURI(r.uri);
  p.RawParams = utils::ParseQuery(r.query).values;
  return p;
}

VerifyResult AdapterHarness::Verify(std::string_view key, const Request& r) {
  auto w = Get(key);
  if (!w) return Failed(std::string(key) + " isn't support");
  Params p = MakeParams(r);
  // The adapter takes p by reference, so p has to outlive the coroutine; Await returns only with
  // its result.
  return env::redis::Await(w->Verify(p));
}

void ExpectOutcome(const std::string& name, const VerifyResult& got, const Want& want) {
  // ASSERT leaves only this function, so the caller carries on with its own checks; here it keeps
  // error() from being read on a success.
  if (want.Refused()) {
    ASSERT_FALSE(got.has_value()) << name << ": accepted as " << got->UserName;
    const std::string err = got.error().err.message();
    if (want.Err) EXPECT_EQ(err, *want.Err) << name;
    if (want.ErrHas) EXPECT_NE(err.find(*want.ErrHas), std::string::npos) << name << ": " << err;
    if (want.Msg) EXPECT_EQ(got.error().Msg, *want.Msg) << name;
    return;
  }
  ASSERT_TRUE(got.has_value()) << name << ": " << got.error().err.message();
  ExpectField(name, "UserName", want.UserName, got->UserName);
  ExpectField(name, "OpenID", want.OpenID, got->OpenID);
  ExpectField(name, "UnionID", want.UnionID, got->UnionID);
  ExpectField(name, "Sex", want.Sex, got->Sex);
  ExpectField(name, "AvatarURL", want.AvatarURL, got->AvatarURL);
  ExpectField(name, "NickName", want.NickName, got->NickName);
  ExpectField(name, "UserFrom", want.UserFrom, got->UserFrom);
  ExpectField(name, "Custom", want.Custom, got->Custom);
  ExpectField(name, "AfterLogin", want.AfterLogin, static_cast<bool>(got->AfterLogin));
}

std::string PathOfLogin(AdapterHarness& h, std::string_view key, std::string_view query,
                        VerifyResult& got) {
  // Drops the requests of earlier logins, which would push the count past one and turn the answer
  // into "".
  h.Fake().ClearRequests();
  got = h.Verify(key, query);
  const auto seen = h.Fake().Requests();
  return seen.size() == 1 ? seen[0].path : "";
}

void RunRows(AdapterHarness& h, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& fake = h.Fake();
    // Without this, a row that sets no reply could be answered by the route of the row before it.
    fake.ClearRoutes();
    if (row.reply) fake.Route(row.route.method, row.route.path, *row.reply);
    fake.ClearRequests();
    auto got = h.Verify(row.key, Request{.query = row.query,
                                         .appID = row.appID,
                                         .channelID = row.channelID});
    ExpectOutcome(row.name, got, row.want);
    if (got && row.check) row.check(*got);
    const auto seen = fake.Requests();
    // front() is reached only when the check fails, and then the list is not empty.
    if (row.noCall) EXPECT_TRUE(seen.empty()) << row.name << ": " << seen.front().target;
    if (row.call) {
      // ASSERT because front() needs an element; a wrong count ends the run, later rows included.
      ASSERT_EQ(seen.size(), 1u) << row.name;
      const auto& req = seen.front();
      if (row.call->method) EXPECT_EQ(req.method, *row.call->method) << row.name;
      if (row.call->target) EXPECT_EQ(req.target, *row.call->target) << row.name;
      if (row.call->body) EXPECT_EQ(req.body, *row.call->body) << row.name;
      for (const auto& [k, v] : row.call->headers) {
        EXPECT_EQ(req.Header(k), v) << row.name << ": header " << k;
      }
    }
  }
}

void RunSecretSweep(const std::vector<SweepRow>& rows) {
  // Each % becomes 1 or 0, so one body states failure or success under several field names at
  // once.
  const std::string codes =
      R"("code":%,"error":%,"errcode":%,"err_no":%,"ret":%,"result":%,"rtnCode":%,"status":%)";
  // Credentials the channel hands back are swept as well as the configured ones.
  const std::vector<std::string> replied = {"sweep-session-key", "sweep-access-token"};
  const std::string ids =
      R"("data":{"openid":"o1","openId":"o1","uid":"1","username":"u1",)"
      R"("session_key":"sweep-session-key","access_token":"sweep-access-token"},)"
      R"("openid":"o1","session_key":"sweep-session-key","access_token":"sweep-access-token")";
  const std::vector<std::pair<std::string, testsupport::HttpReply>> replies = {
      {"server error", {.status = 500, .body = "internal error"}},
      {"not JSON", {.body = "<html>bad gateway</html>"}},
      {"empty object", {.body = "{}"}},
      {"failure codes", {.body = "{" + Replace(codes, "%", "1") + "," + ids + "}"}},
      {"success codes", {.body = "{" + Replace(codes, "%", "0") + "," + ids + "}"}},
      {"past the deadline", {.body = "{}", .delay = kTestDeadline + std::chrono::milliseconds(200)}},
  };
  for (const auto& row : rows) {
    AdapterHarness h;
    std::string yaml = "userfrom:\n  " + row.key + ": 100\n" + row.key + ":\n";
    std::string section = Replace(row.section, "{fake}", h.Fake().BaseUrl());
    std::size_t start = 0;
    // Indents each line by two spaces to nest it under the key: "a: 1\nb: 2" becomes "  a: 1\n  b:
    // 2\n". A last line without a newline is taken up to the end.
    while (start < section.size()) {
      const std::size_t nl = section.find('\n', start);
      yaml += "  " + section.substr(start, nl == std::string::npos ? nl : nl - start) + "\n";
      start = nl == std::string::npos ? section.size() : nl + 1;
    }
    ASSERT_TRUE(configs::InitThirdPartyText(yaml, "thirdparty.yaml")) << row.key;
    for (const auto& [what, reply] : replies) {
      h.Fake().Route("*", "*", reply);
      for (const auto& q : row.queries) {
        // A late reply is awaited once per key: the deadline path does not depend on the query.
        if (reply.delay.count() > 0 && &q != &row.queries.front()) break;
        const std::string name = row.key + " " + what + " " + q;
        auto got = h.Verify(row.key, q);
        // The first check of a row also covers what was logged while its configuration loaded,
        // since the log is cleared only after a check.
        std::string shown = h.LogText();
        if (got) {
          shown += got->UserName + got->OpenID + got->UnionID + got->NickName + got->AvatarURL +
                   got->Custom;
        } else {
          shown += got.error().err.message() + got.error().Msg;
        }
        for (const auto* list : {&row.secrets, &replied}) {
          for (const auto& secret : *list) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << name << " shows " << secret;
          }
        }
        // Keeps a secret logged by one query from being reported again under the next.
        h.ClearLog();
      }
    }
  }
}

}  // namespace thirdparty::testkit
