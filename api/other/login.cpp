// The outside-channel login pipeline and its login exchange.
#include "api/other/login.h"

#include <fmt/format.h>

#include <atomic>

#include "api/username/exchange.h"
#include "api/other/lua.h"
#include "api/other/wait.h"
#include "configs/configs.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/env/accmerge.h"
#include "internal/env/testusers.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/record/record.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/server/reply_channel.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

WaitSetting gLoginWait{std::chrono::seconds(5)};
WaitSetting gUpgradeWait{std::chrono::seconds(10)};

// A device code of forty ones is shared by many devices: it does not pick the hall.
constexpr std::string_view kSharedDeviceCode = "1111111111111111111111111111111111111111";

LoginAnswer Failed(std::uint8_t result, std::string text, std::string err) {
  return LoginAnswer{result, std::move(text), runtime::Error(std::move(err))};
}

// Writes two lower-case digits per byte, high half first and without separators: the bytes 0x0a
// 0xf3 become "0af3".
std::string Hex(const gprotocol::UUID& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : g.bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Where the player goes: the hall, its address texts and the login data.
struct HallPlace {
  username::ChosenHall choice;
  std::int64_t weight = 0;
  std::string url;
  std::string serverIPArr;
  std::string loginData;
};

// The hall answer's steps with this login's weight and hash: a WebSocket client keeps the
// reply's weight; a shared device code does not pick the hall.
asio::awaitable<std::optional<HallPlace>> PlaceOnHall(const server::NodeContext& nc,
                                                      std::uint32_t userID, std::uint32_t hallID,
                                                      std::int64_t replyWeight) {
  // Without a WebSocket the reply's weight is replaced by the one looked up for the device, and
  // the hash is filled only for a device code other than the shared one; on the other paths it
  // keeps its default.
  username::HallKey key{replyWeight, userID};
  if (!nc.IsWebsocket) {
    const std::string device = nc.DeviceCodeText();
    key.weight = co_await env::GetWeight(device);
    if (device != kSharedDeviceCode) key.hash = username::HallHash(nc, userID);
  }
  auto chosen = username::ChooseHall(nc, userID, hallID, key);
  // No hall is an expected outcome: tpLogin turns the empty optional into result 6 with
  // kLuaNoHall.
  if (!chosen) co_return std::nullopt;
  HallPlace p;
  p.choice = std::move(*chosen);
  p.weight = key.weight;
  const auto addrs = username::HallAddresses(nc, p.choice);
  p.url = addrs.front();
  // Only a WebSocket client gets the full list: addresses A and B give "A;B". For others the text
  // stays empty and the reply carries serveriparr="".
  if (nc.IsWebsocket) {
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      if (i > 0) p.serverIPArr += ';';
      p.serverIPArr += addrs[i];
    }
  }
  p.loginData = co_await username::VirtualLoginData(nc, userID);
  co_return p;
}

// Compares without regard to ASCII case: "True" and "true" count, "1" and an empty value do not.
bool DetailForm(const thirdparty::Params& params) {
  std::string d = params.Get("detail");
  for (char& c : d) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return d == "TRUE";
}

// Doubled braces are literal braces to fmt. Quote adds its own quotation marks, so its
// placeholders stand bare, while LuaEscape values need the quotes written in the format. The table
// stays open until logindata closes it, so further pairs must go in before that line and start
// with a comma.
std::string SuccessText(const thirdparty::Params& params, const thirdparty::Result& r,
                        const MsgRouteLoginByOtherReplyV3& reply, const HallPlace& p,
                        const Profile& profile) {
  using consts::LuaEscape;
  std::string s = fmt::format(
      "return {{status=0,code=\"{}\",id={},msg=\"ok\",hallid={},port={},weight={},url=\"{}\","
      "serveriparr={},ip={},ttt=\"abc\",openid=\"{}\",username=\"{}\",haspwd={},tpcustom={},"
      "un=\"{}\"",
      Hex(reply.GUID), reply.UserID, p.choice.hallID, p.choice.port, p.weight, LuaEscape(p.url),
      Quote(p.serverIPArr), gprotocol::Ip2long(p.choice.ip), LuaEscape(r.OpenID),
      LuaEscape(reply.UserNameText()), reply.HasPassword, Quote(r.Custom), LuaEscape(r.UnionID));
  if (DetailForm(params)) {
    s += fmt::format(",nickname=\"{}\",sex={},avatar=\"{}\",avatarHD=\"{}\"",
                     LuaEscape(profile.nickname), profile.sex, LuaEscape(profile.avatar),
                     LuaEscape(profile.avatarHD));
  }
  s += fmt::format(",logindata=\"{}\"}}", LuaEscape(p.loginData));
  return s;
}

}  // namespace

