/*
 * Checks an access token with one GET and reads the user id out of the signed reply. Verify finds
 * the application in the State that Config filled, sends the query, then tests the result code,
 * the signature and the content in that order. The content is unescaped and base64-decoded before
 * its JSON gives the UID.
 */
#include "internal/thirdparty/baidunet/baidunet.h"

#include <fmt/format.h>

#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"
#include "utils/strings.h"

namespace thirdparty::baidunet {

runtime::Status BaiduNet::Config(const std::string& section) {
  auto state = BaiduLoginState::Decode(section, kKey, "baidunet_login_state_url");
  if (!state) return std::unexpected(state.error());
  State = std::move(*state);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> BaiduNet::Verify(Params& params) {
  auto token = Require(params, "access_token", "param(access_token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(State.Apps, appID);
  if (!app) co_return Failed(fmt::format("get baidunet appinfo failed, appid: {}", appID));

  // The values reach the query through BuildQueryURL's UrlValue.
  httpclient::Values query = BaiduStateRequest(*app, *token);
  // Must be taken before query is moved into the call; the failure messages quote it.
  const std::string shown = BaiduStateShown(query);
  std::string url = State.URL;
  httpclient::Values noHeader;
  auto body = co_await CallGet(std::move(url), std::move(query), std::move(noHeader));
  if (!body) {
    co_return Failed(fmt::format("get failed, url: {}, params: {}, error: {}", RedactURL(State.URL),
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
  // Tested ahead of the signature so that the service's own words reach the caller: code 2 with
  // ResultMsg "busy 100% now" is refused with that text, not as a sign mismatch.
  if (resultCode != "1") co_return Refused(resultCode, runtime::Error(resultMsg));
  // The signature covers content exactly as received, still escaped and in base64, so neither
  // decoding may come before this check.
  if (!BaiduReplySigned(*app, resultCode, content, sign)) {
    co_return Failed("sign mismatching, params: " + shown);
  }

  const std::string unescaped = utils::UrlDecode(content);
  const std::string decoded = utils::Base64Decode(unescaped);
  logging::SDebugf("baidunet result: {}, urldecode: {}, base64decode: {}",
                   CutBytes(content, kBodyForLogBytes), CutBytes(unescaped, kBodyForLogBytes),
                   CutBytes(decoded, kBodyForLogBytes));
  std::string id;
  // The two decoders return plain strings without a status, so damaged content shows up here: a
  // content of %zz ends with this unmarshal error.
  if (auto st = DecodeRecord(std::string_view(decoded), {{"UID", &id}}); !st) {
    co_return Failed("unmarshal VerifyLoginStateResultContent error: " + st.error().message());
  }
  if (auto st = RequireID(id, "uid"); !st) co_return Failed(st.error());
  Result r;
  // The prefix keeps this channel's names apart from baidu's: UID 9 is bdn9 here and baidu9 there.
  // It is built before id is moved away.
  r.UserName = "bdn" + id;
  r.OpenID = std::move(id);
  r.Sex = 1;
  r.NickName = utils::RandString(20);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<BaiduNet>()); }

}  // namespace thirdparty::baidunet
