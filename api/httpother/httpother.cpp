/*
 * Answers an outside-channel login that arrives in an SDK envelope with a Lua reply text.
 * LoginByOther builds the Envelope and runs Login, which passes its uri and params to
 * RouteHandler; that takes a limiter slot, finds the channel key and runs the shared pipeline with
 * tpVerify as the verification step. tpVerify gets the envelope's request back from the params'
 * extension value and lets Vouched check the identity. Each envelope is built on the one kRoute,
 * whose counter points at the atomic SessionId.
 */
#include "api/httpother/httpother.h"

#include <any>
#include <atomic>
#include <memory>
#include <utility>

#include "api/http/envelope.h"
#include "api/http/frame.h"
#include "api/other/lua.h"
#include "api/other/router.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"

namespace api::httpother {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailed = "v2 http other login failed";
constexpr std::string_view kRequest = "v2 http other login request";

std::atomic<std::uint64_t> SessionId{0};

const http::EnvelopeRoute kRoute{.failure = kFailed,
                                 .request = kRequest,
                                 .keyLog = "v2 http http login request",
                                 .paramsLog = "v2 http other login request222",
                                 .nullFails = false,
                                 .logUri = true,
                                 .logParse = false,
                                 .counter = &SessionId};

// Keeps the channel's refusal text apart from the internal reason, which travels as the error.
other::VerifyFailed Refused(std::string_view text, std::string err) {
  return other::VerifyFailed{std::string(text), runtime::Error(std::move(err))};
}

// The identity the envelope vouches for, or why it vouches for none.
std::expected<thirdparty::Result, std::string> Vouched(const http::Request& req) {
  const http::LoginData& login = req.req.Login;
  const auto& opened = req.OpenIDData;
  // An empty sealed openid is refused before the comparison below, where it would otherwise match
  // an empty openid in the login data.
  if (!opened || opened->OpenID.empty()) return std::unexpected("openid mismatch: no sealed openid");
  if (opened->OpenID != login.OpenID)
    return std::unexpected("openid mismatch: sealed openid is not the login data's");
  // Any setting other than the exact text "none" keeps the name check on. With openid "o1",
  // Username "bob" passes only under "none", while "o1" passes under every setting.
  if (configs::Get().TessimUsernameBinding != "none" && login.Username != opened->OpenID)
    return std::unexpected("username does not match openid");
  thirdparty::Result r;
  r.UserID = login.UserID;
  r.UserName = login.Username;
  r.OpenID = login.OpenID;
  r.UnionID = login.UnionID;
  r.Sex = static_cast<int>(login.Sex);
  r.AvatarURL = login.Avatar;
  r.NickName = login.Nickname;
  return r;
}

// Up to the router's answer, which becomes `answer`.
asio::awaitable<void> Login(http::Envelope& env, std::string& answer) {
  const bool opened = co_await env.Open();
  // `answer` keeps the failure text that LoginByOther put there, and no latency is recorded.
  if (!opened) co_return;
  std::string uri = env.uri();
  other::Answer a = co_await RouteHandler(env.frame.nc, std::move(uri), env.params());
  http::FaultPoint("tessim/loginbyother");
  // Taken before the error is looked at, so a failed login replies with the text the router chose
  // for it.
  answer = std::move(a.text);
  const std::int64_t cost = env.Millis();
  prom::ObserveRequestDurationHistogram("loginbyother", cost);
  if (a.err) {
    logging::Error(kFailed, {{"rid", env.frame.Rid()},
                             {"guid", env.frame.Guid()},
                             {"err", a.err->message()},
                             {"cost", cost}});
    // Moved only after the log line above has read its message.
    env.frame.err = std::move(a.err);
  } else {
    logging::Info("v2 http other login response", {{"rid", env.frame.Rid()},
                                                   {"guid", env.frame.Guid()},
                                                   {"result", other::MaskedReply(answer)},
                                                   {"cost", cost}});
  }
}

}  // namespace

// `params` is a reference held across the coroutine, so its owner, here the envelope in
// LoginByOther, must outlive the call.
asio::awaitable<other::VerifyOutcome> tpVerify(server::NodeContextPtr nc, std::string key,
                                               thirdparty::Params& params) {
  const std::string_view failText = other::VerifyRefusalText(key);
  const bool secondLogin = other::IsWechatSecondLogin(key, params);
  // The pointer form of any_cast gives null for another type instead of throwing. The shared
  // pointer inside can be empty as well, so both are tested before use.
  const auto* req = std::any_cast<std::shared_ptr<http::Request>>(&params.GetExt());
  if (!req || !*req) co_return std::unexpected(Refused(failText, "no envelope"));
  auto vouched = Vouched(**req);
  if (!vouched) co_return std::unexpected(Refused(failText, std::move(vouched.error())));

  auto res = std::make_shared<thirdparty::Result>(std::move(*vouched));
  auto userID = other::SettleVerified(*nc, key, params, *res, failText, secondLogin);
  if (!userID) co_return std::unexpected(std::move(userID.error()));
  other::Verified out;
  out.result = res;
  // Owns its node context, user id and share of the result, so it can run after this coroutine has
  // finished.
  out.login = [nc, id = *userID, res]() { return other::NewLoginByOther(*nc, id, *res); };
  co_return out;
}

asio::awaitable<other::Answer> RouteHandler(server::NodeContextPtr nc, std::string uri,
                                            thirdparty::Params& params) {
  // The slot is a local, so it lives until the coroutine returns and spans the whole pipeline, not
  // just the key lookup.
  rate::Slot slot(rate::Limit("core"));
  if (!slot) {
    co_return other::Answer{std::string(other::kLuaBusy),
                            runtime::Error("concurrent limited core")};
  }
  auto key = other::ChannelKey(uri, params);
  if (!key) co_return other::Answer{std::string(other::kLuaFailed), runtime::Error("unknown uri")};
  // A named local stays alive in this frame until the awaited pipeline is done.
  other::VerifyFn verify = tpVerify;
  co_return co_await other::doThirdpartyLogin(std::move(nc), std::move(*key), params, verify);
}

asio::awaitable<void> LoginByOther(const server::HTTPRequest& r, server::HTTPResponse& w) {
  http::Envelope env(kRoute, r, consts::RcUnknown);
  // Starts as the failure text, so an early return from Login still leaves a valid reply.
  std::string answer(other::kLuaFailed);
  try {
    co_await Login(env, answer);
  } catch (...) {
    env.Fault();
    // Login may already have stored the router's text when it threw; putting the failure text back
    // keeps a success reply from going out after a fault.
    answer = std::string(other::kLuaFailed);
  }
  env.KeyLog();
  env.Release("");  // the latency is the router's, recorded above
  w.body = std::move(answer);
  env.RequestLog();
}

void RegisterRoutes(server::RouteTable& routes) {
  routes.Handle("/tessim/loginbyother", LoginByOther);
}

void Register() { RegisterRoutes(server::Routes()); }

}  // namespace api::httpother
