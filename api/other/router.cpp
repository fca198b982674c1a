/*
 * Turns a URL-style request into a Lua text answer. LoginByOther decodes the frame, joins its
 * parameters with details of the connection and calls RouteHandler, which tries the host for an
 * outside channel before it looks at the path segments. The routes hand back an Answer: its text
 * goes to the client, its err only to the log. LoginByOther alone sends the reply, after all
 * routing is over, so a failure or an exception on the way still ends in one.
 */
#include "api/other/router.h"

#include <zlib.h>

#include <chrono>
#include <exception>

#include "api/other/lua.h"
#include "api/other/records.h"
#include "api/other/sms.h"
#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/guard.h"
#include "utils/trim.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

// Lower-cases ASCII letters and trims the ends, so " WeChat " and "wechat" pick the same channel.
// A blank type gives an empty key, which still counts as a key for RouteHandler and leads to the
// channel login, not to the sub-routes.
std::string TypeKey(const thirdparty::Params& params) {
  std::string t = params.Get("type");
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(utils::TrimSet(t, utils::kAsciiSpace));
}

// The search covers the whole url text, so "h5login" counts wherever it stands.
std::string WechatKey(std::string_view url) {
  return std::string(url.find("h5login") != std::string_view::npos ? "wechath5" : "wechat");
}

// A host listed with false counts as not listed, so an entry can be switched off without being
// removed.
bool Holds(const std::map<std::string, bool>& m, const std::string& host) {
  auto it = m.find(host);
  return it != m.end() && it->second;
}

// Log form of the segments: "a" and "b" give "[a b]", an empty list gives "[]".
std::string Segments(const std::vector<std::string>& segs) {
  std::string out = "[";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += ' ';
    out += segs[i];
  }
  return out + "]";
}

}  // namespace

thirdparty::NodeInfo NodeInfoOf(const server::NodeContext& nc) {
  thirdparty::NodeInfo n;
  n.GUID = nc.GUID;
  n.Version = nc.Version;
  n.AppID = nc.AppID;
  n.ChannelID = nc.ChannelID;
  n.ClientType = nc.ClientType;
  n.Host = nc.Host;
  n.DeviceCode = nc.DeviceCodeText();
  n.IP = nc.IP;
  n.IsWebsocket = nc.IsWebsocket;
  return n;
}

std::optional<std::string> ChannelKey(std::string_view url, const thirdparty::Params& params) {
  // Segment 0 is the host; the sub-route names are looked for only after it.
  const std::string host = params.URIParams.empty() ? std::string() : params.URIParams.front();
  const auto& opt = configs::Get();
  if (opt.EnableUserfrom) {
    // The first map that holds the host wins, so a host in both WechatLogin and ThirdLogin is a
    // WeChat login. A host in none of the three falls through to the checksum table below.
    if (Holds(opt.Userfrom.WechatLogin, host)) return WechatKey(url);
    if (Holds(opt.Userfrom.ThirdLogin, host)) return TypeKey(params);
    if (Holds(opt.Userfrom.WechatReviewLogin, host)) return std::string("wechat");
  }
  // The table is looked up by the CRC-32 of the exact host bytes, so a host in another letter case
  // gives another number.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(host.data()), static_cast<uInt>(host.size())));
  const auto group = configs::GetUrlHostGroup(crc);
  if (!group) return std::nullopt;
  switch (*group) {
    case configs::UrlHostGroup::ThirdLogin:
      return TypeKey(params);
    case configs::UrlHostGroup::WechatLogin:
      return WechatKey(url);
    case configs::UrlHostGroup::WechatReviewLogin:
      return std::string("wechat");
  }
  return std::nullopt;
}

