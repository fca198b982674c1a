/*
 * Serves the user-name login: the envelope is opened, its login data goes through the user-name
 * exchange, and the reply is written as JSON. LoginByUsername owns the envelope and runs Login
 * inside a try block; Login reports through `answered` whether it wrote a reply. However Login
 * ends, the same closing steps follow in order: key log, failure body if there is no answer,
 * release, request log.
 */
#include "api/httpuser/httpuser.h"

#include <atomic>

#include "api/http/envelope.h"
#include "api/http/frame.h"
#include "api/http/records.h"
#include "api/username/exchange.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"

namespace api::httpuser {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailed = "v2 http username login failed";
constexpr std::string_view kRequest = "v2 http username login request";

// Shared by all requests of this route through kRoute, hence atomic.
std::atomic<std::uint64_t> SessionId{0};

const http::EnvelopeRoute kRoute{.failure = kFailed,
                                 .request = kRequest,
                                 .keyLog = kRequest,
                                 .paramsLog = kRequest,
                                 .nullFails = true,
                                 .logUri = false,
                                 .logParse = true,
                                 .counter = &SessionId};

// The login request of the envelope: client fields from the envelope (not the login
// data's own version and client type), the account from the login data.
http::ReqLoginByUsername Assemble(const http::ReqEnvelope& e) {
  http::ReqLoginByUsername req;
  // Copies only the ReqClient part of the envelope; the account fields follow one by one.
  static_cast<http::ReqClient&>(req) = e;
  req.GameShortName = e.Login.GameShortName;
  req.IsLusmaPlatform = e.Login.IsLusmaPlatform;
  req.Username = e.Login.Username;
  req.Password = e.Login.Password;
  req.MacAddress = e.Login.MacAddress;
  req.LoginDomain = e.LoginDomain;
  // The request field has 32 bits, so a wider id would keep only its low 32 bits.
  req.UserID = static_cast<std::uint32_t>(e.Login.UserID);
  return req;
}

// An early return leaves `answered` false, and the caller then builds the failure body from the
// frame's result and user id.
asio::awaitable<void> Login(http::Envelope& env, server::HTTPResponse& w, bool& answered) {
  const bool opened = co_await env.Open();
  if (!opened) co_return;
  auto route = http::NewMsgRouteLoginByUsername(*env.frame.nc, Assemble(env.request().req));
  auto out = co_await username::DoLoginByUsername(env.frame.nc, std::move(route));
  http::FaultPoint("tessim/loginbyusername");
  // An exchange that ends with neither error nor reply counts as a failure too, with an error text
  // supplied here.
  if (out.err || !out.reply) {
    runtime::Error e = out.err ? *out.err : runtime::Error("no login reply");
    logging::Error(kFailed,
                   {{"rid", env.frame.Rid()}, {"guid", env.frame.Guid()}, {"err", e.message()}});
    // Comes after the log line because the error is moved away here.
    env.frame.Fail(out.result, out.userID, std::move(e));
    co_return;
  }
  w.body = http::RspLoginByUsername(*out.reply);
  // Set only once the body is complete, so an exception while building it still leads to the
  // failure body.
  answered = true;
}

}  // namespace

asio::awaitable<void> LoginByUsername(const server::HTTPRequest& r, server::HTTPResponse& w) {
  http::Envelope env(kRoute, r, consts::RcUnknown);
  bool answered = false;
  try {
    co_await Login(env, w, answered);
  } catch (...) {
    env.Fault();
  }
  env.KeyLog();
  if (!answered) w.body = http::RspLoginByUsernameFailed(env.frame.result, env.frame.userID);
  env.Release("loginbyusername");
  env.RequestLog();
}

void RegisterRoutes(server::RouteTable& routes) {
  routes.Handle("/tessim/loginbyusername", LoginByUsername);
}

void Register() { RegisterRoutes(server::Routes()); }

}  // namespace api::httpuser
