/*
 * Turns either a stated openid or a login code into an account. Verify looks at openid first and
 * then finishes without a network call; otherwise it trades the code for an openid at the session
 * URL, logs a masked summary and checks the reply. Both ways end in Account, so the derived names
 * cannot drift apart.
 */
#include "internal/thirdparty/douyinh5/douyinh5.h"

#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"
#include "utils/json.h"

namespace thirdparty::douyinh5 {
namespace {

// The account of an openid, the same for a code login and an openid login.
Result Account(std::string openid) {
  Result r;
  // Both names are derived before openid is moved out. For "o1" the nickname is Md5Sum("o1"), and
  // the user name is the same digest behind "dyh5".
  r.NickName = utils::Md5Sum(openid);
  r.UserName = "dyh5" + r.NickName;
  r.OpenID = std::move(openid);
  return r;
}

}  // namespace

runtime::Status DouyinH5::Config(const std::string& section) {
  std::string appID, secret, url;
  auto st = DecodeSection(section, kKey,
                          {{"app_id", &appID}, {"secret", &secret}, {"jscode2session_url", &url}});
  if (!st) return st;
  // The three settings are replaced only once all of them decoded, so a failed call changes
  // nothing.
  AppID = std::move(appID);
  Secret = std::move(secret);
  Jscode2sessionURL = std::move(url);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> DouyinH5::Verify(Params& params) {
  // An empty openid counts as absent and falls through to the exchange. When openid and code are
  // both sent, the code is ignored.
  if (std::string openid = params.Get("openid"); !openid.empty()) {
    co_return Account(std::move(openid));
  }
  auto code = Require(params, "code", "param(code) is required");
  if (!code) co_return Failed(code.error());

  // Values reach the URL through BuildQueryURL's UrlValue.
  httpclient::Values query = {{"appid", AppID},
                              {"secret", Secret},
                              {"code", *code},
                              {"anonymous_code", params.Get("anonymous_code")}};
  httpclient::Values header = {{"Content-Type", "application/json"}};
  std::string url = Jscode2sessionURL;  // a named local: g++ 12 and co_await arguments
  auto body = co_await CallGet(std::move(url), std::move(query), std::move(header));
  if (!body) {
    co_return Failed("douyinh5_verify_failed, failed to make request, error: " +
                     body.error().message());
  }

  std::int64_t errNo = 0;
  std::string sessionKey, openid, anonymousOpenid;
  if (auto st = DecodeRecord(*body, {{"error", &errNo},
                                     {"session_key", &sessionKey},
                                     {"openid", &openid},
                                     {"anonymous_openid", &anonymousOpenid}});
      !st) {
    co_return Failed("douyinh5_verify_failed, failed to unmarshal result, result: " +
                     BodyForLog(*body) + ", error: " + st.error().message());
  }
  // The summary is put together from chosen fields instead of logging the body, which keeps
  // session_key out, and both ids are masked. AppendJSONString supplies the quotes and escapes
  // that the surrounding text leaves out.
  std::string result = "{\"error\":" + std::to_string(errNo) + ",\"openid\":";
  utils::AppendJSONString(result, MaskID(openid));
  result += ",\"anonymous_openid\":";
  utils::AppendJSONString(result, MaskID(anonymousOpenid));
  result += "}";
  // Logged ahead of the error check, so a refused exchange leaves a record too.
  logging::Info("douyinh5_verify_finished", {{"result", result}});
  if (errNo != 0) {
    co_return Failed("douyinh5_verify_failed, returned err_no is not 0, url:" +
                     RedactURL(Jscode2sessionURL) + " result:" + BodyForLog(*body) + "  ");
  }
  // An error of 0 does not prove that an id came back: {"error":0} alone decodes and gets this
  // far. Without this check all such replies would share one account.
  if (openid.empty()) co_return Failed("douyinh5_verify_failed, empty openid");
  co_return Account(std::move(openid));
}

void Register() { Set(kKey, std::make_shared<DouyinH5>()); }

}  // namespace thirdparty::douyinh5
