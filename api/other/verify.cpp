// Verification of an outside-channel login and the login step it hands on.
#include <fmt/format.h>

#include "api/other/login.h"
#include "api/other/lua.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "utils/trim.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

// The low 32 bits of a decimal integer; 0 for anything else.
std::uint32_t UserIDParam(std::string_view s) {
  // Accepts one optional sign and then decimal digits only, so "12a", " 7" and a lone "-" give 0.
  // The range is checked as signed 64-bit first and the cut to 32 bits comes last: "4294967297"
  // gives 1 and "-1" gives 4294967295.
  if (s.empty()) return 0;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Tested before the multiply so that v * 10 + 9 still fits: the largest v let through is
    // 1844674407370955160, which grows to at most 18446744073709551609.
    if (v > (UINT64_MAX - 9) / 10) return 0;  // beyond 64 bits: no number
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return 0;
  // ~v + 1 negates in unsigned arithmetic, which is defined even for 2^63, where negating a signed
  // value would overflow.
  return static_cast<std::uint32_t>(neg ? (~v + 1) : v);
}

VerifyFailed Refused(std::string text, std::string err) {
  return VerifyFailed{std::move(text), runtime::Error(std::move(err))};
}


// The client type route 21770 carries: the brand's bits added to the connection's.
std::uint16_t SentClientType(const server::NodeContext& nc) {
  const auto* brand = configs::GetBrand();
  // An OR, not a sum: 0x03 with 0x01 stays 0x03. Without a brand the connection's own type goes
  // out unchanged.
  return static_cast<std::uint16_t>((brand ? brand->Client : 0) | nc.ClientType);
}

}  // namespace

// Builds the routed message and leaves the sending to the caller. Servers and brand are looked up
// on each call, so a login step run later addresses the user server known at that moment.
runtime::Result<gprotocol::Message> NewLoginByOther(const server::NodeContext& nc,
                                                    std::uint32_t userID,
                                                    const thirdparty::Result& r) {
  auto userServer = center::GetUserServer();
  if (!userServer) return runtime::Fail("user server is offline");
  auto loginServer = center::GetLoginServer();
  const auto* brand = configs::GetBrand();

  MsgRouteLoginByOtherV3 rec;
  rec.UserID = userID;
  rec.SetUserName(r.UserName);
  rec.Version = nc.Version;
  rec.AppID = nc.AppID;
  rec.ChannelID = nc.ChannelID;
  rec.UserFrom = r.UserFrom;
  rec.ClientType = SentClientType(nc);
  rec.IsLusmaPlatform = brand && brand->ID == 2 ? 1 : 0;
  rec.IP = nc.IP;

  gprotocol::Message msg = gprotocol::NewMessage(consts::MsgIDLoginUserByOtherV3);
  gprotocol::MsgBaseRoute route;
  route.GUID = nc.GUID;
  // A missing login server only leaves the sender ID at 0; a missing user server has already
  // failed the call, as there is nowhere to route to.
  route.FromServer = static_cast<std::uint16_t>(loginServer ? loginServer->ID : 0);
  route.ToServer = static_cast<std::uint16_t>(userServer->ID);
  route.ServerType = static_cast<std::uint16_t>(userServer->Type);
  msg.SetRoute(route);
  msg.SetBody(rec.Encode());
  return msg;
}

std::string_view VerifyRefusalText(std::string_view key) {
  return key == "wechat" ? kLuaFailed : kLuaSystem;
}

bool IsWechatSecondLogin(std::string_view key, const thirdparty::Params& params) {
  // A non-empty code makes it a first login even when an openid comes along with it.
  return key == "wechat" && params.Get("code").empty() && !params.Get("openid").empty();
}

