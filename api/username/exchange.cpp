/*
 * Carries a user-name login from the decoded request to the reply for the client. Both route
 * versions encode their record and join in one Exchange, which checks the concurrency slot, the
 * wrong-password lock and the circuit breaker before it routes anything to the user server. A
 * wrong password raises the Redis counter that the lock reads; an accepted login goes to
 * HallAnswer, which picks a hall, records the login and fills the reply. Many helpers take the
 * context by reference across waits, so their caller has to hold it, as Exchange does.
 */
#include "api/username/exchange.h"

#include <fmt/format.h>
#include <zlib.h>

#include <atomic>

#include "api/helper/minigame.h"
#include "gprotocol/bytes.h"
#include "gprotocol/channels.h"
#include "gprotocol/message.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/env/testusers.h"
#include "internal/hall/hall.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/circuitbreaker/rules.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/record/record.h"
#include "internal/pkg/tessim/tessim.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/server/reply_channel.h"
#include "utils/decimal.h"

namespace api::username {

namespace asio = boost::asio;

namespace {

// Held as nanoseconds in an atomic so that one thread can set the wait while logins read it on
// others. Relaxed order is enough because no other data is published with it.
std::atomic<std::int64_t> gReplyWaitNs{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

LoginOutcome Fail(std::uint8_t result, std::string err, std::uint32_t userID = 0) {
  LoginOutcome o;
  o.result = result;
  o.userID = userID;
  o.err = runtime::Error(std::move(err));
  return o;
}

// The texts that tell the two route versions apart.
struct Version {
  std::uint16_t msgID;
  std::string_view sendPrefix;
  std::string_view decodePrefix;
  std::string_view refusedPrefix;
};
// V3 and V4 differ in the message ID and these error prefixes only; the steps and the awaited
// reply ID are the same.
constexpr Version kV3{consts::MsgIDLoginUserByUserNameV3,
                      "GetParentSocket:", "DecodeMsgRouteLoginByUsernameReply:",
                      "DecodeMsgRouteLoginByUsernameReply222:"};
constexpr Version kV4{consts::MsgIDLoginUserByUserNameV4,
                      "err GetParentSocket:", "err DecodeMsgRouteLoginByUsernameReply:",
                      "err DecodeMsgRouteLoginByUsernameReply2:"};

// A failed count is logged and dropped, so a Redis fault does not change the answer to the wrong
// password.
asio::awaitable<void> CountPwdErr(const gprotocol::UUID& guid, std::string name) {
  if (auto st = co_await incPwdErrTime(std::move(name)); !st) {
    logging::Error("incr pwd-err failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", st.error().message()}});
  }
}

// Takes nc, the name and the slot by value so that they live in the coroutine frame until the
// login ends; the slot therefore covers the waits on Redis, the user server and the hall step.
asio::awaitable<LoginOutcome> Exchange(server::NodeContextPtr nc, std::string userName,
                                       gprotocol::Bytes record, const Version& v,
                                       rate::Slot slot) {
  if (!slot) co_return ConcurrentLimited();
  // Checked before routing, so a locked name is refused without asking the user server, even with
  // the right password.
  if (co_await isPwdErrLimit(userName)) co_return Fail(consts::RcErrorLimit, "pwd-err limit");
  auto entry = circuitbreaker::Entry(circuitbreaker::kCoreResource);
  if (!entry) co_return Fail(consts::RcErrorConcurrentLimited, "circuit breaker is open");

  auto userServer = center::GetUserServer();
  if (!userServer) co_return Fail(consts::RcUnknown, "user server is offline");
  auto loginServer = center::GetLoginServer();

  server::ReplyResult res = co_await RouteExchange(
      *nc, v.msgID, static_cast<std::uint16_t>(userServer->ID),
      static_cast<std::uint16_t>(userServer->Type), std::move(record),
      consts::MsgIDLoginUserLoginPlayerReply, userName);
  const auto& guid = nc->GUID;
  switch (res.outcome) {
    case server::ReplyOutcome::Done:
      co_return Fail(consts::RcUnknown, "canceled by peer");
    case server::ReplyOutcome::Timeout:
      logging::Debug("username login failed", [&] {
        return logging::FieldList{{"rid", guid.Int()},
                                  {"guid", guid.String()},
                                  {"serverID", loginServer->ID},
                                  {"serverName", pkgutils::Uint16s2String(loginServer->Name)},
                                  {"err", "timeout"}};
      });
      co_return Fail(consts::RcUnknown, "timeout");
    case server::ReplyOutcome::SendFailed:
      co_return Fail(consts::RcUnknown, std::string(v.sendPrefix) + res.error.message());
    case server::ReplyOutcome::Reply:
      break;
  }

  DecodedReply d = DecodeMsgRouteLoginByUsernameReply(res.message->GetBody());
  if (!d.reply) co_return Fail(consts::RcUnknown, std::string(v.decodePrefix) + d.err->message());
  // r refers into d, so d has to stay in scope across the waits below.
  const MsgRouteLoginByUsernameReply& r = *d.reply;
  if (r.Result != consts::RcReplyOk) {
    if (r.Result == consts::RcReplyErrorPassword) {
      // Counted under the name that was checked, so a user server that answers with a
      // normalised name cannot keep the lock from closing.
      const std::string replyName = r.UserNameText();
      co_await CountPwdErr(guid, userName);
      // A login sent as "Bob" and answered as "bob" raises both counters by one; when the names
      // match, this test keeps one wrong password from counting twice.
      if (replyName != userName) co_await CountPwdErr(guid, replyName);
    }
    // Passes on the user server's own result code and user ID, whereas the timeout, send and
    // decode failures above give RcUnknown and user ID 0.
    co_return Fail(r.Result, std::string(v.refusedPrefix) + d.err->message(), r.UserID);
  }
  logging::Debug("username login reply", [&] {
    return logging::FieldList{{"rid", guid.Int()},
                              {"guid", guid.String()},
                              {"username", r.UserNameText()},
                              {"userID", r.UserID},
                              {"hallID", r.HallID}};
  });
  auto answer = co_await HallAnswer(*nc, r.UserID, r.HallID, r.GUID, r.UserNameText());
  if (!answer) {
    co_return Fail(consts::RcErrorBusy, "hall dispatch: " + answer.error().message());
  }
  LoginOutcome ok;
  ok.reply = std::move(*answer);
  ok.result = consts::RcOk;
  co_return ok;
}

}  // namespace

