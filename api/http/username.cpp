/*
 * Serves the username login over HTTP and enters the HTTP login routes in the route table.
 * LoginByUsername owns the Frame and hands it to Login, which decodes the request, picks one of
 * two upstream exchanges by UserfromId, and either writes the success body or leaves the failure
 * in the frame. The wrapper writes the failure body from the frame when no answer was made, then
 * closes the frame last.
 */
#include <utility>

#include "api/http/frame.h"
#include "api/http/http.h"
#include "api/http/records.h"
#include "api/username/exchange.h"
#include "api/username/username.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"

namespace api::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFailed = "http username login failed";
constexpr std::string_view kFailedV4 = "http username login V4 failed";

// With no brand configured the log shows 0 instead of dereferencing a null pointer.
std::uint16_t BrandClient() {
  const auto* b = configs::GetBrand();
  return b ? b->Client : 0;
}

void LogClientType(const Frame& f, const ReqLoginByUsername& req, std::uint16_t routeType) {
  logging::Info("http username client ClientType v4",
                {{"rid", f.Rid()},
                 {"nc.ClientType", req.ClientType},
                 {"configs.GetBrand().Client", BrandClient()},
                 {"rlboMsg.ClientType", routeType}});
}

// Up to the exchange's outcome; writes the success reply itself.
asio::awaitable<void> Login(Frame& f, const server::HTTPRequest& r, server::HTTPResponse& w,
                            bool& answered) {
  ReqLoginByUsername req;
  // On false, `answered` is still false, so LoginByUsername builds the failure body from what the
  // frame holds.
  if (!f.Begin(r, req.Fields(), req, req.LoginDomain, kFailed, /*nullFails=*/true)) co_return;
  logging::Info("http username login request", {{"rid", f.Rid()},
                                                {"guid", f.Guid()},
                                                {"username", req.Username},
                                                {"appID", req.AppID},
                                                {"channelID", req.ChannelID},
                                                {"clientType", req.ClientType},
                                                {"deviceCode", req.DeviceCode},
                                                {"appType", req.AppType},
                                                {"UserfromId", req.UserfromId}});
  username::LoginOutcome out;
  std::string_view failText = kFailed;
  // A non-zero UserfromId takes the V4 exchange, and only once the id is found under kV4Channel. 0
  // takes the plain exchange and skips that lookup.
  if (req.UserfromId != 0) {
    if (!configs::IsUserfromId(username::kV4Channel, req.UserfromId)) {
      logging::Error(kFailed, {{"code", consts::M(consts::RcErrorName)},
                               {"UserFrom", username::kV4Channel},
                               {"UserfromId not find", req.UserfromId}});
      f.Fail(consts::RcErrorName, 0, runtime::Error("userfromid not allowed"));
      co_return;
    }
    auto route = NewMsgRouteLoginByUsernameV4(*f.nc, req);
    // Must come before the exchange call, which moves `route` away.
    LogClientType(f, req, route.ClientType);
    out = co_await username::DoLoginByUsernameV4(f.nc, std::move(route));
    failText = kFailedV4;
  } else {
    auto route = NewMsgRouteLoginByUsername(*f.nc, req);
    LogClientType(f, req, route.ClientType);
    out = co_await username::DoLoginByUsername(f.nc, std::move(route));
  }
  FaultPoint("loginbyusername");
  // No error but no reply either is also a failure and gets its own error text, so `*out.reply`
  // below is reached only with a value.
  if (out.err || !out.reply) {
    runtime::Error e = out.err ? *out.err : runtime::Error("no login reply");
    logging::Error(failText, {{"rid", f.Rid()}, {"guid", f.Guid()}, {"err", e.message()}});
    f.Fail(out.result, out.userID, std::move(e));
    co_return;
  }
  w.body = RspLoginByUsername(*out.reply);
  // Set after the body is built: if building it throws, the flag stays false and the caller still
  // writes a failure body.
  answered = true;
}

}  // namespace

asio::awaitable<void> LoginByUsername(const server::HTTPRequest& r, server::HTTPResponse& w) {
  Frame f(consts::RcUnknown);
  bool answered = false;
  try {
    co_await Login(f, r, w, answered);
  } catch (...) {
    // An exception from Login stops here, so the request still gets a body and the frame is still
    // closed.
    f.Fault();
  }
  if (!answered) w.body = RspLoginByUsernameFailed(f.result, f.userID);
  f.Close("loginbyusername");
}

asio::awaitable<void> LoginByUsernameTest(const server::HTTPRequest&, server::HTTPResponse& w) {
  w.body = "ok";
  co_return;
}

asio::awaitable<void> LoginByOtherTest(const server::HTTPRequest&, server::HTTPResponse& w) {
  w.body = "ok";
  co_return;
}

void RegisterRoutes(server::RouteTable& routes) {
  routes.Handle("/loginbyusername", LoginByUsername);
  routes.Handle("/logintest", LoginByUsernameTest);
  routes.Handle("/loginbyguest", LoginByGuest);
  routes.Handle("/allocrole", AllocRole);
  routes.Handle("/loginbyother", LoginByOther);
  routes.Handle("/othertest", LoginByOtherTest);
}

// Fills the process-wide table; RegisterRoutes takes the table as a parameter so that another one
// can be filled the same way.
void Register() { RegisterRoutes(server::Routes()); }

}  // namespace api::http
