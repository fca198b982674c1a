// Test kit of the channel adapters: a harness that runs logins through the registry as the
// caller does, and the table-driven suites every adapter family uses.
//
//   AdapterHarness h;  // RegisterAll, test CA trusted, 300 ms deadline (Call* and CallFastGet)
//   ASSERT_TRUE(h.Configure("userfrom:\n  wechath5: 142\nwechath5:\n"
//                           "  userinfo_url: {fake}/user\n"));   // {fake}: the HTTPS fake
//   RunRows(h, {
//       {.name = "accepted", .key = "wechath5", .query = "accessToken=t1",
//        .reply = testsupport::HttpReply{.body = R"({"code":0,"data":{"openid":"o1"}})"},
//        .call = Call{.target = "/user?token=t1"},
//        .want = {.UserName = "u1", .Sex = 2}},
//       {.name = "refused", .key = "wechath5", .query = "",
//        .want = {.Err = "param(access_token) is required", .Msg = ""}},
//   });
//
// A row is one request, the fake's reply to it (any method and path unless `route` says),
// what the fake must have received, and the expected Result or refusal; fields of Want that
// are not set are not compared. The secret sweep (RunSecretSweep) and the registry suite
// (internal/thirdparty/register_test.cpp) hold one row per channel key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "tests/support/http_fake.h"

namespace thirdparty::testkit {

// One request as the client sends it.
struct Request {
  std::string query;  // parsed as the caller does (ParseQuery)
  std::uint32_t appID = 0;
  std::uint32_t channelID = 0;
  std::string uri = "https://login.example.test/login/other";
};

// Expected outcome; unset fields are not compared. A Want with Err, ErrHas or Msg set
// expects a refusal, otherwise a success.
struct Want {
  std::optional<std::string> UserName;
  std::optional<std::string> OpenID;
  std::optional<std::string> UnionID;
  std::optional<int> Sex;
  std::optional<std::string> AvatarURL;
  std::optional<std::string> NickName;
  std::optional<std::uint16_t> UserFrom;
  std::optional<std::string> Custom;
  std::optional<bool> AfterLogin;  // whether a hook is set
  std::optional<std::string> Err;     // the error text exactly
  std::optional<std::string> ErrHas;  // a part of the error text
  std::optional<std::string> Msg;     // the reply text; "" for the caller's default
  bool Refused() const { return Err || ErrHas || Msg; }
};

// What the fake must have received for the row.
struct Call {
  std::optional<std::string> method;  // "POST"
  std::optional<std::string> target;  // "/user?token=a%26b"
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;  // each present with that value
};

struct Route {
  std::string method = "*";
  std::string path = "*";
};

struct Row {
  std::string name;
  std::string key;
  std::string query;
  std::uint32_t appID = 0;
  std::uint32_t channelID = 0;
  std::optional<testsupport::HttpReply> reply;  // unset: the fake answers 404
  Route route;
  std::optional<Call> call;  // unset: not checked
  bool noCall = false;       // the fake must see no request
  Want want;
  // Further checks of a success.
  std::function<void(const Result&)> check;
};

class AdapterHarness {
 public:
  AdapterHarness();
  ~AdapterHarness();
  AdapterHarness(const AdapterHarness&) = delete;
  AdapterHarness& operator=(const AdapterHarness&) = delete;

  // The HTTPS fake standing in for the channel (run-time test CA, certificates checked).
  testsupport::HttpFake& Fake() { return *fake_; }
  // A thirdparty.yaml text through InitThirdPartyText; "{fake}" stands for the fake's
  // address.
  runtime::Status Configure(std::string_view yaml);
  // The Params the caller builds for the request.
  Params MakeParams(const Request& r) const;
  VerifyResult Verify(std::string_view key, const Request& r);
  VerifyResult Verify(std::string_view key, std::string_view query) {
    return Verify(key, Request{.query = std::string(query)});
  }
  // Log lines written since the harness was made (or Clear); debug lines included.
  std::string LogText() const { return log_.Text(); }
  void ClearLog() { log_.Clear(); }

 private:
  std::unique_ptr<testsupport::HttpFake> fake_;
  logging::Capture log_;
  logging::Level level_;
  std::string caFile_;
};

// Runs the rows in order, each failure reported with the row's name.
void RunRows(AdapterHarness& h, const std::vector<Row>& rows);
// Compares one outcome with `want`, reporting under `name`.
void ExpectOutcome(const std::string& name, const VerifyResult& got, const Want& want);
// Runs one login of `key`, its outcome into `got`, and gives the path of the one request the
// fake received ("" when none or several): which endpoint a login reached.
std::string PathOfLogin(AdapterHarness& h, std::string_view key, std::string_view query,
                        VerifyResult& got);

// One channel key of the secret sweep.
struct SweepRow {
  std::string key;
  std::string section;               // YAML of the key's section; "{fake}" as in Configure
  std::vector<std::string> secrets;  // never in an error, a reply text, a Result or the log
  std::vector<std::string> queries;  // requests tried against every reply of the sweep
};
// Each row's queries against the fake answering with a server error, a non-JSON text, an
// empty object, failure codes, success codes and a reply past the deadline; the session
// key and access token of those replies are swept too.
void RunSecretSweep(const std::vector<SweepRow>& rows);

}  // namespace thirdparty::testkit