record::Params RecordParams(const server::NodeContext& nc, const thirdparty::Params& params) {
  record::Params rp;
  rp.Ctx = record::Conn{nc.AppID, nc.ChannelID, nc.ClientType, nc.DeviceCode,
                        nc.IP,    nc.Version,   nc.IsWebsocket};
  // Only a pointer is stored, so `params` must outlive the returned value and every use of it;
  // tpLogin awaits the record step for which it builds one.
  rp.Raw = &params.RawParams;
  return rp;
}

record::Identity IdentityOf(const thirdparty::Result& r) {
  return record::Identity{r.UserName, r.NickName, r.UserFrom, r.OpenID, r.UnionID};
}

gprotocol::Message NewDatabaseServerMessage(std::uint16_t msgID, const gprotocol::UUID& guid) {
  constexpr std::uint16_t kDatabaseServerType = 1;
  gprotocol::Message msg = gprotocol::NewMessage(msgID);
  gprotocol::MsgBaseRoute route;
  route.GUID = guid;
  auto ls = center::GetLoginServer();
  route.FromServer = static_cast<std::uint16_t>(ls ? ls->ID : 0);
  route.ToServer = 0;
  route.ServerType = kDatabaseServerType;
  msg.SetRoute(route);
  return msg;
}

// std::function needs a copyable callable, so the message lies behind a shared_ptr that copies of
// the step share. The send moves the message out, so a step is good for one send. The parent link
// is looked up when the step runs, and a missing one gives an error without touching the message.
std::function<runtime::Status()> SendToParent(gprotocol::Message msg) {
  auto held = std::make_shared<gprotocol::Message>(std::move(msg));
  return [held]() -> runtime::Status {
    auto parent = center::GetParentSocket();
    if (!parent) return runtime::Fail("parent link is not connected");
    return parent->Send(std::move(*held));
  };
}

std::chrono::steady_clock::duration GetLoginWait() { return gLoginWait.Get(); }
void SetLoginWait(std::chrono::steady_clock::duration d) { gLoginWait.Set(d); }
std::chrono::steady_clock::duration GetUpgradeWait() { return gUpgradeWait.Get(); }
void SetUpgradeWait(std::chrono::steady_clock::duration d) { gUpgradeWait.Set(d); }

bool MergeCondition(const server::NodeContext& nc, const thirdparty::Params& params,
                    const thirdparty::Result& result) {
  const auto& merge = env::DefaultAccMerge();
  const configs::ChannelAccMergeSetting* s =
      merge ? merge->GetChannelSetting(nc.ChannelID) : nullptr;
  // The null check must come first, as both later tests read the setting. A channel without a
  // setting, an identity with the reserved UserFrom, or a request with an empty account parameter
  // does not merge.
  return s && result.UserFrom != s->ReservedUserfrom &&
         !params.Get(s->ChannelAccUsernameFiled).empty();
}

