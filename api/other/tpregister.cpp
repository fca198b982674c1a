// The automatic registration of a player first seen through an outside channel: the WeChat
// gate and risk query, the per-address limit, the channel block, the gifts and the exchange.
#include <fmt/format.h>

#include "api/other/login.h"
#include "api/other/lua.h"
#include "api/other/registration.h"
#include "api/other/wait.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/const/const.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/record/record.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/pkg/wxtoken/wxtoken.h"
#include "utils/json.h"
#include "utils/json_reader.h"
#include "utils/strings.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

// How long one risk query may take. It is read anew for each query, so SetRiskWait takes effect
// from the next one.
WaitSetting gRiskWait{std::chrono::seconds(4)};

// A channel counts as WeChat if it is the id registered under the name "wechat" or is listed among
// the ids of that name.
bool IsWechatChannel(std::uint16_t userFrom) {
  return userFrom == configs::GetUserFrom("wechat") || configs::IsUserfromId("wechat", userFrom);
}

// Pairs the text for the client with an internal reason. The two are kept apart because many
// different failures share one client text.
Answer Fail(std::string text, std::string err) {
  return Answer{std::move(text), runtime::Error(std::move(err))};
}

// The risk query's log lines; it never changes the outcome.
asio::awaitable<void> RiskQuery(const server::NodeContext& nc, thirdparty::Params& params,
                                const thirdparty::Result& result) {
  const auto& guid = nc.GUID;
  const std::string appID = RegParam(params, "wechat_id");
  const std::string fromText = RegParam(params, "wechat_login_from");
  const std::int64_t loginFrom = utils::Atoi(fromText, 0);
  const std::string ip = pkgutils::Long2IP(nc.IP);
  // Login source 1 uses the access token that came with the player's own login; any other value,
  // or text that Atoi falls back to 0 on, uses the token held for the app id.
  const bool app = loginFrom == 1;

  // Starts as a failure only to have a value before the loop; the first pass overwrites it.
  runtime::Result<int> rank = runtime::Fail("no query");
  // The second pass exists for a stale app token: the first query reports it as invalid,
  // RefreshToken runs, and the next pass fetches the token again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    wxtoken::WXToken token;
    if (app) {
      token.AppId = appID;
      token.AccessToken = result.AccessToken;
    } else {
      std::string id = appID;
      token = co_await wxtoken::GetTokenByApp(std::move(id));
      // A missing token is only logged. The query still goes out with an empty token, and its
      // failure is logged after the loop.
      if (token.AccessToken.empty()) {
        logging::Warn("riskcontrol_config_err, token not found for app",
                      {{"rid", guid.Int()},
                       {"guid", guid.String()},
                       {"platoform appid", nc.AppID},
                       {"platoform channelid", nc.ChannelID},
                       {"wechat appid", appID}});
      }
    }
    rank = co_await getWechatRiskRank(guid.Int(), appID, token.AccessToken, result.OpenID, ip, app);
    // Stops on success and on any error other than an invalid token. The player's own token ends
    // the loop too, since RefreshToken serves only tokens obtained by app id.
    if (rank || app || rank.error().message() != kErrTokenInvalid) break;
    co_await wxtoken::RefreshToken(std::move(token));
  }
  if (!rank) {
    logging::Warn("riskcontrol_failed", {{"rid", guid.Int()},
                                         {"guid", guid.String()},
                                         {"platform appid", nc.AppID},
                                         {"platform chanelid", nc.ChannelID},
                                         {"wechat appid", appID},
                                         {"login_from", loginFrom},
                                         {"openid", result.OpenID},
                                         {"error", rank.error().message()}});
  } else {
    logging::Info("wechat_reg", {{"rid", guid.Int()},
                                 {"guid", guid.String()},
                                 {"platform appid", nc.AppID},
                                 {"platform chanelid", nc.ChannelID},
                                 {"wechat appid", appID},
                                 {"login_from", loginFrom},
                                 {"risk_rank", *rank},
                                 {"risk_rank_str", fmt::format("riskrank{}", *rank)}});
  }
}

}  // namespace

std::chrono::steady_clock::duration GetRiskWait() { return gRiskWait.Get(); }
void SetRiskWait(std::chrono::steady_clock::duration d) { gRiskWait.Set(d); }

