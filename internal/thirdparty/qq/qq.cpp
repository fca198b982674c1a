/*
 * Logs a player in on a given openid, or exchanges a login code for one at the configured
 * endpoint. Verify chooses the route and builds the Result; FetchUser makes the exchange and fills
 * in the profile, from the request parameters or from decrypted user data. Config must have stored
 * the URL template and the applications before a code can be exchanged. When the profile came from
 * the parameters, the Result also carries a hook that saves the session key in Redis once the user
 * id is known.
 */
#include "internal/thirdparty/qq/qq.h"

#include <fmt/format.h>

#include "configs/thirdparty.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/minigame.h"
#include "internal/pkg/thirdparty/jsonpath.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::qq {

struct Qq::User {
  std::string openid;
  std::string unionid;
  std::string nickname;
  std::string avatarURL;
  int gender = 0;
  std::string sessionKey;  // only for a login without encrypted data (a secret)
};

namespace {

const httpclient::Values kNone;

// The profile of decrypted user data, field by field: an unreadable one is logged and stays
// empty; the login goes on.
void ReadProfile(std::string_view data, std::string& openid, Qq::User& u) {
  // Data that does not parse leaves a null root, and the lookups below run on it instead of ending
  // the login.
  const auto parsed = jsonpath::First(data);
  const nlohmann::json root = parsed ? *parsed : nlohmann::json();
  std::string province, city;
  struct Field {
    const char* key;
    const char* name;  // as the log line names it
    std::string* to;
  };
  // The decrypted openId goes to the caller's separate string, not into u.openid, so it cannot
  // replace the id the exchange gave.
  const Field fields[] = {
      {"openId", "openid", &openid},      {"unionId", "unionId", &u.unionid},
      {"nickName", "nickName", &u.nickname}, {"province", "province", &province},
      {"city", "city", &city},            {"avatarUrl", "avatarUrl", &u.avatarURL},
  };
  for (const Field& f : fields) {
    auto v = jsonpath::Str(root, f.key);
    if (v) {
      *f.to = std::move(*v);
    } else {
      // The target keeps what it held before; for unionId that is the value from the exchange.
      logging::SErrorf("get {} error: {}", f.name, v.error().message());
    }
  }
  auto gender = jsonpath::Int(root, "gender");
  if (gender) {
    u.gender = static_cast<int>(*gender);
  } else {
    logging::SErrorf("get gender failed, error: {}", gender.error().message());
  }
}

// One HSET of the session key and the nickname the caller holds when the hook runs, then
// the expiry; errors are ignored. Arguments by value: the frame outlives the hook.
boost::asio::awaitable<void> SaveSession(std::string sessionKey, std::string nickname,
                                         std::uint32_t userID) {
  auto client = BusinessRedis();
  if (!client) co_return;
  // User 42 gets the key "user_42". The expiry set below applies to that whole key, not just to
  // the two fields written here.
  const std::string key = "user_" + std::to_string(userID);
  std::vector<std::pair<std::string, std::string>> fields{{"min_session_key", sessionKey},
                                                          {"nickname", nickname}};
  if (!co_await client->HSet(key, std::move(fields))) co_return;
  (void)co_await client->Expire(key, kSessionTTL);
}

}  // namespace

