/*
 * Checks a player's game token with one GET to the platform and turns the answer into an account
 * or a coded refusal. Config has to succeed first, since it fills the application map and the
 * endpoint that Verify reads. Verify tests the parameters, the configured game and the URL in that
 * order before it sends anything, then decodes the body and decides by its result code. Its
 * failures go through ClientFailure or ServerFailure, which pair the error with the reply text.
 */
#include "internal/thirdparty/kuaishoumul/kuaishoumul.h"

#include <fmt/format.h>

#include "configs/thirdparty.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/section.h"

namespace thirdparty::kuaishoumul {
namespace {

// Used with both helpers: ClientFailure for a missing parameter, ServerFailure for a token the
// platform calls invalid or expired.
constexpr std::string_view kParams = "EC_KUAISHOUMUL_PARAMS";
constexpr std::string_view kServer = "ES_KUAISHOUMUL";

constexpr std::int64_t kOK = 1;
constexpr std::int64_t kRefused = 100200100;
constexpr std::int64_t kInvalidToken = 100202000;
constexpr std::int64_t kExpiredToken = 100202001;

// The reply text is built from err before err is moved into the failure; the other order would
// read a moved-from error.
std::unexpected<Failure> ClientFailure(std::string_view code, std::string text) {
  runtime::Error err(std::move(text));
  std::string msg = consts::ClientErrorRet(code, err);
  return FailWith(std::move(err), std::move(msg));
}

std::unexpected<Failure> ServerFailure(std::string_view code, runtime::Error err) {
  std::string msg = consts::ServerErrorRet(code, err);
  return FailWith(std::move(err), std::move(msg));
}

struct UserInfoResponse {
  // Zero is none of the codes handled in Verify, so an unset result cannot count as acceptance.
  std::int64_t Result = 0;
  std::string ErrorMsg;
  std::string GameID;
  std::string UserName;
  std::string UserHead;
  std::string UserGender;
};

}  // namespace

// Decoding goes into locals, and the members change only once it has succeeded, so a bad section
// leaves the previous settings whole.
runtime::Status KuaiShouMul::Config(const std::string& section) {
  std::map<std::string, kuaishoumul::Config> apps;
  std::string url;
  auto st = DecodeSection(section, kKey,
                          {AppChanMap("apps", &apps,
                                      [](kuaishoumul::Config& c) -> SectionFields {
                                        return {{"appid", &c.AppID}};
                                      }),
                           {"user_info_url", &url}});
  if (!st) return st;
  Apps = std::move(apps);
  UserInfoURL = std::move(url);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> KuaiShouMul::Verify(Params& params) {
  const std::string gameID = params.Get("game_id");
  if (gameID.empty()) co_return ClientFailure(kParams, "empty game_id");
  const std::string gameToken = params.Get("game_token");
  if (gameToken.empty()) co_return ClientFailure(kParams, "empty game_token");

  // Exactly the application and channel: an entry of the application alone does not serve.
  const std::string key =
      fmt::format("{}-{}", params.NodeContext.AppID, params.NodeContext.ChannelID);
  auto app = Apps.find(key);
  if (app == Apps.end()) {
    co_return ServerFailure(kServer, runtime::Error("app not configured " + key));
  }
  logging::Info("KuaiShouMulOK ", {{"app", key}});

  const httpclient::Values query = {
      {"app_id", app->second.AppID}, {"game_id", gameID}, {"game_token", gameToken}};
  const std::string url = fmt::format("{}?{}", UserInfoURL, httpclient::EncodeForm(query));
  // An empty setting is tested by itself, because the joined text would still hold the query, as
  // in "?app_id=...".
  if (auto wire = httpclient::WireURL(url); !wire || UserInfoURL.empty()) {
    runtime::Error err = wire ? runtime::Error("empty user_info_url") : wire.error();
    co_return ServerFailure("ES_KUAISHOUMUL_NEWREQ", std::move(err));
  }
  // Any status is read: the platform's verdict is in the body.
  httpclient::Request req("GET", url);
  auto rsp = co_await CallDo(std::move(req));
  if (!rsp) co_return ServerFailure("ES_KUAISHOUMUL_SENDREQ", rsp.error());

  UserInfoResponse r;
  if (auto st = DecodeRecord(rsp->body, {{"result", &r.Result},
                                         {"error_msg", &r.ErrorMsg},
                                         {"game_id", &r.GameID},
                                         {"user_name", &r.UserName},
                                         {"user_head", &r.UserHead},
                                         {"user_gender", &r.UserGender}});
      !st) {
    co_return ServerFailure("ES_KUAISHOUMUL_PARSERSP", st.error());
  }
  // The platform's own text is passed on only for kRefused. An unlisted result is reported by
  // number, so 7 gives "code 7".
  switch (r.Result) {
    case kOK:
      break;
    case kRefused:
      co_return ServerFailure(kServer, runtime::Error(r.ErrorMsg));
    case kInvalidToken:
      co_return ServerFailure(kParams, runtime::Error("invalid game_token"));
    case kExpiredToken:
      co_return ServerFailure(kParams, runtime::Error("expired game_token"));
    default:
      co_return ServerFailure(kServer, runtime::Error(fmt::format("code {}", r.Result)));
  }
  Result out;
  out.UserName = gameID;
  out.OpenID = gameID;
  out.AvatarURL = std::move(r.UserHead);
  // The match is exact: "M" gives 1, while "m", "F" and an empty value give 0.
  out.Sex = r.UserGender == "M" ? 1 : 0;
  out.NickName = std::move(r.UserName);
  // The lookup name is "kuaigame", not the channel key; with both configured, the "kuaigame"
  // number is the one used.
  out.UserFrom = configs::GetUserFrom("kuaigame");
  co_return out;
}

void Register() { Set(kKey, std::make_shared<KuaiShouMul>()); }

}  // namespace thirdparty::kuaishoumul
