/*
 * Turns an access token into a login result through one form POST. Config decodes the section into
 * State, and Verify picks the application there by the request's AppID before it sends anything.
 * The reply is then opened in layers: the outer record, its code and signature, and last the
 * signed content, whose UID names the account.
 */
#include "internal/thirdparty/baidu/baidu.h"

#include <fmt/format.h>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::baidu {

runtime::Status Baidu::Config(const std::string& section) {
  auto state = BaiduLoginState::Decode(section, kKey, "baidu_login_state_url");
  if (!state) return std::unexpected(state.error());
  State = std::move(*state);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Baidu::Verify(Params& params) {
  auto token = Require(params, "access_token", "param(access_token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(State.Apps, appID);
  if (!app) co_return Failed(fmt::format("get baidu appinfo failed, appid: {}", appID));

  httpclient::Values form = BaiduStateRequest(*app, *token);
  // Must be taken before form is moved into the call. The later messages quote it, and the tests
  // expect token and signature in it as ***.
  const std::string shown = BaiduStateShown(form);
  std::string url = State.URL;
  httpclient::Values noHeader;
  auto body = co_await CallPostForm(std::move(url), std::move(form), std::move(noHeader));
  if (!body) {
    co_return Failed(fmt::format("post failed, url: {}, params: {}, error: {}",
                                 RedactURL(State.URL), shown, body.error().message()));
  }

  std::string resultCode, sign, content, uid;
  if (auto st = DecodeRecord(
          std::string_view(*body),
          {{"ResultCode", &resultCode}, {"Sign", &sign}, {"Content", &content}, {"UID", &uid}});
      !st) {
    co_return Failed("unmarshal BaiduVerifyLoginStateResult error: " + st.error().message());
  }
  // Code and signature share one message, so code 0 with a good signature also reads as a
  // mismatch. The signature covers content as received, so this check comes before unescaping.
  if (resultCode != "1" || !BaiduReplySigned(*app, resultCode, content, sign)) {
    co_return Failed("sign mismatching, params: " + shown);
  }

  std::string id;
  if (auto st = DecodeRecord(utils::UrlDecode(content), {{"UID", &id}}); !st) {
    co_return Failed("unmarshal BaiduVerifyLoginStatusResultContent error: " +
                     st.error().message());
  }
  if (auto st = RequireID(id, "uid"); !st) co_return Failed(st.error());
  Result r;
  // Built before id is moved away: UID 9 gives baidu9 with OpenID 9.
  r.UserName = "baidu" + id;
  r.OpenID = std::move(id);
  r.Sex = 1;
  r.NickName = utils::RandString(16);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Baidu>()); }

}  // namespace thirdparty::baidu