// Wraps the body in a route from the login server and waits for replyID under the connection's
// GUID. nc is a reference, so the caller must keep it alive until this coroutine ends.
asio::awaitable<server::ReplyResult> RouteExchange(const server::NodeContext& nc,
                                                 std::uint16_t msgID, std::uint16_t toServer,
                                                 std::uint16_t serverType, gprotocol::Bytes body,
                                                 std::uint16_t replyID, std::string account) {
  gprotocol::Message msg = gprotocol::NewMessage(msgID);
  gprotocol::MsgBaseRoute route;
  route.GUID = nc.GUID;
  route.FromServer = static_cast<std::uint16_t>(center::GetLoginServer()->ID);
  route.ToServer = toServer;
  route.ServerType = serverType;
  msg.SetRoute(route);
  msg.SetBody(std::move(body));

  // Refers to msg in this coroutine's frame and moves it out, so it can send the message only
  // once.
  auto send = [&msg]() -> runtime::Status {
    auto parent = center::GetParentSocket();
    if (!parent) return runtime::Fail("parent link is not connected");
    return parent->Send(std::move(msg));
  };
  // Read once per exchange: a later SetReplyWait affects only exchanges that begin after it.
  const auto limit = GetReplyWait();
  co_return co_await server::Exchange(nc.GUID, replyID, limit, nc.Done, send, std::move(account));
}

std::chrono::steady_clock::duration GetReplyWait() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(gReplyWaitNs.load(std::memory_order_relaxed)));
}

