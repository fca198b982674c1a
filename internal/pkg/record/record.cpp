/*
 * Turns registrations and logins into Msg records and sends them as JSON to a Kafka topic. The
 * free functions build a Writer from the configuration for each call; its method of the same kind
 * stamps the time, has a message builder fill the fields and passes the result to Send. The
 * builders do no sending and take the time as an argument, so their result depends only on their
 * input and the configured constants. Without a producer every Writer method reports success and
 * sends nothing.
 */
#include "internal/pkg/record/record.h"

#include <ctime>

#include "configs/configs.h"
#include "gprotocol/bytes.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/pkg/utils/bytes.h"
#include "utils/decimal.h"

namespace record {

namespace asio = boost::asio;

namespace {

// A decimal integer; empty text or anything else gives 0.
std::int64_t Atoi(std::string_view s) { return utils::DecimalOr<std::int64_t>(s, 0); }

// The units before the first zero unit.
std::span<const std::uint16_t> CutAtZero(std::span<const std::uint16_t> units) {
  // Text shorter than its array ends at the first zero unit, and what follows is not part of it.
  // Units 65, 66, 0, 67 give the first two; with no zero the whole span is used.
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == 0) return units.first(i);
  }
  return units;
}

// Every builder uses the same moment for all three times, even for a login, where RegTime is
// therefore the time of the event.
void Times(Msg& m, const std::string& now) {
  m.RegTime = now;
  m.LastLoginTime = now;
  m.ActionTime = now;
}

void FromConn(Msg& m, const Conn& ctx, bool withPlatform) {
  m.AppID = ctx.AppID;
  m.ChannelID = ctx.ChannelID;
  // Without withPlatform the field stays 0, and Encode then leaves "platform" out.
  if (withPlatform) m.Platform = consts::GetPlatfrom(ctx.ClientType);
  m.DeviceCode = pkgutils::GetStringEx(ctx.DeviceCode);
}

// The fields of the sharing and invitation parameters.
void ShareFields(Msg& m, const Params& p) {
  m.Source = p.Get("min_from");
  // A missing parameter reads as empty text, which Atoi turns into 0, so Encode leaves the field
  // out.
  m.WxLoginFrom = Atoi(p.Get("wechat_login_from"));
  m.ShareAppID = Atoi(p.Get("app_id"));
  m.ShareChannelID = Atoi(p.Get("channel_id"));
  m.GameID = Atoi(p.Get("game_id"));
  m.ProductID = Atoi(p.Get("product_id"));
  if (std::string invite = p.Get("invite"); !invite.empty()) {
    m.InviteUserID = static_cast<std::uint32_t>(Atoi(invite));
    // Adds to the event already in the record, so callers must set Event before calling
    // ShareFields; assigning it afterwards would lose the invitation. Any non-empty invite counts,
    // even one that parses to 0.
    m.Event += consts::KafkaEventInvite;
  }
  m.ShareID = Atoi(p.Get("share_user_id"));
  // The details of a share are read only with a positive sharing user; otherwise they keep their
  // zero values and stay out of the JSON.
  if (m.ShareID > 0) {
    m.Tag = p.Get("tag");
    m.RoomID = Atoi(p.Get("room_id"));
    m.MaterialID = Atoi(p.Get("material_id"));
    m.Region = Atoi(p.Get("region"));
    m.ShareTime = ShareTime(p.Get("share_time"));
  }
}

}  // namespace

std::string Params::Get(std::string_view name) const {
  // No parameter map, an unknown name and a name without values all read as empty text. With
  // several values the first one counts.
  if (Raw == nullptr) return {};
  auto it = Raw->find(name);
  if (it == Raw->end() || it->second.empty()) return {};
  return it->second.front();
}

Msg AllocRoleMsg(std::uint32_t userID, std::span<const std::uint16_t> username,
                 std::span<const std::uint16_t> nickname, const Conn& ctx, std::int64_t brandID,
                 const std::string& now) {
  Msg m;
  m.UserID = userID;
  // The names arrive as 16-bit units and are cut at the first zero before conversion, so padding
  // does not reach the record.
  m.UserName = gprotocol::Uint16SliceToBytes(CutAtZero(username));
  m.NickName = gprotocol::Uint16SliceToBytes(CutAtZero(nickname));
  m.UserFrom = 1;
  FromConn(m, ctx, true);
  m.BrandID = brandID;
  // The text "0" is not empty, so unlike a numeric zero it does appear in the JSON.
  m.City = "0";
  m.RegIP = gprotocol::Long2ip(ctx.IP);
  Times(m, now);
  m.Event = consts::KafkaEventRegisterGuest;
  return m;
}