// Settles the channel id in a fixed order: the client's claimed userfromid, then the one the
// adapter put in the result, then the one configured for the key. It writes the choice into res,
// and tpVerify relies on that, since the login step reads UserFrom from the same result.
std::expected<std::uint32_t, VerifyFailed> SettleVerified(const server::NodeContext& nc,
                                                          const std::string& key,
                                                          thirdparty::Params& params,
                                                          thirdparty::Result& res,
                                                          std::string_view failText,
                                                          bool secondLogin) {
  const std::string idText(utils::TrimSet(params.Get("userfromid"), " "));
  if (!idText.empty()) {
    std::uint32_t id = 0;
    // The digit check stands beside the parser so that a sign or other stray character is refused
    // whatever the parser accepts.
    if (!configs::UserfromIdStrToInt(idText, id) ||
        idText.find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected(Refused(std::string(failText), "err: userFromId=" + idText));
    }
    if (!configs::IsUserfromId(key, id)) {
      return std::unexpected(
          Refused(std::string(failText), "err: userFromId=" + idText + " non-existent"));
    }
    res.UserFrom = static_cast<std::uint16_t>(id);
  } else if (res.UserFrom == 0) {
    res.UserFrom = configs::GetUserFrom(key);
    if (res.UserFrom == 0) {
      return std::unexpected(Refused(std::string(failText), key + " not configed"));
    }
  }

  // OpenID and Custom are credentials for some channels: left out of both lines.
  logging::SInfof("userFromIdStr={}, userfrom={}, tpResult={{UserID:{} UserName:{} UnionID:{} "
                  "UserFrom:{} Sex:{} AvatarURL:{} NickName:{}}}",
                  idText, key, res.UserID, res.UserName, res.UnionID, res.UserFrom, res.Sex,
                  res.AvatarURL, res.NickName);
  // Set only once the channel is settled, so a refusal above leaves this parameter as it was.
  params.Set("type", key);
  logging::Info("thirdparty verify", {{"rid", nc.GUID.Int()},
                                      {"guid", nc.GUID.String()},
                                      {"userfrom", key},
                                      {"username", res.UserName},
                                      {"unionID", res.UnionID},
                                      {"sex", res.Sex},
                                      {"avatar", res.AvatarURL},
                                      {"nickname", res.NickName},
                                      {"seclogin", secondLogin}});
  return UserIDParam(params.Get("userid"));
}

// Runs the adapter, settles the channel and returns the login step without running it. params is a
// reference held across the wait on the adapter, so the caller must keep it alive until this
// coroutine ends.
asio::awaitable<VerifyOutcome> tpVerify(server::NodeContextPtr nc, std::string key,
                                        thirdparty::Params& params) {
  const auto& guid = nc->GUID;
  const std::string failText(VerifyRefusalText(key));
  const bool secondLogin = IsWechatSecondLogin(key, params);

  auto adapter = thirdparty::Get(key);
  if (!adapter) co_return std::unexpected(Refused(failText, key + " isn't support"));

  // Moves the message and error out of the failure, so use it once per failure. An adapter that
  // gives no message gets the key's default text.
  auto refusal = [&](thirdparty::Failure& f) {
    return VerifyFailed{f.Msg.empty() ? failText : std::move(f.Msg), std::move(f.err)};
  };
  auto res = std::make_shared<thirdparty::Result>();
  // The second login takes no circuit breaker entry, so an open breaker does not stop it and its
  // failures are not marked here.
  if (secondLogin) {
    thirdparty::VerifyResult v = co_await adapter->Verify(params);
    if (!v) {
      logging::Debug("tper.Verify1", {{"rid", guid.Int()}, {"userfrom", key}});
      co_return std::unexpected(refusal(v.error()));
    }
    *res = std::move(*v);
  } else {
    // The entry lives through the wait on the adapter. Only a failed Verify marks it as an error;
    // refusals from SettleVerified come after it is gone.
    auto entry = circuitbreaker::Entry(key);
    if (!entry) {
      co_return std::unexpected(
          Refused(std::string(kLuaBusy), "circuit breaker is open login"));
    }
    thirdparty::VerifyResult v = co_await adapter->Verify(params);
    if (!v) {
      logging::Debug("tper.Verify2", {{"rid", guid.Int()}, {"userfrom", key}});
      entry->SetError();
      co_return std::unexpected(refusal(v.error()));
    }
    *res = std::move(*v);
  }

  auto userID = SettleVerified(*nc, key, params, *res, failText, secondLogin);
  if (!userID) co_return std::unexpected(std::move(userID.error()));
  Verified out;
  out.result = res;
  // Copies nc, the id and the result pointer instead of referring to them, because it may run
  // after this coroutine's frame is gone.
  out.login = [nc, id = *userID, res]() {
    auto msg = NewLoginByOther(*nc, id, *res);
    if (msg) {
      const auto* brand = configs::GetBrand();
      logging::Info("client ClientType", {{"rid", nc->GUID.Int()},
                                          {"nc.ClientType", nc->ClientType},
                                          {"configs.GetBrand().Client", brand ? brand->Client : 0},
                                          {"rlboMsg.ClientType", SentClientType(*nc)}});
    }
    return msg;
  };
  co_return out;
}

}  // namespace api::other
