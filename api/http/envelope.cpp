/*
 * Opens a JSON login envelope in steps and writes the log lines that go with it. The body is
 * parsed twice: into a generic map, used for masked logging and handed to the adapters, and into
 * typed fields, from which the context, the Params and the key lookup are made. The sealed OpenID
 * data is decrypted last, under the key that was found. Members are filled as the steps succeed,
 * and KeyLog and RequestLog read them to tell how far the request got, so both can run after a
 * failure at any step. The first error stays in frame.err.
 */
#include "api/http/envelope.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <span>

#include "api/other/records.h"
#include "api/other/router.h"
#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/server/listeners.h"
#include "internal/server/node_context.h"
#include "utils/codec.h"

namespace api::http {

namespace asio = boost::asio;

namespace {

// Nesting kept in the logged map; deeper values are left out (they are never read).
constexpr int kMapDepth = 16;
constexpr std::int64_t kAheadMillis = 60'000;
// A named string lets RequestLog bind one reference to either this or the masked body without a
// copy.
const std::string kNone;

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// would otherwise read past a shorter b.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A sealed or credential id as it may be shown: its first and last 4 characters.
std::string Masked(std::string_view s) {
  if (s.empty()) return {};
  // With 8 characters or fewer the two ends would show the whole text, so none of it is kept.
  if (s.size() <= 8) return "***";
  return std::string(s.substr(0, 4)) + "***" + std::string(s.substr(s.size() - 4));
}

// Edits the value in place. The recursion goes as deep as the nesting, which DecodeMap limits for
// request bodies.
void Redact(nlohmann::json& v) {
  if (v.is_array()) {
    for (auto& e : v) Redact(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    auto& val = it.value();
    // Replaced whatever its JSON type, so a password sent as a number or an object is masked too.
    if (SameKey(k, "password")) {
      val = "***";
    } else if (SameKey(k, "openiddata") || SameKey(k, "login_openid") || SameKey(k, "tokenid")) {
      if (val.is_string()) val = Masked(val.get_ref<const std::string&>());
    } else if (SameKey(k, "value")) {
      // This is a query string, so it is masked by parameter: "type=wx" stays readable while the
      // code and password beside it do not.
      if (val.is_string()) val = other::MaskedQuery(val.get_ref<const std::string&>());
    } else {
      Redact(val);
    }
  }
}

// The body as a generic map (or null); none for anything else.
std::shared_ptr<nlohmann::json> DecodeMap(std::string_view body) {
  nlohmann::json::parser_callback_t keepShallow = [](int depth, nlohmann::json::parse_event_t ev,
                                                     nlohmann::json&) {
    return depth <= kMapDepth || ev == nlohmann::json::parse_event_t::key;
  };
  auto v = std::make_shared<nlohmann::json>(
      nlohmann::json::parse(body, keepShallow, /*allow_exceptions=*/false));
  // With exceptions off, malformed JSON comes back as a discarded value. The literal null passes
  // here, and the route decides later whether to accept it.
  if (v->is_discarded() || !(v->is_object() || v->is_null())) return nullptr;
  return v;
}

// The replace handler swaps invalid UTF-8 for a substitute character; the default one would throw,
// and a log line must not end a request.
std::string Dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OpenIDText(const std::optional<dizazovi::OpenIDData>& d) {
  if (!d) return "none";
  return fmt::format("{{TraceID:{} AppID:{} ChannelID:{} Method:{} OpenID:{} Ext:{} TokenID:{} "
                     "Timestamp:{}}}",
                     d->TraceID, d->AppID, d->ChannelID, d->Method, Masked(d->OpenID), d->Ext,
                     Masked(d->TokenID), d->Timestamp);
}

// One scheme at most, unlike the URL-style router, which takes "https://" then "http://".
std::string_view CutScheme(std::string_view uri) {
  if (uri.starts_with("https://")) return uri.substr(8);
  if (uri.starts_with("http://")) return uri.substr(7);
  return uri;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The entries point into this object, so the list may be used only while the object exists and
// stays where it is.
utils::Fields LoginData::Fields() {
  return {{"userid", &UserID},         {"version", &Version},
          {"clienttype", &ClientType}, {"userfrom", &UserFrom},
          {"username", &Username},     {"nickname", &Nickname},
          {"password", &Password},     {"devicecode", &DeviceCode},
          {"unionid", &UnionID},       {"openid", &OpenID},
          {"sex", &Sex},               {"avatar", &Avatar},
          {"avatarhd", &AvatarHD},     {"min_from", &MinFrom},
          {"city", &City},             {"gameshortname", &GameShortName},
          {"islusmaplatform", &IsLusmaPlatform}, {"macaddress", &MacAddress},
          {"login_openid", &LoginOpenID}};
}

// The base class puts in its fields first; the login data hangs under its own key as a nested
// record.
utils::Fields ReqEnvelope::Fields() {
  utils::Fields f;
  AddFields(f);
  f.insert(f.end(), {{"key", &Key},
                     {"uri", &Uri},
                     {"value", &Value},
                     {"logindomain", &LoginDomain},
                     {"openiddata", &OpenIDData},
                     {"logindata", Login.Fields()}});
  return f;
}

// With 1767225600 seconds the joined number fits up to n = 1844674407; from 1844674408 on it
// exceeds 64 bits and n is returned alone.
std::uint64_t SessionID(std::uint64_t n, std::int64_t unixSeconds) {
  const std::string text = std::to_string(n) + std::to_string(unixSeconds);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Overflow sets ec. A negative time leaves a minus sign in the middle, where parsing stops
  // early; that gives n as well.
  if (ec != std::errc() || end != text.data() + text.size()) return n;
  return id;
}

asio::awaitable<runtime::Result<std::string>> AppKey(std::uint32_t appID,
                                                     std::uint32_t channelID) {
  auto info = co_await thirdparty::LoadAppInfo(fmt::format("app.{}_{}", appID, channelID), appID,
                                               channelID);
  // A failed lookup and an empty result share this text; the next one means that the record exists
  // but has no key.
  if (!info || !*info) co_return std::unexpected(runtime::Error("appInfo.AppKey111 nil"));
  if ((*info)->AppKey.empty()) co_return std::unexpected(runtime::Error("appInfo.AppKey222 nil"));
  co_return (*info)->AppKey;
}

runtime::Result<ParsedParams> parseParams(const server::NodeContext& nc, const ReqEnvelope& req,
                                          std::shared_ptr<nlohmann::json> body) {
  ParsedParams out;
  out.uri = std::string(CutScheme(req.Uri));
  out.params.NodeContext = other::NodeInfoOf(nc);
  out.params.URIParams = other::SplitSegments(out.uri);
  auto parsed = utils::ParseQuery(req.Value);
  if (parsed.error)
    return std::unexpected(runtime::Error("bad params(" + other::MaskedQuery(req.Value) + ")"));
  out.params.RawParams = std::move(parsed.values);
  // Only the server writes these; a client's own would pass for a verified step.
  for (std::string_view k : thirdparty::kReservedParams) out.params.Del(k);
  // The map is shared with the caller, not copied.
  out.params.RawParamsMap = std::move(body);
  return out;
}

// Masks a copy, because the map passed in goes on to the adapters with its real values.
std::string RedactedBody(const nlohmann::json& body) {
  nlohmann::json copy = body;
  Redact(copy);
  return Dump(copy);
}

// Both references are kept, so the route and the HTTP request must outlive this object.
Envelope::Envelope(const EnvelopeRoute& route, const server::HTTPRequest& r, std::uint8_t preset)
    : frame(preset), route_(route), r_(r) {
  // fetch_add returns the value before the increment, hence the + 1; being atomic, it gives
  // concurrent requests different counts.
  const std::uint64_t n = route_.counter->fetch_add(1) + 1;
  id_ = SessionID(n, static_cast<std::int64_t>(std::time(nullptr)));
}

// Returns false so that a step can fail and leave Open in one statement. An empty text records the
// error without logging it here.
bool Envelope::Fail(runtime::Error e, std::string_view text) {
  if (!text.empty()) logging::Error(text, {{"err", e.message()}});
  frame.err = std::move(e);
  return false;
}

// Stops at the first failing step and leaves in place what was built before it. The key lookup is
// the one point where it suspends; the context, the Params and the request are set by then.
asio::awaitable<bool> Envelope::Open() {
  // The body is never logged as sent: it carries the password and the sealed data.
  map_ = DecodeMap(r_.body);
  if (!map_) co_return Fail(runtime::Error("json: body is no object"), route_.failure);
  redacted_ = RedactedBody(*map_);  // also the request log's, written once
  logging::Info(route_.request, {{"req_map", redacted_}});

  if (route_.nullFails && map_->is_null())
    co_return Fail(runtime::Error("json: null body"), route_.failure);
  auto request = std::make_shared<Request>();
  ReqEnvelope& req = request->req;
  if (auto st = utils::DecodeRecord(std::string_view(r_.body), req.Fields()); !st)
    co_return Fail(st.error(), route_.failure);
  // From here on RequestLog shows the masked body; after an earlier failure it shows an empty
  // text.
  decoded_ = true;

  auto g = gprotocol::GenerateUUID();
  if (!g) co_return Fail(g.error(), route_.failure);
  frame.guid = *g;
  const auto& dc = req.DeviceCode;
  frame.nc = server::NewNodeContext(
      *frame.guid, req.Version, req.AppID, req.ChannelID, req.ClientType, req.LoginDomain,
      std::span(reinterpret_cast<const std::uint8_t*>(dc.data()), dc.size()), req.IsMiniGame(),
      ClientIP(r_));

  if (route_.logParse) logging::Info("username login request", {{"req.Value", other::MaskedQuery(req.Value)}});
  auto parsed = parseParams(*frame.nc, req, map_);
  if (!parsed) co_return Fail(parsed.error(), "");
  if (route_.logParse)
    logging::Info("username login request", {{"rawParams", other::MaskedParams(parsed->params.RawParams)}});
  parsed_ = std::move(*parsed);

  request->SessionId = id_;
  // Set only once the Params exist, so after a bad query RequestLog prints the body but "none" for
  // the session and the OpenID data. Both pointers refer to one object, so later writes through
  // req are seen by the log steps.
  request_ = request;
  parsed_->params.SetExt(request);

  if (req.OpenIDData.empty()) {
    // Written back into the request, so that decryption and KeyLog both work on the text actually
    // chosen.
    req.OpenIDData = req.Login.LoginOpenID;
    logging::Info(route_.request, {{"OpenIdData", Masked(req.OpenIDData)}});
  }

  auto key = co_await AppKey(req.AppID, req.ChannelID);
  if (!key) co_return Fail(key.error(), route_.failure);
  // Set before the key is used, so KeyLog also writes its line when the decryption below fails.
  keyArmed_ = true;

  const std::string app = std::to_string(req.AppID);
  const std::string channel = std::to_string(req.ChannelID);
  if (auto st = dizazovi::AddAESKey(app, channel, *key); !st)
    co_return Fail(st.error(), "v2 http dizazovi.AddAESKey");
  auto data = dizazovi::DecryptOpenIDData(app, channel, req.OpenIDData);
  if (!data) co_return Fail(data.error(), "v2 http dizazovi.DecryptOpenIDData");

  // Data sealed for another application or channel proves nothing here.
  if ((!data->AppID.empty() && data->AppID != app) ||
      (!data->ChannelID.empty() && data->ChannelID != channel))
    co_return Fail(runtime::Error("openid app mismatch"), route_.failure);
  // Optional freshness: a record older than the setting, or from more than a minute ahead.
  if (const std::uint64_t maxAge = configs::Get().TessimOpenIDMaxAge; maxAge > 0) {
    const std::int64_t now = NowMillis();
    // The setting is in seconds and timestamps are in milliseconds: 300 puts the limit at now -
    // 300000. The cap at 2^40 seconds is applied before multiplying, so a huge setting cannot
    // overflow; it just makes the limit negative.
    const std::int64_t oldest =
        now - static_cast<std::int64_t>(std::min<std::uint64_t>(maxAge, 1ull << 40) * 1000);
    if (data->Timestamp < oldest || data->Timestamp > now + kAheadMillis)
      co_return Fail(runtime::Error("openid expired"), route_.failure);
  }
  // Stored last, so data refused by a check above never reaches the request and is logged as
  // "none".
  request->OpenIDData = std::move(*data);
  co_return true;
}

void Envelope::Fault() { frame.Fault(); }

void Envelope::KeyLog() const {
  // keyArmed_ is set only after request_, so the pointer needs no check of its own.
  if (!keyArmed_) return;
  const auto& req = request_->req;
  logging::Info(route_.keyLog, {{"AppID", req.AppID},
                                {"ChannelID", req.ChannelID},
                                {"OpenId", Masked(req.OpenIDData)}});
}

void Envelope::Release(std::string_view label) { frame.Close(label); }

// Each part is tested separately, since the request may have stopped before the body, the Params
// or the OpenID data were ready.
void Envelope::RequestLog() {
  const bool handed = request_ != nullptr;
  const std::string& body = decoded_ ? redacted_ : kNone;
  logging::Info(route_.request, {{"req", body}});
  logging::Info(route_.request,
                {{"reqs", handed ? fmt::format("{{SessionId:{}}}", request_->SessionId)
                                 : std::string("none")}});
  logging::Info(route_.request,
                {{"OpenIDData", OpenIDText(handed ? request_->OpenIDData : std::nullopt)}});
  if (route_.logUri) logging::Info(route_.request, {{"uri", parsed_ ? parsed_->uri : ""}});
  if (parsed_) {
    std::string segments;
    // A space goes in front only once the text is non-empty, so h, a and b become "h a b".
    for (const auto& s : parsed_->params.URIParams) (segments += segments.empty() ? "" : " ") += s;
    logging::Info(route_.paramsLog,
                  {{"tpParams", fmt::format("{{URIParams:[{}] RawParams:{}}}", segments,
                                            other::MaskedParams(parsed_->params.RawParams))}});
  }
  logging::Info(route_.request,
                {{"header", fmt::format("path={}{}, header={}", r_.host, r_.path,
                                        server::RedactedHeaders(r_))}});
  logging::Info(route_.request, {{"body", body}});
}

}  // namespace api::http