runtime::Status Qq::Config(const std::string& section) {
  std::string code2Session;
  std::map<std::uint32_t, EntityQQ> apps;
  if (auto st = DecodeSection(section, kKey,
                              {{"code2session_url", &code2Session},
                               AppMap("apps", &apps,
                                      [](EntityQQ& a) -> SectionFields {
                                        return {{"id", &a.ID}, {"secret", &a.Secret}};
                                      })});
      !st) {
    return st;
  }
  auto t = UrlTemplate::Parse("code2session_url", code2Session, 3);
  if (!t) return runtime::Fail(t.error());
  // Both members are set only after section and template have been accepted, so a bad URL cannot
  // leave new applications beside the old template.
  code2SessionURL_ = std::move(*t);
  apps_ = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Qq::Verify(Params& params) {
  const std::string code = params.Get("code");
  const std::string openid = params.Get("openid");
  Result r;
  r.UserFrom = configs::GetUserFrom("mobileqq");
  // The openid wins when both parameters are given; the code is then not exchanged, and the Result
  // has no profile and no hook.
  if (!openid.empty()) {
    r.OpenID = openid;
    r.UserName = "qq" + utils::Md5Sum(openid);
    co_return r;
  }
  if (code.empty()) co_return Failed("param(code) or param(openid) is required");
  auto appid = Require(params, "appid", "param(appid) is required");
  if (!appid) co_return Failed(appid.error());

  auto user = co_await FetchUser(params, *appid, code);
  if (!user) co_return Failed("get userinfo error: " + user.error().message());
  // The prefix has to be added before the lines below, because it is hashed too: openid "abc"
  // gives OpenID "iosabc" and UserName "qq" plus the MD5 of "iosabc".
  if (params.Get("ios") == "1") user->openid = "ios" + user->openid;

  r.OpenID = user->openid;
  r.UserName = "qq" + utils::Md5Sum(user->openid);
  r.NickName = user->nickname;
  r.UnionID = user->unionid;
  r.Sex = user->gender;
  r.AvatarURL = user->avatarURL;
  if (!user->sessionKey.empty()) {
    // The key is captured as a copy, since user is gone when the hook runs. The nickname is read
    // from the Result passed to the hook, so a change made to it after Verify is what gets saved.
    r.AfterLogin = [sessionKey = user->sessionKey](std::uint32_t userID, const Result& res) {
      return SaveSession(sessionKey, res.NickName, userID);
    };
  }
  co_return r;
}

boost::asio::awaitable<runtime::Result<Qq::User>> Qq::FetchUser(const Params& params,
                                                                std::string appid,
                                                                std::string code) const {
  const EntityQQ* app = FindApp(apps_, params.NodeContext.AppID);
  if (!app) {
    co_return runtime::Fail(
        fmt::format("get qq appinfo failed, appid: {}", params.NodeContext.AppID));
  }
  // The values fill the three placeholders in this order: appid, secret, code. The filled URL
  // holds the secret, so the error below is written without it.
  std::string url = code2SessionURL_.Fill({appid, app->Secret, code});
  auto body = co_await CallGet(std::move(url), kNone, kNone);
  if (!body) co_return runtime::Fail("get failed: " + body.error().message());

  std::int64_t errcode = 0;
  std::string errmsg, sessionKey;
  User u;
  if (auto st = DecodeRecord(std::string_view(*body), {{"errcode", &errcode},
                                     {"errmsg", &errmsg},
                                     {"openid", &u.openid},
                                     {"session_key", &sessionKey},
                                     {"unionid", &u.unionid}});
      !st) {
    co_return runtime::Fail("unmarshal error: " + st.error().message());
  }
  // Tested before the openid, so that a refused code reports the server's number and message and
  // not just an empty openid.
  if (errcode != 0) {
    co_return runtime::Fail(
        fmt::format("get userinfo failed, code: {}, msg: {}", errcode, errmsg));
  }
  // The account is the openid this exchange gave; none, no account.
  if (u.openid.empty()) co_return runtime::Fail("get userinfo failed, openid is empty");

  const std::string encryptedData = params.Get("encryptedData");
  const std::string iv = params.Get("iv");
  // Decryption needs both values; if either is missing, the profile comes from the request
  // parameters. For gender, sex=2 gives 0 and any other number gives 1.
  if (encryptedData.empty() || iv.empty()) {
    u.sessionKey = std::move(sessionKey);
    u.gender = utils::Atoi(params.Get("sex")) == 2 ? 0 : 1;
    u.avatarURL = params.Get("avatarUrl");
    u.nickname = params.Get("nickname");
    co_return u;
  }

  // The session key is still intact here, as it is moved away only in the branch above, which
  // returns.
  auto data = DecryptMiniGameData(encryptedData, iv, sessionKey);
  if (!data) {
    logging::SErrorf("QQ AESDecode error: {}", data.error().err.message());
    co_return u;  // the reply's ids, no profile
  }
  std::string decryptedOpenID;
  // Saved before ReadProfile, which may overwrite u.unionid. The exchange's value is put back
  // below if there was one; the decrypted value counts only when the exchange gave none.
  const std::string exchangeUnionID = u.unionid;
  ReadProfile(*data, decryptedOpenID, u);
  // A difference is logged and the login goes on with the openid from the exchange.
  if (!decryptedOpenID.empty() && decryptedOpenID != u.openid) {
    logging::Error("decrypted openid differs from code2session", {{"openid", MaskID(u.openid)}});
  }
  if (!exchangeUnionID.empty()) u.unionid = exchangeUnionID;
  co_return u;
}

void Register() { Set(kKey, std::make_shared<Qq>()); }

}  // namespace thirdparty::qq
