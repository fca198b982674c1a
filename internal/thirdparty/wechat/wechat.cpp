/*
 * Resolves a WeChat login to an account. In Verify an openid alone needs no lookup, a code with an
 * openid loads the application record but skips the exchange, and a code alone is exchanged by
 * AppUser or MinGameUser, as ResolveRoute decides from the path, channel and brand. Config must
 * have parsed the URL templates before an exchange can run. Besides the Result, Verify writes what
 * it learned into params, and a mini-game exchange can attach a hook that stores the session key
 * in Redis once the user ID is known.
 */
#include "internal/thirdparty/wechat/wechat.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/minigame.h"
#include "internal/pkg/thirdparty/jsonpath.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/ascii.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::wechat {

// The exchanged player: WeChat's user info, or the mini game's code exchange and user data.
struct Wechat::User {
  // From the user-info reply for an app and from the code exchange for a mini game; the decrypted
  // copy is only compared with it.
  std::string openid;
  // For a mini game the exchange's value comes first, and the decrypted one fills in when that is
  // empty.
  std::string unionid;
  std::string nickname;
  std::string headimgurl;
  std::string accessToken;  // the OAuth2 token of an app exchange (a secret)
  std::string sessionKey;   // the session key of a mini-game exchange (a secret)
};

namespace {

// Login sources (wechat_login_from) and types (wechat_login_type).
constexpr int kFromApp = 1;
constexpr int kFromMini = 2;
// The code exchange alone is enough.
constexpr int kTypeBase = 1;
// The exchange is followed by decrypting the user data the client sent, which also gives nickname
// and avatar.
constexpr int kTypeFull = 2;

// No query parameters or headers beyond the filled template.
const httpclient::Values kNone;

// Decrypted data shown in an error is cut here.
constexpr std::size_t kDataShown = 256;

struct Route {
  // Not the same as from == kFromMini: brand 3 on channel 900 has a mini-game path but runs the
  // app exchange.
  bool mini = false;  // the path names a mini game
  int from = kFromApp;
  int type = kTypeBase;
  std::string key;  // application-info key
};

// A missing segment reads as empty, so callers need no size check. The view points into uri and
// must not outlive it.
std::string_view Segment(const std::vector<std::string>& uri, std::size_t i) {
  return i < uri.size() ? std::string_view(uri[i]) : std::string_view();
}

// Which exchange a code login runs and whose application record it reads, from the path.
Route ResolveRoute(const Params& params) {
  const auto& uri = params.URIParams;
  const std::uint32_t app = params.NodeContext.AppID;
  const std::uint32_t ch = params.NodeContext.ChannelID;
  Route r;
  // App 12 on channel 34 gives "app.12_34"; the cases below may replace it.
  r.key = fmt::format("app.{}_{}", app, ch);
  const std::string_view page = Segment(uri, 2);
  const bool full = utils::EqualFoldAscii(page, "smalllogin");
  // "index" must match exactly, while the page name is compared without regard to case.
  r.mini = Segment(uri, 1) == "index" && (full || utils::EqualFoldAscii(page, "smallloginbase"));
  if (!r.mini) return r;

  r.type = full ? kTypeFull : kTypeBase;
  const auto* brand = configs::GetBrand();
  // For this brand the channel decides: 900 runs the app exchange, 800 the mini-game one, and both
  // read an "app_h5.js" record. Other channels run the mini-game exchange with the plain key. The
  // return keeps the "json" test below from changing that key.
  if (brand && brand->ID == 3) {
    r.from = ch == 900 ? kFromApp : kFromMini;
    if (ch == 800 || ch == 900) r.key = fmt::format("app_h5.js.{}_{}", app, ch);
    return r;
  }
  r.from = kFromMini;
  // Either segment may be absent, hence the size checks. With "json" anywhere in one of them, app
  // 12 on channel 34 reads "app.js.12_34".
  const bool json = (uri.size() >= 5 && uri[4].find("json") != std::string::npos) ||
                    (uri.size() >= 7 && uri[6].find("json") != std::string::npos);
  if (json) r.key = fmt::format("app.js.{}_{}", app, ch);
  return r;
}

// A text in double quotes with its quotes, backslashes and control bytes escaped.
std::string Quoted(std::string_view text) {
  // The replace handler matters: by default dump throws on invalid UTF-8, and this text comes from
  // a remote reply.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

std::unexpected<runtime::Error> ParseFailed(std::string_view field, std::string_view data,
                                            const runtime::Error& err) {
  return runtime::Fail(fmt::format("parse {} failed, data: {}, error: {}", field,
                                   CutBytes(data, kDataShown), err.message()));
}

// Three commands whose errors are ignored: the session key under its fixed field and under
// the openid's own, then the expiry. Arguments by value: the frame outlives the hook.
boost::asio::awaitable<void> SaveMiniSession(std::string sessionKey, std::string openid,
                                             std::uint32_t userID) {
  // Without a Redis client nothing is stored, and the login is not affected.
  auto client = BusinessRedis();
  if (!client) co_return;
  // User 7 has the hash "user_7". For openid "o1" the key is stored in the fields
  // "min_session_key" and "o1_msk"; the first is overwritten by the next login, the second only by
  // one with the same openid. The expiry covers the whole hash.
  const std::string key = "user_" + std::to_string(userID);
  std::vector<std::pair<std::string, std::string>> fixed{{"min_session_key", sessionKey}};
  (void)co_await client->HSet(key, std::move(fixed));
  std::vector<std::pair<std::string, std::string>> own{{openid + "_msk", sessionKey}};
  (void)co_await client->HSet(key, std::move(own));
  (void)co_await client->Expire(key, kSessionTTL);
}

AfterLoginFn MiniSessionHook(std::string sessionKey, std::string openid) {
  // A plain lambda that calls a coroutine: were it a coroutine itself, its captures would live in
  // the lambda object and could be gone when the body resumes.
  return [sessionKey = std::move(sessionKey), openid = std::move(openid)](std::uint32_t userID,
                                                                          const Result&) {
    return SaveMiniSession(sessionKey, openid, userID);
  };
}

}  // namespace

runtime::Status Wechat::Config(const std::string& section) {
  std::string oauth2, userInfo, jsCode2Session;
  if (auto st = DecodeSection(section, kKey, {{"oauth2_url", &oauth2},
                                        {"userinfo_url", &userInfo},
                                        {"jscode2session_url", &jsCode2Session}});
      !st) {
    return st;
  }
  // The counts match what Fill is given later: id, secret and code for the two exchanges, token
  // and openid for the user info.
  auto o = UrlTemplate::Parse("oauth2_url", oauth2, 3);
  if (!o) return runtime::Fail(o.error());
  auto u = UrlTemplate::Parse("userinfo_url", userInfo, 2);
  if (!u) return runtime::Fail(u.error());
  auto j = UrlTemplate::Parse("jscode2session_url", jsCode2Session, 3);
  if (!j) return runtime::Fail(j.error());
  // Stored only after all three have parsed, so a bad section leaves the earlier templates whole.
  oauth2URL_ = std::move(*o);
  userInfoURL_ = std::move(*u);
  jsCode2SessionURL_ = std::move(*j);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Wechat::Verify(Params& params) {
  // Required on every path, including those that make no exchange.
  auto wechatID = Require(params, "wechat_id", "param(wechat_id) is required");
  if (!wechatID) co_return Failed(wechatID.error());
  const std::string code = params.Get("code");
  const std::string openid = params.Get("openid");
  if (code.empty() && openid.empty()) {
    co_return Failed("param(openid) or param(code) is required");
  }
  if (utils::Trim(params.Get("accountUpgrade")) == "1") {
    params.Set("original_username", params.Get("username"));
    std::string from = params.Get("type");
    // Type "ysdk" with from "abc" is recorded as "abc"; with from "wechat" it stays "ysdk".
    if (from == "ysdk" && params.Get("from") != "wechat") from = params.Get("from");
    params.Set("original_userfrom", std::move(from));
  }

  Result r;
  // This branch returns before the application record is read, so UserFrom and the parameters set
  // at the end stay untouched.
  if (code.empty()) {  // second login
    r.OpenID = openid;
    r.UserName = openid.starts_with("wx") ? openid : "wx" + utils::Md5Sum(openid);
    co_return r;
  }

  const Route route = ResolveRoute(params);
  const auto& uri = params.URIParams;
  // The seventh segment serves as region only if the client named none. "eu?x=1" gives "eu";
  // without a "?" the whole segment is taken.
  if (route.mini && uri.size() >= 7 && params.Get("region").empty()) {
    params.Set("region", uri[6].substr(0, uri[6].find('?')));
  }

  // Loaded before the openid check, so a missing record also fails a login that needs no exchange.
  auto info = co_await LoadAppInfo(route.key, params.NodeContext.AppID,
                                   params.NodeContext.ChannelID);
  if (!info) co_return Failed("getAppInfo error: " + info.error().message());

  if (!openid.empty()) {  // the client knows its openid: no exchange
    r.OpenID = openid;
    r.UserName = "wx" + utils::Md5Sum(openid);
  } else {
    const std::string secret = (*info)->AppSecret;
    runtime::Result<User> user;
    if (route.from == kFromApp) {
      user = co_await AppUser(*wechatID, secret, code);
    } else {
      user = co_await MinGameUser(params, *wechatID, secret, code, route.type);
    }
    if (!user) {
      co_return Failed(fmt::format("{}{}, key: {}",
                                   route.from == kFromApp ? "getAppUser error: "
                                                          : "getMinGameUser error: ",
                                   user.error().message(), route.key));
    }
    // The user name is "wx" and the MD5 of the openid, for app and mini game alike, so it depends
    // on nothing else in the reply.
    r.UserName = "wx" + utils::Md5Sum(user->openid);
    r.OpenID = user->openid;
    r.Sex = 1;
    r.UnionID = user->unionid;
    r.AvatarURL = user->headimgurl;
    r.NickName = user->nickname;
    // The user ID is not known yet, so storing the session key is left to the hook.
    if (route.from == kFromMini && !user->sessionKey.empty()) {
      r.AfterLogin = MiniSessionHook(user->sessionKey, user->openid);
    }
    // Set only after a successful exchange, which tells this login from one where the client gave
    // the openid. The access token is empty for a mini game.
    params.Set("wechat_code_verified", "yes");
    params.Set("wechat_access_token", user->accessToken);
    r.CodeVerified = true;
    r.AccessToken = user->accessToken;
  }

  // A mini-game login takes the openid as its device id, replacing what the client sent.
  if (route.from == kFromMini) params.Set("udid", r.OpenID);
  r.UserFrom = configs::GetUserFrom("wechat");
  params.Set("wechat_login_from", std::to_string(route.from));
  params.Set("origin_openid", r.OpenID);
  params.Set("wechat_login_type", std::to_string(route.type));
  co_return r;
}

boost::asio::awaitable<runtime::Result<Wechat::User>> Wechat::AppUser(std::string wechatID,
                                                                      std::string secret,
                                                                      std::string code) const {
  // The slot lives until the coroutine ends, so it spans both HTTP calls. MinGameUser draws on the
  // same "wechat" limit.
  rate::Slot slot(rate::Limit("wechat"));
  if (!slot) co_return runtime::Fail("concurrent limited wechat app");

  std::string tokenURL = oauth2URL_.Fill({wechatID, secret, code});
  auto tokenReply = co_await CallFastGet(std::move(tokenURL), kNone, kNone);
  if (!tokenReply) co_return runtime::Fail("get WxOAuth2Info failed: " + tokenReply.error().message());
  std::string accessToken, openid;
  if (auto st = DecodeRecord(std::string_view(tokenReply->body),
                             {{"access_token", &accessToken}, {"openid", &openid}});
      !st) {
    co_return runtime::Fail("unmarshal WxOAuth2Info error: " + st.error().message());
  }
  // WeChat reports a refused code as JSON with an error code and no token. That decodes without an
  // error, so it is caught here by the empty fields.
  if (accessToken.empty() || openid.empty()) {
    co_return runtime::Fail("access token or openid is empty, msg: " +
                            BodyForLog(tokenReply->body));
  }

  // The user-info call depends on the first reply: its token and openid fill the second template.
  std::string infoURL = userInfoURL_.Fill({accessToken, openid});
  auto infoReply = co_await CallFastGet(std::move(infoURL), kNone, kNone);
  if (!infoReply) co_return runtime::Fail("get WxUserInfo failed: " + infoReply.error().message());
  User u;
  if (auto st = DecodeRecord(std::string_view(infoReply->body), {{"openid", &u.openid},
                                               {"unionid", &u.unionid},
                                               {"nickname", &u.nickname},
                                               {"headimgurl", &u.headimgurl}});
      !st) {
    co_return runtime::Fail("unmarshal WxUserInfo error: " + st.error().message());
  }
  // The account uses the openid of this second reply, so the one from the token reply cannot stand
  // in for it.
  if (u.openid.empty()) {
    logging::Info("wechat user error", {{"resp", BodyForLog(infoReply->body)}});
    co_return runtime::Fail("open id is null");
  }
  u.accessToken = std::move(accessToken);
  co_return u;
}

boost::asio::awaitable<runtime::Result<Wechat::User>> Wechat::MinGameUser(
    const Params& params, std::string wechatID, std::string secret, std::string code,
    int loginType) const {
  rate::Slot slot(rate::Limit("wechat"));
  if (!slot) co_return runtime::Fail("concurrent limited wechat mini");

  std::string url = jsCode2SessionURL_.Fill({wechatID, secret, code});
  auto reply = co_await CallFastGet(std::move(url), kNone, kNone);
  if (!reply) co_return runtime::Fail("get WxJscode2Session failed: " + reply.error().message());
  // Starts at 0, so a reply that leaves errcode out counts as a success.
  std::int64_t errcode = 0;
  std::string errmsg;
  User u;
  if (auto st = DecodeRecord(std::string_view(reply->body), {{"errcode", &errcode},
                                           {"errmsg", &errmsg},
                                           {"session_key", &u.sessionKey},
                                           {"openid", &u.openid},
                                           {"unionid", &u.unionid}});
      !st) {
    co_return runtime::Fail("unmarshal WxJscode2Session error: " + st.error().message());
  }
  if (errcode != 0) {
    // The message is quoted so that line breaks or control bytes in it cannot split the error
    // text.
    co_return runtime::Fail(
        fmt::format("jscode2session failed, code: {}, msg: {}", errcode, Quoted(errmsg)));
  }
  // The account is the openid this exchange gave; none, no account.
  if (u.openid.empty()) co_return runtime::Fail("jscode2session failed, openid is empty");
  // The session key is already in u, so a base login gets the Redis hook too.
  if (loginType == kTypeBase) co_return u;

  const std::string encryptedData = params.Get("encryptedData");
  const std::string iv = params.Get("iv");
  if (encryptedData.empty() || iv.empty()) {
    co_return runtime::Fail("param(encryptedData) or param(iv) is required");
  }
  std::string data;
  // A key of the wrong size points at the exchange's session key and gets its own error. Other
  // failures go on with data empty and end as "parse openid failed".
  if (auto plain = DecryptMiniGameData(encryptedData, iv, u.sessionKey)) {
    data = std::move(*plain);
  } else if (plain.error().kind == MiniGameDecryptError::Kind::KeySize) {
    co_return runtime::Fail("wxAESDecode error: " + plain.error().err.message());
  } else {
    // Undecryptable data reads as an empty text, refused at its first field.
    logging::Error("wxAESDecode error", {{"err", plain.error().err.message()}});
  }

  // Kept apart from u so that the exchange's ids are not overwritten before they are compared.
  std::string decryptedOpenID, decryptedUnionID;
  struct Field {
    const char* key;   // in the decrypted data
    const char* name;  // in the error text
    std::string* to;
  };
  // The order decides which error is seen: the first field that cannot be read ends the login, and
  // nickname and avatar are as mandatory as the ids.
  const Field fields[] = {
      {"openId", "openid", &decryptedOpenID},
      {"unionId", "unionid", &decryptedUnionID},
      {"nickName", "nickname", &u.nickname},
      {"avatarUrl", "headimgurl", &u.headimgurl},
  };
  const auto root = jsonpath::First(data);
  // Data that does not parse at all is reported under the first field's name.
  if (!root) co_return ParseFailed(fields[0].name, data, root.error());
  for (const Field& f : fields) {
    auto v = jsonpath::Str(*root, f.key);
    if (!v) co_return ParseFailed(f.name, data, v.error());
    *f.to = std::move(*v);
  }
  // Ties the decrypted profile to the player who owns the code; data belonging to another openid
  // is refused, even if it decrypts.
  if (decryptedOpenID != u.openid) {
    co_return runtime::Fail("decrypted openid differs from jscode2session");
  }
  if (u.unionid.empty()) u.unionid = std::move(decryptedUnionID);
  co_return u;
}

void Register() { Set(kKey, std::make_shared<Wechat>()); }

}  // namespace thirdparty::wechat
