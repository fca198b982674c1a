/*
 * Logs Samsung players in by one of two routes, chosen by the client's is_newsx parameter. The
 * token route looks up the application's keys, signs the token, sends both to the
 * token-information endpoint and builds the result from the uid in the reply. The older route
 * builds it straight from request parameters and makes no call. Config must have filled the
 * template and the key table before the token route can work, and both routes put the account
 * under the same "samsung" prefix.
 */
#include "internal/thirdparty/samsang/samsang.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"
#include "utils/rsa/rsa.h"

namespace thirdparty::samsang {

runtime::Result<std::string> samsangSign(std::string_view token, const EntityAppSamsung& app) {
  namespace rsa = utils::rsa;
  // The configuration holds bare base64 bodies, so PEM labels are added here. The key is parsed on
  // each call, so an unusable one shows up at login, not in Config.
  auto cipher =
      rsa::NewDefault(rsa::WrapPEM(rsa::kLabelPKCS1, app.PriKey),
                      rsa::WrapPEM(rsa::kLabelPublic, app.PubKey), rsa::constant::Type::PKCS1);
  if (!cipher) return std::unexpected(cipher.error());
  auto sig = (*cipher)->Sign(fmt::format("appid={}&token={}", app.AppID, token), rsa::Hash::MD5);
  if (!sig) return std::unexpected(sig.error());
  return Base64Std(*sig);
}

runtime::Status Samsang::Config(const std::string& section) {
  std::string tokenInfoURL;
  std::map<std::uint32_t, EntityAppSamsung> apps;
  auto st = DecodeSection(
      section, kKey,
      {{"token_info_url", &tokenInfoURL},
       AppMap("apps", &apps, [](EntityAppSamsung& a) -> SectionFields {
         return {{"app_id", &a.AppID}, {"pub_key", &a.PubKey}, {"pri_key", &a.PriKey}};
       })});
  if (!st) return st;
  // Decoding and parsing go into locals first; a refused section leaves the members as they were.
  auto tmpl = UrlTemplate::Parse("token_info_url", tokenInfoURL, 3);
  if (!tmpl) return std::unexpected(tmpl.error());
  TokenInfoURL = std::move(*tmpl);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Samsang::Verify(Params& params) {
  // The comparison is exact: "true" or "01" takes the older route.
  if (params.Get("is_newsx") == "1") co_return co_await VerifyToken(params);

  // The older route: the ids as the client states them.
  auto uid = Require(params, "iapppayUserid", "param(iapppayUserid) is required");
  if (!uid) co_return Failed(uid.error());
  auto globalID = Require(params, "samGlobalID", "param(samGlobalID) is required");
  if (!globalID) co_return Failed(globalID.error());
  if (auto msg = Require(params, "tokenMsg", "param(tokenMsg) is required"); !msg) {
    co_return Failed(msg.error());
  }
  Result r;
  // The name is built before uid is moved into OpenID; the other order would read a moved-from
  // string.
  r.UserName = "samsung" + *uid;
  r.NickName = std::move(*globalID);
  r.OpenID = std::move(*uid);
  co_return r;
}

boost::asio::awaitable<VerifyResult> Samsang::VerifyToken(Params& params) {
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityAppSamsung* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get samsang appinfo failed, appid: {}", appID));
  auto sign = samsangSign(*token, *app);
  if (!sign) co_return Failed(sign.error());

  // The URL carries the platform's application id, while the signature covers Samsung's own AppID
  // from the entry.
  const std::string appText = std::to_string(appID);
  // Escaping comes after signing, because the signature covers the raw token. Base64 needs it too,
  // for its +, / and =.
  const std::string tokenText = utils::QueryEscape(*token);
  const std::string signText = utils::QueryEscape(*sign);
  std::string url = TokenInfoURL.Fill({Raw{appText}, Raw{tokenText}, Raw{signText}});
  httpclient::Values noParams, noHeader;
  auto body = co_await CallGet(std::move(url), std::move(noParams), std::move(noHeader));
  if (!body) {
    // The redacted template is reported, since the filled URL holds the token and its signature.
    co_return Failed(fmt::format("get failed, url: {}, error: {}", TokenInfoURL.Redacted(),
                                 body.error().message()));
  }

  std::string code, msg, data;
  if (auto st =
          DecodeRecord(std::string_view(*body), {{"code", &code}, {"msg", &msg}, {"data", &data}});
      !st) {
    co_return Failed("unmarshal SamSungVerifyLoginStateResult error: " + st.error().message());
  }
  // Checked before data is decoded, as a refusal may come without any.
  if (code != "0") co_return Refused(code, runtime::Error(msg));

  std::int64_t uid = 0;
  std::int64_t rnaStatus = 0;
  std::string loginName, nickName;
  // The data field is itself JSON text inside a JSON string, hence the second decoding.
  if (auto st = DecodeRecord(std::string_view(data), {{"uid", &uid},
                                                      {"loginname", &loginName},
                                                      {"nickname", &nickName},
                                                      {"rnastatus", &rnaStatus}});
      !st) {
    co_return Failed("unmarshal SamSungVerifyLoginStateResultData error: " + st.error().message());
  }
  // A uid missing from data is still 0 here and ends as "empty uid".
  if (auto st = RequireID(uid, "uid"); !st) co_return Failed(st.error());
  Result r;
  r.OpenID = std::to_string(uid);
  r.UserName = "samsung" + r.OpenID;
  r.NickName = std::move(nickName);
  r.Sex = 1;
  co_return r;
}

// One instance serves all logins of this channel.
void Register() { Set(kKey, std::make_shared<Samsang>()); }

}  // namespace thirdparty::samsang