void SetReplyWait(std::chrono::steady_clock::duration d) {
  gReplyWaitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                     std::memory_order_relaxed);
}

// The name goes in as given, so "alice" maps to u:alice:pwderr and "Alice" to a counter of its
// own.
std::string PwdErrKey(std::string_view userName) { return fmt::format("u:{}:pwderr", userName); }

asio::awaitable<bool> isPwdErrLimit(std::string userName) {
  auto rdb = env::GetBusinessRedisConn();  // held across the wait
  // No connection, a failed read or a value that is not a number all count as not locked, so
  // trouble in Redis does not keep users from logging in.
  if (!rdb) co_return false;
  auto v = co_await rdb->Get(PwdErrKey(userName));
  if (!v) co_return false;
  auto n = utils::ParseDecimal<std::int64_t>(*v);
  // Reaching kPwdErrLimit already locks the name; the count need not pass it.
  co_return n&&* n >= kPwdErrLimit;
}

asio::awaitable<runtime::Status> incPwdErrTime(std::string userName) {
  auto rdb = env::GetBusinessRedisConn();  // held across the wait
  if (!rdb) co_return runtime::Fail("business redis is not configured");
  const std::string key = PwdErrKey(userName);
  // Incr starts a missing key at 1. The expiry is set again after each counted error, so its time
  // runs from the latest wrong password, not the first.
  if (auto n = co_await rdb->Incr(key); !n) co_return runtime::Fail(n.error());
  (void)co_await rdb->Expire(key, kPwdErrTTL);
  co_return runtime::Ok();
}

LoginOutcome ConcurrentLimited() {
  return Fail(consts::RcErrorConcurrentLimited, "concurrent limited");
}

// Takes a slot from the default limiter and passes it on unchecked; Exchange turns an empty one
// into ConcurrentLimited. A caller that already holds a slot uses the overload that accepts it, so
// one login does not take two.
asio::awaitable<LoginOutcome> DoLoginByUsername(server::NodeContextPtr nc,
                                                MsgRouteLoginByUsernameV3 req) {
  rate::Slot slot(rate::Default());
  co_return co_await DoLoginByUsername(std::move(nc), std::move(req), std::move(slot));
}

asio::awaitable<LoginOutcome> DoLoginByUsernameV4(server::NodeContextPtr nc,
                                                  MsgRouteLoginByUsernameV4 req) {
  rate::Slot slot(rate::Default());
  co_return co_await DoLoginByUsernameV4(std::move(nc), std::move(req), std::move(slot));
}

asio::awaitable<LoginOutcome> DoLoginByUsername(server::NodeContextPtr nc,
                                                MsgRouteLoginByUsernameV3 req, rate::Slot slot) {
  std::string name = req.UserNameText();
  gprotocol::Bytes record = req.Encode();
  co_return co_await Exchange(std::move(nc), std::move(name), std::move(record), kV3,
                              std::move(slot));
}

asio::awaitable<LoginOutcome> DoLoginByUsernameV4(server::NodeContextPtr nc,
                                                  MsgRouteLoginByUsernameV4 req,
                                                  rate::Slot slot) {
  std::string name = req.UserNameText();
  gprotocol::Bytes record = req.Encode();
  co_return co_await Exchange(std::move(nc), std::move(name), std::move(record), kV4,
                              std::move(slot));
}

std::uint32_t HallHash(const server::NodeContext& nc, std::uint32_t userID) {
  // Clients without a device code would all share one hash, so the user ID stands in for it;
  // websocket logins use the user ID as well.
  if (nc.IsWebsocket || nc.DeviceCodeText().empty()) return userID;
  // Covers the whole DeviceCode field, not only its text, so one device gives the same hash
  // whichever user logs in. 0 is the start value of crc32.
  return static_cast<std::uint32_t>(
      crc32(0L, nc.DeviceCode.data(), static_cast<uInt>(nc.DeviceCode.size())));
}

