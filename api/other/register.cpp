// The account registration of the "register" sub-route: the per-address limit, the account
// builder, the rules of the account type, the SMS code of a phone registration or the proved
// number of a "vodidavi" one, the claimed channel id, the gifts and the exchange with the
// database server.
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "api/other/lua.h"
#include "api/other/records.h"
#include "api/other/registration.h"
#include "api/other/router.h"
#include "api/other/sms.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/record/record.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "utils/decimal.h"
#include "utils/strings.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTypePhone = "phone";
constexpr std::string_view kTypeVodidavi = "vodidavi";
constexpr std::string_view kTypeUsername = "username";

constexpr std::string_view kLuaRegistered = "return {status=0,msg=\"注册成功\"}";
constexpr std::string_view kLuaSendFailed = "return {status=100,msg=\"系统错误，请稍后重试100\"}";

// Builds a refusal: `text` is the Lua reply and `err` the reason, kept apart so that the detail
// stays out of the reply.
Answer Fail(std::string_view text, std::string err) {
  return Answer{std::string(text), runtime::Error(std::move(err))};
}

// "phone", "vodidavi" and "username" stand for themselves; anything else is a phone
// registration.
std::string_view AccountType(std::string_view trimmed) {
  // The result views either the argument or a constant, so it must be copied before the trimmed
  // text goes away.
  if (trimmed == kTypeVodidavi || trimmed == kTypeUsername) return trimmed;
  return kTypePhone;
}

// The record's fields as the request log shows them, the password left out.
std::string RecordText(const MsgRouteRegisterAccount& r) {
  // The doubled braces print as single ones. "Avatar:" and "IP:" are bare labels with no value
  // behind them.
  return fmt::format(
      "{{Version:{} SpreadID:{} AppID:{} ChannelID:{} ClientType:{} UserFrom:{} "
      "InitPropTypeCount:{} Nickname:{} Name:{} Avatar: DevCode:{} IP: Sex:{}}}",
      r.Version, r.SpreadID, r.AppID, r.ChannelID, r.ClientType, r.UserFrom,
      r.InitPropTypeCount, r.NicknameText(), r.NameText(), r.DevCodeText(), r.Sex);
}

// The number of a "vodidavi" registration must be the one its adapter proves from the
// request's access_token or sealed openid.
asio::awaitable<std::optional<runtime::Error>> ProveNumber(thirdparty::Params& params,
                                                           std::string username) {
  // `username` is taken by value and lives in the coroutine's frame; `params` is a reference and
  // must outlive the await. An empty result means proved, and a missing adapter counts as not
  // proved.
  auto adapter = thirdparty::Get(kTypeVodidavi);
  if (!adapter) co_return runtime::Error("vodidavi: number not proved: no adapter");
  thirdparty::VerifyResult proved = co_await adapter->Verify(params);
  if (!proved) {
    co_return runtime::Error("vodidavi: number not proved: " + proved.error().err.message());
  }
  // The adapter may prove a number other than the one being registered, so a successful Verify is
  // not enough by itself.
  if (proved->UserName != username) co_return runtime::Error("vodidavi: number differs");
  co_return std::nullopt;
}

}  // namespace