// Sends the login, waits for its reply, then settles profile, hall and reply text. A failure
// before a reply is decoded gives result 8, which doThirdpartyLogin does not answer with a
// registration.
asio::awaitable<LoginAnswer> tpLogin(server::NodeContextPtr nc, std::string key,
                                     thirdparty::Params& params, thirdparty::Result& result,
                                     const LoginFn& login, bool isNewUser) {
  const auto& guid = nc->GUID;
  auto msg = login();
  if (!msg) co_return Failed(8, std::string(kLuaFailed), msg.error().message());

  // Must be read before the next line moves the message into the send step.
  std::string account = RequestAccount(msg->GetBody());
  auto send = SendToParent(std::move(*msg));
  server::ReplyResult res =
      co_await server::Exchange(guid, consts::MsgIDLoginUserByOtherReplyV3, GetLoginWait(),
                                nc->Done, send, std::move(account));
  switch (res.outcome) {
    case server::ReplyOutcome::Done:
      co_return Failed(8, std::string(kLuaFailed), "canceled by peer");
    case server::ReplyOutcome::Timeout: {
      auto ls = center::GetLoginServer();
      logging::Debug("other login failed",
                     {{"rid", guid.Int()},
                      {"guid", guid.String()},
                      {"serverID", ls ? ls->ID : 0},
                      {"serverName", ls ? pkgutils::Uint16s2String(ls->Name) : std::string()},
                      {"err", "user service timeout"}});
      co_return Failed(8, std::string(kLuaFailed), "user service timeout");
    }
    case server::ReplyOutcome::SendFailed:
      co_return Failed(8, std::string(kLuaFailed), "send to parent: " + res.error.message());
    case server::ReplyOutcome::Reply:
      break;
  }

  DecodedOtherReply d = DecodeMsgRouteLoginByOtherReply(res.message->GetBody());
  // An unreadable body gives 8. A decoded refusal keeps the server's own Result: in the first
  // login 1 leads doThirdpartyLogin towards registration, while 5, say, ends the pipeline.
  if (!d.reply) co_return Failed(8, std::move(d.text), d.err->message());
  if (d.err) co_return LoginAnswer{d.reply->Result, std::move(d.text), std::move(d.err)};
  const MsgRouteLoginByOtherReplyV3& reply = *d.reply;
  logging::Debug("other login reply", [&] {
    return logging::FieldList{{"rid", guid.Int()},      {"guid", guid.String()},
                              {"userID", reply.UserID}, {"hallID", reply.HallID},
                              {"weight", reply.Weight}, {"nickname", reply.NicknameText()},
                              {"sex", reply.Sex},       {"avatarID", reply.AvatarID},
                              {"avatar", reply.Avatar}, {"avatarHD", reply.AvatarHD}};
  });

  Profile profile{reply.NicknameText(), reply.Sex, reply.Avatar, reply.AvatarHD};
  const auto* brand = configs::GetBrand();
  // Brand 3 refreshes WeChat profiles at each login; otherwise Update runs only right after a
  // registration, and a returning player is shown the values of the reply.
  const bool everyLogin = brand && brand->ID == 3 && key == "wechat";
  // Puts the stored sex in place of the channel's, so a stored 1 compares equal in
  // checkSexAndNickname and causes no update by itself.
  if (everyLogin) result.Sex = reply.Sex;
  if (everyLogin || isNewUser) {
    Profile given = profile;
    profile = co_await Update(nc, params, result, reply.UserID, std::move(given), reply.AvatarID);
  }
  if (result.AfterLogin) {
    auto hook = result.AfterLogin(reply.UserID, result);
    co_await std::move(hook);
  }

  auto place = co_await PlaceOnHall(*nc, reply.UserID, reply.HallID, reply.Weight);
  if (!place) co_return Failed(6, std::string(kLuaNoHall), std::string(hall::kNotAvailableHall));
  std::string text = SuccessText(params, result, reply, *place, profile);

  record::Params recParams = RecordParams(*nc, params);
  record::Identity recIdentity = IdentityOf(result);
  std::string hallIP = place->choice.ip;
  auto rec = co_await record::LoginByThirdparty(std::move(recParams), std::move(recIdentity),
                                                reply.UserID, place->choice.hallID,
                                                std::move(hallIP), place->choice.port,
                                                nc->IsWebsocket, isNewUser);
  // A failed record is only logged: the success text is already built and the player still gets
  // it.
  if (!rec) {
    logging::Error("record other login failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", rec.error().message()}});
  }
  if (MergeCondition(*nc, params, result)) {
    // Used without a null check because MergeCondition has just found this setting; no await lies
    // between the two lookups, and none should be added.
    const auto* s = env::DefaultAccMerge()->GetChannelSetting(nc->ChannelID);
    env::DefaultAccMerge()->AddRecord(env::AccRecord{reply.UserID, nc->AppID, nc->ChannelID,
                                                     result.UserFrom, reply.UserNameText(),
                                                     params.Get(s->ChannelAccUsernameFiled)});
  }
  co_return LoginAnswer{0, std::move(text), std::nullopt};
}

asio::awaitable<Answer> doThirdpartyLogin(server::NodeContextPtr nc, std::string key,
                                          thirdparty::Params& params, VerifyFn verify) {
  auto verifying = verify(nc, key, params);
  VerifyOutcome v = co_await std::move(verifying);
  if (!v) {
    co_return Answer{std::move(v.error().text), runtime::Error("verify: " + v.error().err.message())};
  }
  // Refers to the object held through `v`, which lives until the pipeline ends. Registration
  // changes it in place, and the second login works on the same object.
  thirdparty::Result& result = *v->result;
  Answer up = co_await upgrade(nc, params, result);
  // Text alone is enough to stop here: the client gets the upgrade's answer and no login follows.
  if (!up.text.empty() || up.err) {
    if (up.err) up.err = runtime::Error("upgrade: " + up.err->message());
    co_return up;
  }

  LoginAnswer first = co_await tpLogin(nc, key, params, result, v->login, false);
  if (first.result == 0) co_return Answer{std::move(first.text), std::nullopt};
  // Only result 1 together with an error goes on to registration. Result 6, for example, returns
  // its text at once with the error prefixed "login: ".
  if (first.result != 1 || !first.err) {
    co_return Answer{std::move(first.text),
                     runtime::Error("login: " + (first.err ? first.err->message() : ""))};
  }
  // The account is unknown here, yet a merging channel must not create one: the client gets a
  // refusal text, and no error is returned for the log.
  if (MergeCondition(*nc, params, result)) {
    co_return Answer{consts::UserErrorRet("EU_CHANNEL_NEW_USER_DISABLED", ""), std::nullopt};
  }
  Answer reg = co_await tpRegister(nc, params, result);
  if (reg.err) {
    reg.err = runtime::Error("register: " + reg.err->message());
    co_return reg;
  }
  // The flag makes tpLogin run Update and record a new user. Result 1 is not examined again, so
  // registration is tried at most once per request.
  LoginAnswer second = co_await tpLogin(nc, key, params, result, v->login, true);
  Answer out{std::move(second.text), std::nullopt};
  if (second.err) out.err = runtime::Error("login: " + second.err->message());
  co_return out;
}

}  // namespace api::other
