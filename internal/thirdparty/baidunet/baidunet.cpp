#include "internal/thirdparty/baidunet/baidunet.h"

#include <fmt/format.h>

#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/sign.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::baidunet {

runtime::Status BaiduNet::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityApp> apps;
  auto st = DecodeSection(section, kKey,
                          {{"baidunet_login_state_url", &url},
                           AppMap("apps", &apps, [](EntityApp& a) -> SectionFields {
                             return {{"id", &a.ID}, {"key", &a.Key}, {"secret", &a.Secret}};
                           })});
  if (!st) return st;
  URL = std::move(url);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> BaiduNet::Verify(Params& params) {
  auto token = Require(params, "access_token", "param(access_token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get baidunet appinfo failed, appid: {}", appID));

  // The values reach the query through BuildQueryURL's UrlValue.
  httpclient::Values query = {{"AppID", app->ID},
                              {"AccessToken", *token},
                              {"Sign", utils::Md5Sum(Concat({app->ID, *token, app->Secret}))}};
  const std::string shown =
      RedactPairs(SignPairs(query.begin(), query.end()), {"AccessToken", "Sign"});
  std::string url = URL;
  httpclient::Values noHeader;
  auto body = co_await CallGet(std::move(url), std::move(query), std::move(noHeader));
  if (!body) {
    co_return Failed(fmt::format("get failed, url: {}, params: {}, error: {}", RedactURL(URL),
                                 shown, body.error().message()));
  }

  std::string appIDText, resultCode, resultMsg, sign, content;
  if (auto st = DecodeRecord(std::string_view(*body), {{"AppID", &appIDText},
                                                      {"ResultCode", &resultCode},
                                                      {"ResultMsg", &resultMsg},
                                                      {"Sign", &sign},
                                                      {"Content", &content}});
      !st) {
    co_return Failed("unmarshal VerifyLoginStateResult error: " + st.error().message());
  }
  if (resultCode != "1") co_return Refused(resultCode, runtime::Error(resultMsg));
  const std::string want = utils::Md5Sum(Concat({app->ID, resultCode, content, app->Secret}));
  if (!EqualConstantTime(sign, want)) co_return Failed("sign mismatching, params: " + shown);

  const std::string unescaped = utils::UrlDecode(content);
  const std::string decoded = utils::Base64Decode(unescaped);
  logging::SDebugf("baidunet result: {}, urldecode: {}, base64decode: {}",
                   CutBytes(content, kBodyForLogBytes), CutBytes(unescaped, kBodyForLogBytes),
                   CutBytes(decoded, kBodyForLogBytes));
  std::string id;
  if (auto st = DecodeRecord(std::string_view(decoded), {{"UID", &id}}); !st) {
    co_return Failed("unmarshal VerifyLoginStateResultContent error: " + st.error().message());
  }
  if (auto st = RequireID(id, "uid"); !st) co_return Failed(st.error());
  Result r;
  r.UserName = "bdn" + id;
  r.OpenID = std::move(id);
  r.Sex = 1;
  r.NickName = utils::RandString(20);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<BaiduNet>()); }

}  // namespace thirdparty::baidunet