Msg RegisterMsg(std::string_view userfrom, std::string_view username, std::uint32_t userID,
                const Params& p, const std::string& now) {
  Msg m;
  m.UserID = userID;
  m.UserName = username;
  // For phone registrations the user name is the phone number, so it fills both fields. UserFrom
  // is left at 0 for every kind.
  if (userfrom == "phone") m.PhoneNumber = username;
  FromConn(m, p.Ctx, true);
  m.Source = p.Get("min_from");
  Times(m, now);
  m.Event = consts::KafkaEventRegisterAccount;
  return m;
}

Msg ThirdpartyRegisterMsg(const Params& p, const Identity& r, std::uint32_t userID,
                          std::int64_t brandID, const std::string& now) {
  Msg m;
  m.UserID = userID;
  m.UserName = r.UserName;
  m.NickName = r.NickName;
  m.UserFrom = r.UserFrom;
  m.OpenID = r.OpenID;
  m.UnionID = r.UnionID;
  FromConn(m, p.Ctx, true);
  m.BrandID = brandID;
  m.IsNewUser = 1;
  // Has to come before ShareFields, which adds the invitation event to this value.
  m.Event = consts::KafkaEventRegisterThirdparty;
  ShareFields(m, p);
  Times(m, now);
  return m;
}

Msg LoginMsg(std::uint32_t userID, std::uint32_t hallID, std::string_view hallIP,
             std::uint16_t hallPort, const Conn& ctx, const std::string& now) {
  Msg m;
  m.UserID = userID;
  // Login records carry no platform, unlike those of the other builders.
  FromConn(m, ctx, false);
  m.Version = ctx.Version;
  // Taken from the connection here, whereas LoginByThirdpartyMsg gets the flag from its caller.
  m.IsMinGameLogin = ctx.IsWebsocket;
  m.HallID = hallID;
  m.HallIP = hallIP;
  m.HallPort = hallPort;
  Times(m, now);
  m.Event = consts::KafkaEventDefence;
  return m;
}

Msg LoginByThirdpartyMsg(const Params& p, const Identity& r, std::uint32_t userID,
                         std::uint32_t hallID, std::string_view hallIP, std::uint16_t hallPort,
                         bool isMinGameLogin, bool isNewUser, std::int64_t brandID,
                         const std::string& now) {
  Msg m;
  m.UserID = userID;
  m.UserName = r.UserName;
  m.NickName = r.NickName;
  m.UserFrom = r.UserFrom;
  FromConn(m, p.Ctx, true);
  m.Version = p.Ctx.Version;
  m.HallID = hallID;
  m.HallIP = hallIP;
  m.HallPort = hallPort;
  m.IsMinGameLogin = isMinGameLogin;
  Times(m, now);
  // The two event values are added into one number, and ShareFields below may add the invitation
  // value to it.
  m.Event = consts::KafkaEventDefence + consts::KafkaEventLoginThirdparty;
  // Only these two channels carry their sharing data into the login record.
  if (r.UserFrom == 35 || r.UserFrom == 36) {
    m.OpenID = r.OpenID;
    m.UnionID = r.UnionID;
    m.BrandID = brandID;
    m.IsNewUser = isNewUser ? 1 : 0;
    ShareFields(m, p);
  }
  return m;
}

// A null producer is allowed and switches sending off; the methods test for it before they build a
// message.
Writer::Writer(std::shared_ptr<kafka::AsyncProducer> producer, std::string topic,
               std::int64_t brandID, Clock clock)
    : producer_(std::move(producer)),
      topic_(std::move(topic)),
      brandID_(brandID),
      clock_(std::move(clock)) {}

std::string Writer::Now() const {
  // The clock's time is cut to whole seconds before formatting. Taking the clock as a member lets
  // a caller supply fixed times.
  return FormatLocal(
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count());
}

// Holds only a reference to m across the suspension. The callers await it in the same expression
// that creates the message, which keeps the temporary alive until the send is done.
asio::awaitable<runtime::Status> Writer::Send(const Msg& m) const {
  co_return co_await kafka::SendMessage(producer_, topic_, Encode(m));
}

