/*
 * Runs the content-provider account endpoint: it checks the caller, asks the database server over
 * the parent link and writes a JSON body. cp hands the request to doCp, which finds the action's
 * handler, then awaits CheckCaller, then runs the handler. Both handlers get their answer through
 * Exchange, which sends one message under a fresh GUID and waits for its reply. An Outcome brings
 * back the reply together with texts meant only for the log. The clock and the wait are shared by
 * all requests, one under a mutex and the other in an atomic.
 */
#include "api/httptsm/cp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/httptsm/code/code.h"
#include "api/httptsm/resolvers.h"
#include "api/other/records.h"
#include "configs/configs.h"
#include "gprotocol/message.h"
#include "gprotocol/uuid.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/pkg/log/log.h"
#include "internal/server/reply_channel.h"
#include "utils/ascii.h"
#include "utils/codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace api::httptsm {
namespace {

namespace asio = boost::asio;
using code::ErrCode;
using Json = nlohmann::json;

constexpr std::int64_t kSkewSeconds = 300;
// Keep this at no less than twice kSkewSeconds: a `ts` 300 s ahead stays acceptable for 600 s, and
// a nonce forgotten sooner could be used again with it.
constexpr std::string_view kNonceTTL = "600";
constexpr std::uint16_t kDatabaseServerType = 1;
constexpr std::size_t kNameBytes = 128;
// Deepest nesting of a body written back into the log.
constexpr int kLogDepth = 16;

std::mutex gTestMu;
std::function<std::int64_t()> gClock;  // tests only
// Held as plain nanoseconds so that it fits an atomic and Exchange can read it without a lock.
std::atomic<std::int64_t> gWaitNs{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

std::int64_t Now() {
  {
    // The test clock is called with this lock held, so it must not call SetClockForTest, which
    // takes the same non-recursive mutex.
    std::lock_guard lock(gTestMu);
    if (gClock) return gClock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Borrows the HTTP request and its body, so it must not outlive the cp call that made it.
struct Request {
  const server::HTTPRequest* R = nullptr;
  std::string_view Body;
};

struct Outcome {
  ErrCode reply;
  std::string err;     // logged under "cp failed"; "" for none
  std::string logged;  // the reply as logged when it differs from the body
};

using FuncReq = asio::awaitable<Outcome> (*)(const Request&);

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  // High four bits first: byte 0x1f becomes "1f".
  for (std::size_t i = 0; i < n; ++i) (s += k[p[i] >> 4]) += k[p[i] & 15];
  return s;
}

// Only `a` is lowered, so `b` must already be lower case, as Hex writes it: ("AB", "ab") is equal,
// ("ab", "AB") is not. The size test comes first because the comparison reads la.size() bytes of
// both. CRYPTO_memcmp takes the same time wherever the texts differ.
bool HexEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::string la(a);
  for (char& c : la)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return CRYPTO_memcmp(la.data(), b.data(), la.size()) == 0;
}

bool IsHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The nonce becomes part of a Redis key whose parts are joined by ':', a character this alphabet
// leaves out. The limit of 64 bounds the key's length.
bool IsNonce(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '_' || c == '-';
         });
}