asio::awaitable<HallKey> HallWeightAndHash(const server::NodeContext& nc, std::uint32_t userID) {
  HallKey k;
  // A websocket login skips the lookup and keeps HallKey's default weight.
  if (!nc.IsWebsocket) k.weight = co_await env::GetWeight(nc.DeviceCodeText());
  k.hash = HallHash(nc, userID);
  co_return k;
}

runtime::Result<ChosenHall> ChooseHall(const server::NodeContext& nc, std::uint32_t userID,
                                       std::uint32_t hallID, const HallKey& key) {
  hall::Choice c = hall::Dispatch(nc.GUID, userID, hallID, key.weight, key.hash, nc.IsWebsocket);
  if (!c.ok) return runtime::Fail(std::string(hall::kNotAvailableHall));
  return ChosenHall{c.hallID, std::move(c.ip), c.port};
}

// HallAnswer takes front() of this list, so it must hold at least one address. A plain connection
// gets just the hall's IP.
std::vector<std::string> HallAddresses(const server::NodeContext& nc, const ChosenHall& h) {
  if (!nc.IsWebsocket) return {h.ip};
  return helper::GetMiniGameHallAddrs(nc.GUID, nc.Host, h.ip, h.port, nc.AppID);
}

asio::awaitable<void> RecordLogin(const server::NodeContext& nc, std::uint32_t userID,
                                  const ChosenHall& h, std::string_view failedText) {
  record::Conn conn{nc.AppID, nc.ChannelID, nc.ClientType, nc.DeviceCode,
                    nc.IP,    nc.Version,   nc.IsWebsocket};
  // The login goes on when recording fails. failedText is a view read after the wait, so its text
  // must outlive the call; a literal does.
  if (auto st = co_await record::Login(userID, h.hallID, h.ip, h.port, conn); !st) {
    logging::Error(failedText, {{"err", st.error().message()}});
  }
}

asio::awaitable<std::string> VirtualLoginData(const server::NodeContext& nc,
                                              std::uint32_t userID) {
  const auto& guid = nc.GUID;
  auto data =
      co_await tessim::GenerateVirtualLoginData(guid.String(), nc.AppID, nc.ChannelID, userID);
  if (!data) {
    logging::Error("tessim generate virtual login data error",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", data.error().message()}});
    co_return std::string();
  }
  co_return std::move(*data);
}

// Only the choice of a hall can fail this step; errors in recording or in the virtual login data
// are logged and the login goes through. replyGUID comes from the user server and goes into the
// reply, while nc.GUID serves dispatch and the logs.
asio::awaitable<runtime::Result<MsgLoginByUsernameReply>> HallAnswer(
    const server::NodeContext& nc, std::uint32_t userID, std::uint32_t hallID,
    const gprotocol::UUID& replyGUID, std::string userName) {
  const auto& guid = nc.GUID;
  const HallKey key = co_await HallWeightAndHash(nc, userID);
  auto chosen = ChooseHall(nc, userID, hallID, key);
  if (!chosen) co_return runtime::Fail(chosen.error());
  const ChosenHall& h = *chosen;

  MsgLoginByUsernameReply out;
  out.GUID = replyGUID;
  out.UserID = userID;
  out.ServerIP = gprotocol::Ip2long(h.ip);
  out.ServerPort = h.port;
  auto addrs = HallAddresses(nc, h);
  // ServerIPArr stays empty for a plain connection; ServerIPStr holds the first address in both
  // cases.
  if (nc.IsWebsocket) {
    for (const auto& a : addrs) out.ServerIPArr.push_back(MsgLoginByUsernameReply::FitField(a));
  }
  out.ServerIPStr = MsgLoginByUsernameReply::FitField(addrs.front());
  logging::Info("username login response", {{"rid", guid.Int()},
                                            {"guid", guid.String()},
                                            {"username", userName},
                                            {"userID", userID},
                                            {"hallID", h.hallID},
                                            {"ip", h.ip},
                                            {"port", h.port}});
  co_await RecordLogin(nc, userID, h, "record username login failed");
  out.LoginData = co_await VirtualLoginData(nc, userID);
  co_return out;
}

}  // namespace api::username