// Runs the checks in order and stops at the first refusal; the database server is reached after
// they have passed. The address limit comes first, so with the daily limit on, a request refused
// further down has already been counted.
asio::awaitable<Answer> Register(server::NodeContextPtr nc, thirdparty::Params& params) {
  const auto& guid = nc->GUID;
  IPRestriction limit = co_await IsIPRestricted(nc->IP);
  // `err` is set both for a refused address and for a failed store, so this one test stops the
  // registration in either case.
  if (limit.err) co_return Answer{std::move(limit.text), std::move(limit.err)};

  AccountRecord built = NewMsgRouteRegisterAccount(params);
  if (!built.record) co_return Fail(built.text, "NewMsgRouteRegisterAccount");
  MsgRouteRegisterAccount rec = std::move(*built.record);

  const std::string typeSent = RegParam(params, "type");
  // The copy into a string is made within this statement, while the trimmed text that AccountType
  // may point into still exists.
  const std::string type(AccountType(utils::Trim(typeSent)));
  // A name filling all 128 bytes is read whole.
  const std::string username = rec.NameText();
  // The name is read back from the record, already trimmed and cut to 128 bytes, so the checks
  // below judge the same text that is sent.
  const bool isPhone = utils::CheckPhone(username);
  // The two kinds of name must not overlap: a "username" account may not look like a mobile
  // number, and the other two types must be one.
  if (type == kTypeUsername) {
    if (isPhone) {
      co_return Fail("return {status=119,msg=\"不允许使用手机号码作为用户名\"}",
                     "can't use phone number as username");
    }
  } else if (!isPhone) {
    co_return Fail("return {status=1,msg=\"手机号码格式错误1\"}", "bad phone number");
  }

  if (type == kTypePhone) {
    const std::string captcha = RegParam(params, "captcha");
    Answer proof = co_await verifySMS(username, captcha);
    if (proof.err) {
      // The code is a credential: never in a log line.
      co_return Fail(proof.text, fmt::format("verifySMS username={}, captcha=***, err={}", username,
                                             proof.err->message()));
    }
  }
  if (type == kTypeVodidavi) {
    std::optional<runtime::Error> unproved = co_await ProveNumber(params, username);
    // The reply is the general failure text; the exact reason goes into the error.
    if (unproved) co_return Answer{std::string(kLuaFailed), std::move(unproved)};
  }

  const std::string userFromID = utils::Trim(RegParam(params, "userfromid"));
  // Without a "userfromid" the record keeps the "brand" channel id that the builder gave it.
  if (type == kTypeVodidavi && !userFromID.empty()) {
    auto id = utils::ParseDecimal<std::int64_t>(userFromID);
    if (!id) co_return Fail(kLuaFailed, fmt::format("err: userFromId={}", userFromID));
    // The range is tested before the cast, as a wrapped value could hit a listed id: 4294967297
    // would become 1.
    if (*id < 0 || *id > std::numeric_limits<std::uint32_t>::max() ||
        !configs::IsUserfromId(kTypeVodidavi, static_cast<std::uint32_t>(*id))) {
      co_return Fail(kLuaFailed, fmt::format("err: userFromId={} non-existent", userFromID));
    }
    rec.UserFrom = static_cast<std::uint16_t>(*id);
  }
  logging::SInfof("userFromIdStr={}, userfrom={}, reqMsg={}", userFromID, type, RecordText(rec));

  const auto* brand = configs::GetBrand();
  // The second test looks up application and channel joined by an underscore, such as "1001_31".
  // Without gifts the list stays empty and the body carries a gift count of 0.
  const bool noGifts = (brand && brand->ID == 3 && typeSent == kTypeUsername) ||
                       configs::IsRegGiveDisabled(fmt::format("{}_{}", nc->AppID, nc->ChannelID));
  RegisterTrailer trailer;
  if (!noGifts) trailer.Gifts = RegistrationGifts();
  // UnionID, OpenID and Source stay empty here; the encoder still writes a zero byte for each,
  // which keeps the later texts in their places.
  trailer.Type = type;
  trailer.City = RegParam(params, "city");
  logging::Debug("acc_reg_req", {{"rid", guid.Int()}, {"guid", guid.String()}, {"ip", nc->IP}});

  // The wait ends by the reply or the time limit, not when the client leaves.
  std::shared_ptr<gprotocol::Done> noDone;
  // `rec` and `trailer` are moved away and must not be read below; `type` and `username` are
  // separate copies and stay usable.
  RegisterOutcome out =
      co_await RegisterExchange(guid, std::move(noDone), std::move(rec), std::move(trailer));
  switch (out.failure) {
    case RegisterFailure::Send:
      co_return Fail(kLuaSendFailed, "send to parent: " + out.error);
    case RegisterFailure::Short:
      logging::SErrorf("register faild, tpParams.RawParams={}, userFromIdStr={}, userfrom={}",
                       MaskedParams(params.RawParams), userFromID, type);
      co_return Fail(kLuaSystem, "bad message");
    // Closed answers like Timeout: in both cases no reply came and the outcome on the database
    // server is unknown.
    case RegisterFailure::Timeout:
    case RegisterFailure::Closed:
      co_return Fail(kLuaSystem, "timeout");
    case RegisterFailure::None:
      break;
  }
  // Every failure has returned above, and RegisterExchange sets a reply whenever the failure is
  // None, so the dereference holds.
  const MsgRouteRegisterReply& reply = *out.reply;
  logging::Info("register reply", {{"rid", guid.Int()},
                                   {"guid", guid.String()},
                                   {"username", reply.Username},
                                   {"userID", reply.UserID},
                                   {"userfrom", reply.UserFrom},
                                   {"result", reply.Result},
                                   {"tpParams.RawParams", MaskedParams(params.RawParams)},
                                   {"userFromIdStr", userFromID},
                                   {"type", type}});
  // Result 0 goes on to the registration log; a code without a case, such as 7, ends as a system
  // error.
  switch (reply.Result) {
    case 0:
      break;
    case 1:
      co_return Fail("return {status=100,msg=\"用户名已存在\"}", "username exist");
    case 2:
      co_return Fail("return {status=100,msg=\"昵称不合法\"}", "nickname exist");
    case 3:
      co_return Fail("return {status=100,msg=\"推荐人不存在\"}", "spreader not exist");
    case 254:
      co_return Fail("return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}",
                     "two many accounts for the same device");
    default:
      co_return Fail(kLuaSystem, "unknown");
  }

  // From here the account exists on the database server.
  record::Params rp = RecordParams(*nc, params);
  std::string recType = type;
  std::string recName = username;
  auto st = co_await record::Register(std::move(recType), std::move(recName), reply.UserID,
                                      std::move(rp));
  // A failed log entry does not undo the account, so it is logged and the client still gets status
  // 0.
  if (!st) {
    logging::Error("record register failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", st.error().message()}});
  }
  co_return Answer{std::string(kLuaRegistered), std::nullopt};
}

}  // namespace api::other