// A repeated parameter counts by its first value, the same choice SignBase makes, so the value
// checked is the value signed.
std::string FirstValue(const utils::QueryValues& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The caller check; "" when it passes, else the failed check (for the log) in `why`.
asio::awaitable<std::optional<ErrCode>> CheckCaller(const Request& req,
                                                    const utils::QueryValues& q,
                                                    std::string& why) {
  const configs::EnvOpt& cfg = configs::Get();
  const std::string cpid = FirstValue(q, "cpid");
  // Without a configured id everyone is refused; otherwise a request with no cpid would match the
  // empty setting.
  if (cfg.TessimCpID.empty() || cpid != cfg.TessimCpID) {
    why = "cpid: absent or not the configured one";
    co_return code::ErrCpid;
  }
  const std::string ts = FirstValue(q, "ts");
  const std::string nonce = FirstValue(q, "nonce");
  const std::string sign = FirstValue(q, "sign");
  std::int64_t at = 0;
  // Eighteen digits are at most 999999999999999999, which fits 64 bits, so std::stoll below can
  // neither overflow nor meet a non-digit and throw.
  bool tsOk = !ts.empty() && ts.size() <= 18 &&
              std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (tsOk) at = std::stoll(ts);
  const std::int64_t now = Now();
  // An empty secret refuses too, since a signature under it could be made by anyone. Both ends of
  // the window are accepted: at 10000 a `ts` from 9700 to 10300 passes. `at` means something only
  // when tsOk holds, which is why tsOk is tested first.
  if (cfg.TessimSignSercetkey.empty() || !tsOk || at > now + kSkewSeconds ||
      at < now - kSkewSeconds || !IsNonce(nonce) || !IsHex64(sign)) {
    why = "sign: absent, stale or malformed";
    co_return code::ErrSign;
  }
  const std::string want = Sign(SignBase(req.R->rawQuery, req.Body), cfg.TessimSignSercetkey);
  if (!HexEqual(sign, want)) {
    why = "sign: does not verify";
    co_return code::ErrSign;
  }
  // The nonce is claimed only after the signature verifies, so a request with a wrong signature
  // can neither use up a caller's nonce nor write to Redis.
  const auto& redis = env::GetBusinessRedisConn();
  if (!redis) {
    why = "nonce: no business redis";
    co_return code::ErrUnknow;
  }
  // NX makes the test and the claim one step in Redis: of two identical requests arriving together
  // only one gets the key. EX lets the key expire by itself.
  std::vector<std::string> argv{"SET", "tessim:cp:nonce:" + cpid + ":" + nonce, "1", "NX", "EX",
                                std::string(kNonceTTL)};
  auto set = co_await redis->Do(std::move(argv));
  // When Redis cannot answer, the request is refused, because nothing shows that the nonce is new.
  if (!set) {
    why = "nonce: " + set.error().message();
    co_return code::ErrUnknow;
  }
  // A nil reply is how SET with NX reports that the key already existed.
  if (set->IsNil()) {
    why = "sign: nonce already used";
    co_return code::ErrSign;
  }
  co_return std::nullopt;
}

// The 130-byte record of 20503: channel id, then the name's first 128 bytes zero-filled.
gprotocol::Bytes AccountQueryRecord(std::uint16_t userFrom, std::string_view name) {
  gprotocol::Bytes b(2 + kNameBytes, 0);
  // Low byte first: channel id 300 (0x012C) is written as 2C 01.
  b[0] = static_cast<std::uint8_t>(userFrom & 0xFF);
  b[1] = static_cast<std::uint8_t>(userFrom >> 8);
  // The cut is by bytes, not characters. A name of 128 bytes or more fills the field and leaves no
  // zero at its end.
  const std::size_t n = std::min(name.size(), kNameBytes);
  std::copy_n(name.begin(), n, b.begin() + 2);
  return b;
}

// Either `failure` is set, with `err` as its log text or empty, or `body` holds the reply. Callers
// test `failure` before they touch `body`.
struct Upstream {
  std::optional<ErrCode> failure;
  std::string err;
  gprotocol::Bytes body;
};

asio::awaitable<Upstream> Exchange(std::uint16_t userFrom, std::string_view name) {
  Upstream out;
  auto guid = gprotocol::GenerateUUID();
  if (!guid) {
    out.failure = code::ErrUnknow;
    co_return out;
  }
  gprotocol::Message msg = gprotocol::NewMessage(consts::MsgIDRouteRegister);
  gprotocol::MsgBaseRoute route;
  // The same GUID travels in the route and is the one Exchange waits on below, which ties the
  // reply to this request.
  route.GUID = *guid;
  auto ls = center::GetLoginServer();
  route.FromServer = static_cast<std::uint16_t>(ls ? ls->ID : 0);
  route.ToServer = 0;
  route.ServerType = kDatabaseServerType;
  msg.SetRoute(route);
  msg.SetBody(AccountQueryRecord(userFrom, name));
  // A std::function must be copyable, so the message sits behind a shared pointer and copies of
  // the callback share it. The callback moves the message out, so it can send it only once.
  auto held = std::make_shared<gprotocol::Message>(std::move(msg));
  std::function<runtime::Status()> send = [held]() -> runtime::Status {
    // The link is looked up when the callback runs, so a missing one comes back as a send failure
    // and not as a timeout.
    auto parent = center::GetParentSocket();
    if (!parent) return runtime::Fail("parent link is not connected");
    return parent->Send(std::move(*held));
  };
  const auto wait = std::chrono::nanoseconds(gWaitNs.load());
  server::ReplyResult res =
      co_await server::Exchange(*guid, consts::MsgIDRouteRegisterReply, wait, nullptr, send);
  // Done ahead of the switch, so the GUID's channel is dropped after a failed send or a timeout
  // just as after a reply.
  server::DelReplyChannel(*guid);
  switch (res.outcome) {
    case server::ReplyOutcome::Reply:
      out.body = std::move(res.message->GetBody());
      break;
    case server::ReplyOutcome::SendFailed:
      out.failure = code::ErrParentSocket;
      out.err = "center.GetParentSocket().Send err:" + res.error.message();
      break;
    // Done is answered like a timeout: in both cases the wait ended without a message to decode.
    case server::ReplyOutcome::Done:
    case server::ReplyOutcome::Timeout:
      out.failure = code::ErrTimeout;
      out.err = "timeout";
      break;
  }
  co_return out;
}

std::string Masked(std::string_view s) {
  // Up to eight bytes, the first four and last four would show the whole text, so all of it is
  // hidden. "abcdefghij" becomes "abcd***ghij".
  if (s.size() <= 8) return "***";
  return std::string(s.substr(0, 4)) + "***" + std::string(s.substr(s.size() - 4));
}

asio::awaitable<Outcome> accountQuery(const Request& req) {
  Json datas;
  try {
    datas = Json::parse(req.Body);
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the input; only the position is logged.
    co_return Outcome{code::ErrJsonUnmarshal, "json: syntax error at byte " + std::to_string(e.byte)};
  }
  // A JSON null is let through here; ThirdpartyData then finds no credential_type in it, so it
  // gets the same answer as an unresolvable credential.
  if (!datas.is_object() && !datas.is_null())
    co_return Outcome{code::ErrJsonUnmarshal, "json: not an object"};
  auto account = ThirdpartyData(datas);
  // A credential that names no account is answered with code 0 and null data, not with an error.
  // Nothing goes upstream and "cp failed" is not logged.
  if (!account) co_return Outcome{code::ErrOk, {}};
  const std::string type = GetString(datas, "credential_type");
  logging::Info("accountQuery ThirdpartyData",
                {{"userName", NameIsCredential(type) ? Masked(account->name) : account->name},
                 {"userFromId", account->userfrom}});
  Upstream up = co_await Exchange(account->userfrom, account->name);
  if (up.failure) co_return Outcome{*up.failure, std::move(up.err)};
  auto decoded = other::DecodeMsgRouteLoginByOtherReply(up.body);
  if (!decoded.reply) co_return Outcome{code::ErrUnknow, "bad 20504 body"};
  const std::string nick = decoded.reply->NicknameText();
  const auto identifier = [&](std::string_view name) {
    return utils::JSONObject().Str("username", name).Uint("userfromid", account->userfrom).Take();
  };
  // Only nick_name comes from the upstream reply. The other values are fixed zeros and empty
  // strings that keep the set of keys complete.
  std::string info = utils::JSONObject()
                         .Int("password_type", 0)
                         .Str("password", "")
                         .Int("reg_platform_type", 0)
                         .Int("registered_at_time", 0)
                         .Int("userid", 0)
                         .Int("gender", 0)
                         .Str("nick_name", nick)
                         .Str("avatar", "")
                         .Str("phone", "")
                         .Str("email", "")
                         .Str("real_name", "")
                         .Str("idcard", "")
                         .Take();
  // Takes the name as a parameter so that the logged copy can be the reply itself with nothing but
  // the name changed.
  const auto data = [&](std::string_view name) {
    return "{\"identifier\":" + identifier(name) + ",\"info\":" + info + "}";
  };
  Outcome out{code::NewErrCode(0, "", data(account->name)), {}, {}};
  // A name that is the credential itself is logged masked.
  if (NameIsCredential(type)) out.logged = code::NewErrCode(0, "", data(Masked(account->name))).Data;
  co_return out;
}

asio::awaitable<Outcome> accountBind(const Request& req) {
  std::string credentialType, userName, openID;
  std::uint16_t userFromID = 0;
  auto st = utils::DecodeRecord(
      req.Body, {{"credential_type", &credentialType},
                 {"identifier", utils::Fields{{"username", &userName}, {"userfromid", &userFromID}}},
                 {"tsminfo", utils::Fields{{"openid", &openID}}}});
  if (!st) co_return Outcome{code::ErrJsonUnmarshal, "json: " + st.error().message()};
  // An empty identifier names no account: nothing goes upstream.
  if (userName.empty() || userFromID == 0)
    co_return Outcome{code::ErrJsonUnmarshal, "json: empty identifier"};
  Upstream up = co_await Exchange(userFromID, userName);
  if (up.failure) co_return Outcome{*up.failure, std::move(up.err)};
  // Only the leading user id is read, low byte first, so four bytes are enough: 01 02 00 00 gives
  // 513. Each byte is widened to 32 unsigned bits before its shift, or the top one could land in
  // the sign bit of an int.
  if (up.body.size() < 4) co_return Outcome{code::ErrUnknow, "bad 20504 body"};
  const std::uint32_t userID = static_cast<std::uint32_t>(up.body[0]) |
                               static_cast<std::uint32_t>(up.body[1]) << 8 |
                               static_cast<std::uint32_t>(up.body[2]) << 16 |
                               static_cast<std::uint32_t>(up.body[3]) << 24;
  co_return Outcome{code::NewErrCode(0, "", utils::JSONObject().Uint("userid", userID).Take()),
                    {}};
}

// One static map, built on first use; doCp may compare the iterator from one call with end() from
// another because both refer to the same object.
const std::map<std::string, FuncReq, std::less<>>& actionAlias() {
  static const std::map<std::string, FuncReq, std::less<>> m{{"account-query", &accountQuery},
                                                             {"account-bind", &accountBind}};
  return m;
}

asio::awaitable<Outcome> doCp(const Request& req) {
  const utils::ParsedQuery parsed = utils::ParseQuery(req.R->rawQuery);
  const std::string action = FirstValue(parsed.values, "action");
  auto fn = actionAlias().find(action);
  // An unknown action is refused before the caller check, so it costs no Redis call and leaves the
  // nonce unused.
  if (fn == actionAlias().end())
    co_return Outcome{code::ErrAction, "GetActionAlias action=" + action};
  std::string why;
  std::optional<ErrCode> refused = co_await CheckCaller(req, parsed.values, why);
  if (refused) co_return Outcome{*refused, std::move(why)};
  Outcome out = co_await fn->second(req);
  co_return out;
}

// The request target with the signature's value hidden.
std::string LoggedTarget(const server::HTTPRequest& r) {
  if (r.rawQuery.empty()) return r.target;
  // Relies on rawQuery being the tail of target: "/p?a=1" with the query "a=1" leaves "/p?".
  std::string out = r.target.substr(0, r.target.size() - r.rawQuery.size());
  std::string_view q = r.rawQuery;
  bool first = true;
  // Walks the raw text instead of the parsed values, so the log keeps the order, escapes and
  // repeats as sent: a=1&sign=ff&b becomes a=1&sign=***&b. The last pair has no '&', and substr
  // with npos then takes all that is left.
  while (true) {
    const std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const std::string_view key = pair.substr(0, pair.find('='));
    // The name as the caller check reads it: "si%67n" is the signature too.
    const auto name = utils::QueryUnescape(key);
    if (name && *name == "sign")
      out += std::string(key) + "=***";
    else
      out += pair;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string LoggedHeaders(const server::HTTPRequest& r) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& h : r.headers) {
    const std::string& name = h.first;
    // Header names are case-insensitive in HTTP, so the two left out are matched in any case.
    if (utils::EqualFoldAscii(name, "Authorization") || utils::EqualFoldAscii(name, "Cookie")) continue;
    byName[name].push_back(h.second);
  }
  std::string out = "map[";
  bool first = true;
  // The map sorts by name and gathers repeated headers: X sent as 1 and then 2 prints as X:[1 2].
  for (const auto& [name, values] : byName) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

// The body with the values under "credential_params" left out. The key is looked up as
// decoded ("credential\u005fparams" names it too); a body nested deeper than kLogDepth is
// shown by its size only, as writing it back would recurse that deep.
std::string LoggedBody(std::string_view body) {
  // Without the name and without an escape no key can be it: the body goes out unparsed.
  if (body.find("credential_params") == std::string_view::npos &&
      body.find('\\') == std::string_view::npos)
    return std::string(body);
  bool deep = false;
  // Returning false makes the parser drop the value, so nothing past the limit is kept in the
  // tree. `deep` records that this happened, because the tree no longer shows it.
  Json::parser_callback_t shallow = [&deep](int depth, Json::parse_event_t, Json&) {
    if (depth <= kLogDepth) return true;
    deep = true;
    return false;
  };
  Json j = Json::parse(body, shallow, /*allow_exceptions=*/false);
  const std::string size = "<" + std::to_string(body.size()) + " bytes>";
  if (j.is_discarded() || !j.is_object())
    return body.find("credential_params") == std::string_view::npos ? std::string(body) : size;
  auto params = j.find("credential_params");
  if (params == j.end()) return std::string(body);
  if (deep) return size;
  // The parameter names stay readable and only their values are hidden: {"openid":"x"} becomes
  // {"openid":"***"}. A value that is not an object has no names to keep and is replaced whole.
  if (params->is_object())
    for (auto& [pk, pv] : params->items()) pv = "***";
  else
    *params = "***";
  // Written anew from the tree, so spacing and key order can differ from the body received.
  return j.dump();
}

}  // namespace

std::string SignBase(std::string_view rawQuery, std::string_view body) {
  const utils::ParsedQuery parsed = utils::ParseQuery(rawQuery);
  // The pairs are views into `parsed`, which must stay alive until MapToRawStr has built its text.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& [k, v] : parsed.values)
    if (!v.empty()) pairs.emplace_back(k, v.front());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The body enters the base text as a digest, which keeps the text short while still binding the
  // signature to the body's content.
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr);
  return utils::MapToRawStr(std::move(pairs)) + "\n" + Hex(digest, len);
}