// Posts one risk query and returns the rank or an error text. The strings are taken by value, so
// the coroutine owns them across its suspensions whatever the caller does with its own.
asio::awaitable<runtime::Result<int>> getWechatRiskRank(std::uint32_t rid, std::string appID,
                                                        std::string accessToken,
                                                        std::string openID, std::string sourceIP,
                                                        bool app) {
  std::string body = "{\"appid\": ";
  utils::AppendJSONString(body, appID);
  body += ", \"openid\": ";
  utils::AppendJSONString(body, openID);
  body += ", \"scene\": 0, \"client_ip\": ";
  utils::AppendJSONString(body, sourceIP);
  body += "}";
  // The two login sources use different endpoints, so app has to agree with the kind of token
  // passed in.
  const std::string uri = "https://" + configs::Get().WechatAPIHost +
                          (app ? "/publicpoc/sns/getuserriskrank" : "/wxa/getuserriskrank");
  // Must come before the request is built: body is moved away below, and uri does not yet carry
  // the access token.
  if (app) logging::Info("getWechatRiskRank", {{"rid", rid}, {"uri", uri}, {"body", body}});

  httpclient::Request req("POST", uri + "?access_token=" + httpclient::QueryEscape(accessToken));
  req.body = std::move(body);
  req.header["Content-Type"] = {"application/json"};
  req.ctx = httpclient::Context::WithTimeout(GetRiskWait());
  auto resp = co_await httpclient::HTTPRequest(std::move(req));
  if (!resp) co_return runtime::Fail(resp.error());
  // The body is kept in the error text so that the peer's explanation ends up in the
  // riskcontrol_failed log line.
  if (resp->statusCode != 200) {
    co_return runtime::Fail(fmt::format("http {}: {}", resp->statusCode, resp->body));
  }
  // WechatRiskRankResp, read as the peer's decoder reads it.
  std::int64_t code = 0;
  std::string msg;
  std::int64_t riskRank = 0;
  auto read = utils::DecodeRecord(resp->body,
                                  {{"errcode", &code}, {"errmsg", &msg}, {"riskrank", &riskRank}});
  if (!read) co_return runtime::Fail(read.error());
  // These three codes are folded into one fixed text, which RiskQuery compares to decide on a
  // refresh. The test must stay ahead of the general one below, or the retry would never happen.
  if (code == 40001 || code == 40014 || code == 42001) co_return runtime::Fail(std::string(kErrTokenInvalid));
  if (code != 0) co_return runtime::Fail(fmt::format("{}: {}", code, msg));
  co_return static_cast<int>(riskRank);
}