// The connection is copied into the coroutine, but the spans only point at the caller's arrays,
// which must stay valid until the message has been built.
asio::awaitable<runtime::Status> Writer::AllocRole(std::uint32_t userID,
                                                   std::span<const std::uint16_t> username,
                                                   std::span<const std::uint16_t> nickname,
                                                   Conn ctx) const {
  if (!producer_) co_return runtime::Ok();
  co_return co_await Send(AllocRoleMsg(userID, username, nickname, ctx, brandID_, Now()));
}

// Strings and parameters are taken by value because the coroutine may start after the caller's own
// arguments are gone.
asio::awaitable<runtime::Status> Writer::Register(std::string userfrom, std::string username,
                                                  std::uint32_t userID, Params p) const {
  if (!producer_) co_return runtime::Ok();
  co_return co_await Send(RegisterMsg(userfrom, username, userID, p, Now()));
}

asio::awaitable<runtime::Status> Writer::ThirdpartyRegister(Params p, Identity r,
                                                            std::uint32_t userID) const {
  if (!producer_) co_return runtime::Ok();
  co_return co_await Send(ThirdpartyRegisterMsg(p, r, userID, brandID_, Now()));
}

asio::awaitable<runtime::Status> Writer::Login(std::uint32_t userID, std::uint32_t hallID,
                                               std::string hallIP, std::uint16_t hallPort,
                                               Conn ctx) const {
  if (!producer_) co_return runtime::Ok();
  co_return co_await Send(LoginMsg(userID, hallID, hallIP, hallPort, ctx, Now()));
}

asio::awaitable<runtime::Status> Writer::LoginByThirdparty(
    Params p, Identity r, std::uint32_t userID, std::uint32_t hallID, std::string hallIP,
    std::uint16_t hallPort, bool isMinGameLogin, bool isNewUser) const {
  if (!producer_) co_return runtime::Ok();
  co_return co_await Send(LoginByThirdpartyMsg(p, r, userID, hallID, hallIP, hallPort,
                                               isMinGameLogin, isNewUser, brandID_, Now()));
}

namespace {

// The process's writer; no producer (so nothing sent) without a `kafka` section.
Writer Default() {
  const auto& opt = configs::Get();
  // Returns before env is asked for a producer, so a process without the section never needs one.
  if (!opt.KafkaOpt) return Writer(nullptr, "", 0);
  return Writer(env::GetKafkaProducer(), opt.KafkaOpt->Topic, opt.Brand.ID);
}

}  // namespace

asio::awaitable<runtime::Status> AllocRole(std::uint32_t userID,
                                           std::span<const std::uint16_t> username,
                                           std::span<const std::uint16_t> nickname, Conn ctx) {
  // The temporary Writer lives until the awaited call completes, so its producer and topic remain
  // valid while the send is suspended. The other free functions rely on the same rule.
  co_return co_await Default().AllocRole(userID, username, nickname, ctx);
}

asio::awaitable<runtime::Status> Register(std::string userfrom, std::string username,
                                          std::uint32_t userID, Params p) {
  co_return co_await Default().Register(std::move(userfrom), std::move(username), userID, p);
}

asio::awaitable<runtime::Status> ThirdpartyRegister(Params p, Identity r, std::uint32_t userID) {
  co_return co_await Default().ThirdpartyRegister(p, std::move(r), userID);
}

asio::awaitable<runtime::Status> Login(std::uint32_t userID, std::uint32_t hallID,
                                       std::string hallIP, std::uint16_t hallPort, Conn ctx) {
  co_return co_await Default().Login(userID, hallID, std::move(hallIP), hallPort, ctx);
}

asio::awaitable<runtime::Status> LoginByThirdparty(Params p, Identity r, std::uint32_t userID,
                                                   std::uint32_t hallID, std::string hallIP,
                                                   std::uint16_t hallPort, bool isMinGameLogin,
                                                   bool isNewUser) {
  // The strings are moved because this coroutine owns its copies and does not use them again.
  co_return co_await Default().LoginByThirdparty(p, std::move(r), userID, hallID, std::move(hallIP),
                                                 hallPort, isMinGameLogin, isNewUser);
}

}  // namespace record
