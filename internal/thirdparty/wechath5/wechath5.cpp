/*
 * Logs a player in by handing the client's token to a login service and turning its JSON reply
 * into a Result. Config stores the service's address, and Verify reads it, so Config has to run
 * first. Verify stops at the first failure, in this order: missing token, failed call, unreadable
 * reply, then a non-zero code or an empty openid.
 */
#include "internal/thirdparty/wechath5/wechath5.h"

#include <chrono>

#include "configs/thirdparty.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"

namespace thirdparty::wechath5 {
namespace {

struct WechatRspData {
  std::string username;
  std::string nickname;
  std::string openid;
  std::string avatar;
  std::int32_t sex = 0;
};

struct WechatRsp {
  std::int32_t code = 0;
  std::string msg;
  WechatRspData data;
};

// The first 12 characters of the upper-case MD5 of the Unix time in seconds.
std::string TimeNick() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Two calls within the same second give the same name, so the result is not unique.
  return Md5Upper(std::to_string(secs)).substr(0, 12);
}

}  // namespace

runtime::Status WechatH5::Config(const std::string& section) {
  std::string url;
  auto st = DecodeSection(section, kKey, {{"userinfo_url", &url}});
  // Returning before the assignment keeps the previous address when the section does not decode.
  if (!st) return st;
  UserInfoURL = std::move(url);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> WechatH5::Verify(Params& params) {
  auto token = Require(params, "accessToken", "param(access_token) is required");
  if (!token) co_return Failed(token.error());

  // No parameters, so no body; no headers. Arguments are named locals (g++ 12 and co_await).
  std::string url = UserInfoURL + "?token=" + UrlValue(*token);
  httpclient::Values noParams, noHeaders;
  auto body = co_await CallPostForm(std::move(url), std::move(noParams), std::move(noHeaders));
  if (!body) {
    // The address shown is built from UserInfoURL, not from the local url, whose query holds the
    // token.
    co_return Failed("post failed, url: " + RedactURL(UserInfoURL) +
                     ", error: " + body.error().message());
  }

  WechatRsp rsp;
  auto& d = rsp.data;
  if (auto st = DecodeRecord(*body, {{"code", &rsp.code},
                                     {"msg", &rsp.msg},
                                     {"data",
                                      {{"username", &d.username},
                                       {"nickname", &d.nickname},
                                       {"openid", &d.openid},
                                       {"avatar", &d.avatar},
                                       {"sex", &d.sex}}}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  // A code of 0 without an openid is refused too: {"code":0,"data":{"username":"u1"}} ends as
  // "openID:, code:0". The openid is masked because it goes into the error text.
  if (rsp.code != 0 || d.openid.empty()) {
    co_return Refused(rsp.code, runtime::Error("openID:" + MaskID(d.openid) +
                                               ", code:" + std::to_string(rsp.code)));
  }
  Result r;
  r.UserName = d.username;  // the service's account name
  r.Sex = d.sex;
  r.AvatarURL = d.avatar;
  r.OpenID = d.openid;
  r.NickName = d.nickname.empty() ? TimeNick() : d.nickname;
  r.UserFrom = configs::GetUserFrom("wechat");
  co_return r;
}

void Register() { Set(kKey, std::make_shared<WechatH5>()); }

}  // namespace thirdparty::wechath5