// Runs the checks first, then the exchange with the database server, then the record. An Answer
// without err means the player is registered; each early return carries an error. params and
// result are held by reference, so the caller must keep them alive until the coroutine ends.
asio::awaitable<Answer> tpRegister(server::NodeContextPtr nc, thirdparty::Params& params,
                                   thirdparty::Result& result) {
  const auto& guid = nc->GUID;
  const std::string type = RegParam(params, "type");
  // Both the request type and the verified channel must be WeChat for the gate to apply. Without a
  // verified code, the registration ends here, before any query is made.
  if (type == "wechat" && IsWechatChannel(result.UserFrom)) {
    if (!result.CodeVerified) {
      co_return Fail(consts::UserErrorRet("EU_UNAUTHORIZED_WECHAT_REG",
                                          "unauthorized registration by wechat"),
                     "EU_UNAUTHORIZED_WECHAT_REG");
    }
    // The registration waits for this query, including a possible token refresh and second try,
    // even though its result is only logged.
    co_await RiskQuery(*nc, params, result);
  }

  IPRestriction limit = co_await IsIPRestricted(nc->IP);
  if (limit.err) co_return Answer{std::move(limit.text), std::move(limit.err)};

  // Built before the channel block is checked because the log line below reads it. It is moved
  // into RegisterExchange later and must not be used after that.
  MsgRouteRegisterThirdparty rec = NewMsgRouteRegisterThirdparty(params, result);
  const std::string source = RegParam(params, "min_from");
  logging::Debug("tp_reg_req", [&] {
    return logging::FieldList{{"rid", guid.Int()},
                              {"guid", guid.String()},
                              {"appID", rec.AppID},
                              {"channelID", rec.ChannelID},
                              {"userfrom", rec.UserFrom},
                              {"clientType", rec.ClientType},
                              {"version", rec.Version},
                              {"username", rec.NameText()},
                              {"sex", rec.Sex},
                              {"nickname", rec.NicknameText()},
                              {"ip", nc->IP},
                              {"deviceCode", rec.DevCodeText()},
                              {"source", source}};
  });
  // Being listed is not enough: a channel whose entry is false stays open. The refusal shows
  // guid.Int(), the same number the logs carry as rid, so a player's report can be matched to
  // them.
  const auto& blocks = configs::GetTPRegBlockChanns();
  if (auto it = blocks.find(nc->ChannelID); it != blocks.end() && it->second) {
    co_return Fail(fmt::format("return {{status=10000,msg=\"注册限制, 错误码 {}\"}}", guid.Int()),
                   "CHANNEL_REGISTRATION_BLOCKED");
  }

  const auto* brand = configs::GetBrand();
  // Without a brand the id is 0, so the brand 3 rule below cannot apply.
  const std::int64_t brandID = brand ? brand->ID : 0;
  // Any one condition withholds the gifts. The last looks up the app and channel as a pair: app 5
  // on channel 12 is searched as "5_12".
  const bool noGifts = (brandID == 3 && type == "username") || result.UserFrom == 21 ||
                       result.UserFrom == 22 ||
                       configs::IsRegGiveDisabled(fmt::format("{}_{}", nc->AppID, nc->ChannelID));
  RegisterTrailer trailer;
  trailer.UnionID = result.UnionID;
  trailer.OpenID = result.OpenID;
  // Only the gifts depend on noGifts; the other trailer fields are sent in both cases.
  if (!noGifts) {
    trailer.Gifts = RegistrationGifts();
    logging::Info("giveBuf", {{"rid", guid.Int()}, {"brandid", brandID}, {"type", type}});
  }
  trailer.Source = source;
  trailer.Type = type;
  trailer.City = RegParam(params, "city");

  RegisterOutcome out = co_await RegisterExchange(guid, nc->Done, std::move(rec), std::move(trailer));
  const std::string system(kLuaSystem);
  // Every failure returns the same system text and differs only in the error. Only None goes on,
  // so out.reply is dereferenced below only when no failure was reported.
  switch (out.failure) {
    case RegisterFailure::Send:
      co_return Fail(system, "send to parent: " + out.error);
    case RegisterFailure::Closed:
      co_return Fail(system, "canceled by peer");
    case RegisterFailure::Timeout:
      co_return Fail(system, "timeout");
    case RegisterFailure::Short:
      co_return Fail(system, "bad message");
    case RegisterFailure::None:
      break;
  }
  const MsgRouteRegisterReply& reply = *out.reply;
  // Only 0 continues. Result 254 has its own client text; the others get the system text, and an
  // unlisted value such as 9 is reported as "9 from database server".
  switch (reply.Result) {
    case 0:
      break;
    case 1:
      co_return Fail(system, "bad username");
    case 2:
      co_return Fail(system, "bad nickname");
    case 3:
      co_return Fail(system, "bad spreader");
    case 254:
      co_return Fail("return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}",
                     "two many accounts for the same device");
    default:
      co_return Fail(system, fmt::format("{} from database server", reply.Result));
  }

  record::Params rp = RecordParams(*nc, params);
  record::Identity id = IdentityOf(result);
  auto st = co_await record::ThirdpartyRegister(std::move(rp), std::move(id), reply.UserID);
  // The account already exists on the database server at this point, so a failed record is logged
  // and the registration still counts as successful.
  if (!st) {
    logging::Error("record thridparty register failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", st.error().message()}});
  }
  logging::Info("thirdparty register reply", {{"rid", guid.Int()},
                                              {"guid", guid.String()},
                                              {"userID", reply.UserID},
                                              {"username", reply.Username},
                                              {"userfrom", reply.UserFrom}});
  co_return Answer{};
}

}  // namespace api::other
