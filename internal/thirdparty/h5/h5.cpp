/*
 * Signs a player in by asking the configured user-info service about the open id and access token
 * the client sent. Config must have succeeded first, since Verify builds its request from the
 * settings stored there. Verify checks the parameters, sends one signed GET and then judges the
 * reply in two steps: the code decides acceptance, and the data object supplies the profile. A
 * failed step ends the coroutine, so the Result is built after both have passed.
 */
#include "internal/thirdparty/h5/h5.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/pkg/thirdparty/ktsign.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "utils/codec.h"

namespace thirdparty::h5 {
namespace {

std::string UnixMillis() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

runtime::Status H5::Config(const std::string& section) {
  // Decoding fills locals and the members change after it succeeds, so a bad section leaves the
  // earlier settings whole.
  std::string url, path, appID, secret;
  auto st = DecodeSection(
      section, kKey, {{"url", &url}, {"path", &path}, {"app_id", &appID}, {"secret", &secret}});
  if (!st) return st;
  URL = std::move(url);
  Path = std::move(path);
  AppID = std::move(appID);
  Secret = std::move(secret);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> H5::Verify(Params& params) {
  auto openID = Require(params, "openId", "param(openId) is required");
  if (!openID) co_return Failed(openID.error());
  auto token = Require(params, "accessToken", "param(accessToken) is required");
  if (!token) co_return Failed(token.error());

  KTRequest req;
  req.url = URL + Path;
  // The signature takes the path by itself, so it travels apart from the full URL.
  req.signPath = Path;
  req.headers = {{"X-KT-AppId", AppID},
                 {"X-KT-Timestamp", UnixMillis()},
                 {"X-KT-Nonce", utils::Md5Sum(UnixMillis())}};
  req.query = {{"accessToken", *token}, {"openId", *openID}};
  req.secret = Secret;
  auto body = co_await KTGet(req);
  if (!body) co_return Failed(body.error());

  // The code is kept as raw JSON and ReplyCode turns it into a number, with an error of its own if
  // it can't.
  nlohmann::json codeField;
  std::string msg;
  nlohmann::json data;
  if (auto st = DecodeRecord(std::string_view(*body),
                             {{"code", &codeField}, {"msg", &msg}, {"data", &data}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  // Code 0 accepts the client's open id.
  auto read = ReplyCode(codeField, "code");
  if (!read) co_return Failed(std::move(read.error()));
  const std::int64_t code = *read;
  if (code != 0) {
    co_return Refused(
        code, runtime::Error(fmt::format("get h5userinfo failed, code: {}, msg: {}", code, msg)));
  }
  // The profile is needed for the nickname, avatar and sex.
  if (data.is_null()) co_return Failed("get h5userinfo failed, empty data");
  std::string nick, avatar;
  std::int64_t sex = 0;
  if (auto st = DecodeRecord(data, {{"nickName", &nick}, {"sex", &sex}, {"headImgUrl", &avatar}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }

  Result r;
  // The account name comes from the request's open id; nothing in the reply can change it.
  r.UserName = PrefixMd5("h5", *openID);
  r.NickName = std::move(nick);
  r.AvatarURL = std::move(avatar);
  // A sex of 2 becomes 0, while 0, 1 and other values become 1.
  r.Sex = sex == 2 ? 0 : 1;
  co_return r;
}

void Register() { Set(kKey, std::make_shared<H5>()); }

}  // namespace thirdparty::h5
