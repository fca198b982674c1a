/*
 * Serves the URL-style login: the body's address and query become the router's parameters, and the
 * router's text becomes the reply body. Other runs inside the try block of LoginByOther and hands
 * its answer over through text; as long as that is empty, the fixed failure text is sent. Latency
 * is recorded once the router has answered, so requests that stop earlier leave none.
 */
#include <optional>
#include <utility>

#include "api/http/frame.h"
#include "api/http/http.h"
#include "api/http/records.h"
#include "api/other/lua.h"
#include "api/other/records.h"
#include "api/other/router.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "utils/codec.h"

namespace api::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOtherFailed = "http other login failed";

// Up to the router's answer, which becomes `text`.
asio::awaitable<void> Other(Frame& f, const server::HTTPRequest& r,
                            std::optional<std::string>& text) {
  ReqLoginByOther req;
  // LoginDomain is still empty here; it goes in by reference, and Begin fills it from the body
  // before using it as the context's host.
  if (!f.Begin(r, req.Fields(), req, req.LoginDomain, kOtherFailed)) co_return;
  thirdparty::Params params;
  auto address = parseParams(*f.nc, req, params);
  if (!address) co_return;  // the preset answers, unlogged: the error quotes the query
  logging::Info("http other login request", {{"rid", f.Rid()},
                                             {"guid", f.Guid()},
                                             {"appID", req.AppID},
                                             {"channelID", req.ChannelID},
                                             {"version", req.Version},
                                             {"clientType", req.ClientType},
                                             {"deviceCode", req.DeviceCode},
                                             {"uri", *address},
                                             {"ip", f.nc->IP},
                                             {"params", other::MaskedParams(params.RawParams)}});
  std::string url = *address;
  other::Answer a = co_await other::RouteHandler(f.nc, std::move(url), params);
  FaultPoint("loginbyother");
  // Taken before the error is looked at: a.err changes only what is logged, and the client gets
  // the router's text either way.
  text = std::move(a.text);
  const std::int64_t cost = f.Millis();
  prom::ObserveRequestDurationHistogram("loginbyother", cost);
  if (a.err) {
    logging::Error(kOtherFailed, {{"rid", f.Rid()},
                                  {"guid", f.Guid()},
                                  {"err", a.err->message()},
                                  {"cost", cost}});
  } else {
    // Reads *text because a.text has already been moved from.
    logging::Info("http other login response", {{"rid", f.Rid()},
                                                {"guid", f.Guid()},
                                                {"result", other::MaskedReply(*text)},
                                                {"cost", cost}});
  }
}

}  // namespace

runtime::Result<std::string> parseParams(const server::NodeContext& nc, const ReqLoginByOther& req,
                                         thirdparty::Params& params) {
  std::string_view address = req.Uri;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) {
      address.remove_prefix(scheme.size());
      // Only the outermost scheme goes: without the break, an https scheme followed by an http one
      // would lose both.
      break;
    }
  }
  utils::ParsedQuery query = utils::ParseQuery(req.Value);
  // Returns before params is touched, so a failed call leaves the caller's values as they were.
  if (query.error) return runtime::Fail("bad params(" + req.Value + ")");
  params.NodeContext = other::NodeInfoOf(nc);
  params.URIParams = thirdparty::SplitURI(req.Uri);  // cuts the same one scheme
  params.RawParams = std::move(query.values);
  return std::string(address);
}

asio::awaitable<void> LoginByOther(const server::HTTPRequest& r, server::HTTPResponse& w) {
  Frame f(consts::RcUnknown);
  std::optional<std::string> text;
  try {
    co_await Other(f, r, text);
  } catch (...) {
    // text is kept, unlike the optionals of the guest routes: if a throw follows the router's
    // answer, that answer is still sent.
    f.Fault();
  }
  f.Close("");  // the latency is the router's, recorded above
  w.body = text ? std::move(*text) : std::string(other::kLuaFailed);
}

}  // namespace api::http