asio::awaitable<Answer> RouteHandler(server::NodeContextPtr nc, std::string url,
                                     thirdparty::Params& params) {
  // The slot lives in the coroutine frame, so it stays taken across each co_await below until the
  // request has its answer.
  rate::Slot slot(rate::Limit("core"));
  if (!slot) co_return Answer{std::string(kLuaBusy), runtime::Error("concurrent limited core")};

  // The host decides before the path: "register" on a channel host is still a channel login.
  if (auto key = ChannelKey(url, params)) {
    VerifyFn verify = tpVerify;
    co_return co_await doThirdpartyLogin(std::move(nc), std::move(*key), params, verify);
  }
  const auto& seg = params.URIParams;
  // Both {host, "register"} and {host, "api", "register"} match. The comparison is exact and
  // case-sensitive.
  auto is = [&](std::string_view name) {
    return (seg.size() > 1 && seg[1] == name) || (seg.size() > 2 && seg[2] == name);
  };
  if (is("register")) {
    Answer a = co_await Register(std::move(nc), params);
    // Only the logged error gets the prefix; the client's text is left as the sub-route made it.
    if (a.err) a.err = runtime::Error("register: " + a.err->message());
    co_return a;
  }
  if (is("captcha")) {
    std::string phone = params.Get("phone");
    Answer a = co_await Captcha(std::move(nc), std::move(phone));
    if (a.err) a.err = runtime::Error("captcha: " + a.err->message());
    co_return a;
  }
  co_return Answer{std::string(kLuaFailed), runtime::Error("unknown uri")};
}

asio::awaitable<void> LoginByOther(gprotocol::SocketPtr so, gprotocol::Message msg) {
  const auto start = std::chrono::steady_clock::now();
  const gprotocol::UUID guid = so->GetGuid();
  // If the try block throws, this failure text is what the client gets, as out is replaced only
  // once routing has returned.
  Answer out{std::string(kLuaFailed), std::nullopt};
  std::uint64_t key = 0;
  std::string udid;
  try {
    WebRequest req = DecodeWebRequest(msg.GetBody());
    // Taken before the error check, so the reply to a request that fails its checks still carries
    // the key that was decoded.
    key = req.Key;
    auto nc = so->GetContextAs<server::NodeContext>();
    // A decoding error takes precedence over a missing context.
    if (!req.err && !nc) req.err = runtime::Error("node context is empty");
    if (req.err) {
      out.err = std::move(req.err);
      logging::Error("other login failed",
                     {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", out.err->message()}});
    } else {
      thirdparty::Params params;
      params.NodeContext = NodeInfoOf(*nc);
      params.URIParams = std::move(req.URIParams);
      params.RawParams = std::move(req.RawParams);
      udid = params.Get("udid");
      logging::Info("other login request", {{"rid", guid.Int()},
                                            {"guid", guid.String()},
                                            {"ClientType", nc->ClientType},
                                            {"uri", req.URL},
                                            {"params", MaskedParams(params.RawParams)},
                                            {"key", key},
                                            {"url", req.URL},
                                            {"URIParams", Segments(params.URIParams)}});
      // params is passed by reference and must outlive the wait; it does, because it belongs to
      // this suspended frame.
      Answer routed = co_await RouteHandler(nc, req.URL, params);
      out = std::move(routed);
    }
  } catch (...) {
    logging::Error("panic", {{"err", runtime::FaultText(std::current_exception())},
                             {"stack", runtime::StackTrace()}});
  }

  // The steady clock keeps the cost right when the wall clock is set during the request.
  const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  prom::ObserveRequestDurationHistogram("loginbyother", cost);
  if (out.err) {
    logging::Error("other login failed", {{"rid", guid.Int()},
                                          {"guid", guid.String()},
                                          {"err", out.err->message()},
                                          {"devicecode", udid},
                                          {"cost", cost}});
  }
  logging::Info("other login response",
                {{"rid", guid.Int()}, {"guid", guid.String()}, {"result", MaskedReply(out.text)},
                 {"cost", cost}});
  // Built outside the try block, so the error, exception and success paths all arrive here.
  auto reply = gprotocol::NewMessage(consts::MsgIDLoginWebReply);
  reply.SetBody(EncodeWebReply(key, out.text));
  if (auto st = so->Send(std::move(reply)); !st) {
    logging::Error("other login response failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", st.error().message()}});
  }
}

}  // namespace api::other