// SHA-256 yields 32 bytes, so the result is 64 lower-case digits: the length IsHex64 asks for and
// the case HexEqual needs in its second argument.
std::string Sign(std::string_view base, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(base.data()), base.size(), mac, &len);
  return Hex(mac, len);
}

asio::awaitable<void> cp(const server::HTTPRequest& r, server::HTTPResponse& w) {
  logging::Info("-----------------cp start");
  Request req{&r, r.body};
  Outcome out = co_await doCp(req);
  if (!out.err.empty()) logging::Error("cp failed", {{"err", out.err}});
  // Prefers the masked copy where a handler made one; the body written below is always the full
  // reply.
  logging::Info("cp end", {{"---------", out.logged.empty() ? out.reply.Data : out.logged}});
  logging::Info("cp end", [&] {
    return logging::FieldList{
        {"---------", "path=" + r.host + LoggedTarget(r) + ", header=" + LoggedHeaders(r)}};
  });
  logging::Info("cp end", [&] { return logging::FieldList{{"---------", LoggedBody(r.body)}}; });
  w.Write(out.reply.Data);
}

void RegisterRoutes(server::RouteTable& routes) { routes.Handle("/tessim/login/cp", cp); }

// An empty function brings the system clock back.
void SetClockForTest(std::function<std::int64_t()> now) {
  std::lock_guard lock(gTestMu);
  gClock = std::move(now);
}

// An exchange already waiting keeps the time it has read; only later ones use the new value.
void SetWaitForTest(std::chrono::steady_clock::duration d) {
  gWaitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace api::httptsm
