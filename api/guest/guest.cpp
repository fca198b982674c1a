/*
 * Serves guest logins and role allocations, each by one exchange with a back-end server through
 * username::RouteExchange. LoginByGuest and AllocRole are the message handlers: each runs a Serve
 * function that decodes the request and calls the matching Do function, then answers the client
 * whether that worked or not. The Do functions take a rate slot and a circuit breaker entry before
 * the exchange. The database server's answer arrives as a message of its own on the parent link,
 * and AllocRoleReply passes it on to the waiting exchange.
 */
#include "api/guest/guest.h"

#include <chrono>
#include <exception>

#include "api/username/exchange.h"
#include "api/username/records.h"
#include "api/username/reply.h"
#include "configs/configs.h"
#include "gprotocol/dispatch.h"
#include "internal/center/context.h"
#include "internal/const/const.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/circuitbreaker/rules.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/record/record.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/server/reply_channel.h"

namespace api::guest {

namespace asio = boost::asio;

namespace {

constexpr username::ReplyTexts kAllocReplyTexts{"alloc role reply failed", "client is offline",
                                                "channel was blocked"};

// Call it only from inside a catch block, since std::current_exception is null elsewhere.
void LogPanic() {
  logging::Error("panic", {{"err", runtime::FaultText(std::current_exception())},
                           {"stack", runtime::StackTrace()}});
}

void LogFailed(std::string_view text, const gprotocol::UUID& guid, std::string_view err) {
  logging::Error(text, {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
}

std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The user id stays 0 unless the user server named one along with its refusal.
GuestOutcome Fail(std::uint8_t result, std::string err, std::uint32_t userID = 0) {
  GuestOutcome o;
  o.result = result;
  o.userID = userID;
  o.err = runtime::Error(std::move(err));
  return o;
}

// The login up to the exchange's outcome; `out` holds the result so far when it faults.
asio::awaitable<void> ServeLogin(const gprotocol::SocketPtr& so, const gprotocol::Message& msg,
                                 GuestOutcome& out) {
  const gprotocol::UUID guid = so->GetGuid();
  auto nc = so->GetContextAs<server::NodeContext>();
  // The context is what a version check stores on the connection. Without it `out` keeps its
  // defaults, and the client gets the failure message.
  if (!nc) co_return;
  auto req = DecodeMsgLoginByGuest(msg.GetBody());
  if (!req) {
    LogFailed("guest login failed", guid, req.error().message());
    co_return;
  }
  auto route = NewMsgRouteLoginByGuest(*req, *nc);
  // `out` is replaced as a whole when the login returns. If the login throws, the handler still
  // sees the defaults.
  out = co_await DoLoginByGuest(nc, std::move(route));
  if (out.err) LogFailed("guest login failed", guid, out.err->message());
}

// Sets `out` only when the allocation gave a client record. Each earlier return leaves it empty,
// which AllocRole answers with a default record.
asio::awaitable<void> ServeAllocRole(const gprotocol::SocketPtr& so, const gprotocol::Message& msg,
                                     std::optional<MsgAllocRoleReply>& out) {
  const gprotocol::UUID guid = so->GetGuid();
  auto req = DecodeMsgAllocRole(msg.GetBody());
  if (!req) {
    LogFailed("alloc role failed", guid, req.error().message());
    co_return;
  }
  logging::Info("alloc role request", {{"rid", guid.Int()},
                                       {"guid", guid.String()},
                                       {"deviceCode", req->CodeText()},
                                       {"nickname", req->NickNameText()},
                                       {"avatar", req->Avatar},
                                       {"brand", req->Brand},
                                       {"appID", req->AppID},
                                       {"channelID", req->Channel},
                                       {"sex", req->Sex},
                                       {"recommend", req->Recommend}});
  auto nc = so->GetContextAs<server::NodeContext>();
  if (!nc) co_return;
  // Application and channel of the routed request come from the client's message, address and
  // client type from the connection.
  auto route = NewMsgRouteAllocRole(*req, *nc);
  auto res = co_await DoAllocRole(nc, std::move(route));
  if (!res) {
    LogFailed("alloc role failed", guid, res.error().message());
    co_return;
  }
  out = std::move(*res);
}

}  // namespace

asio::awaitable<GuestOutcome> DoLoginByGuest(server::NodeContextPtr nc,
                                             MsgRouteLoginByGuestV3 req) {
  // The slot and the breaker entry below are locals of the coroutine, so they live through every
  // await until it ends. A login waiting for the user server still holds both.
  rate::Slot slot(rate::Default());
  if (!slot) co_return Fail(consts::RcErrorConcurrentLimited, "concurrent lilmited");
  auto entry = circuitbreaker::Entry(circuitbreaker::kCoreResource);
  // Gives the client the same result code as a full rate limit; only the error text tells the two
  // apart.
  if (!entry) co_return Fail(consts::RcErrorConcurrentLimited, "circuit breaker is open");
  // Looked up before the request is encoded, because its ID and Type address the exchange.
  auto userServer = center::GetUserServer();
  if (!userServer) co_return Fail(consts::RcUnknown, "user server is offline");

  // The guest's account name is its id in hex: a late reply for it is refused by a later
  // login of another account on the connection.
  gprotocol::Bytes body = req.Encode();
  std::string account = pkgutils::Uint16s2String(req.UserName, 0);
  server::ReplyResult res = co_await username::RouteExchange(
      *nc, consts::MsgIDLoginUserByUnNameV3, static_cast<std::uint16_t>(userServer->ID),
      static_cast<std::uint16_t>(userServer->Type), std::move(body),
      consts::MsgIDLoginUserLoginPlayerReply, std::move(account));
  // Only the Reply case leaves the switch. The message is read after it, so a new outcome has to
  // return here as well.
  switch (res.outcome) {
    case server::ReplyOutcome::Done:
      co_return Fail(consts::RcUnknown, "canceled by peer");
    case server::ReplyOutcome::Timeout:
      co_return Fail(consts::RcUnknown, "timeout");
    case server::ReplyOutcome::SendFailed:
      co_return Fail(consts::RcUnknown, res.error.message());
    case server::ReplyOutcome::Reply:
      break;
  }

  username::DecodedReply d = username::DecodeMsgRouteLoginByUsernameReply(res.message->GetBody());
  // The decoder's answer has three cases: no reply means an unreadable body, a reply with an error
  // is a refusal, and a reply without one is a login.
  if (!d.reply) co_return Fail(consts::RcUnknown, "bad message");
  const username::MsgRouteLoginByUsernameReply& r = *d.reply;
  // The server's own result and user id are passed on, so the client sees the reason it was
  // refused.
  if (d.err) co_return Fail(r.Result, d.err->message(), r.UserID);

  const auto& guid = nc->GUID;
  // Both log entries below use this shortened form in place of the full account name.
  const std::string shownName = MaskGuestName(r.UserNameText());
  logging::Debug("guest login reply by core", [&] {
    return logging::FieldList{{"rid", guid.Int()},
                              {"guid", guid.String()},
                              {"username", shownName},
                              {"userID", r.UserID},
                              {"hallID", r.HallID}};
  });
  // The key is worked out once from the user id and then steers ChooseHall, which also gets the
  // hall id from the server's reply.
  const username::HallKey key = co_await username::HallWeightAndHash(*nc, r.UserID);
  auto chosen = username::ChooseHall(*nc, r.UserID, r.HallID, key);
  if (!chosen) co_return Fail(consts::RcErrorBusy, "hall dispatch: " + chosen.error().message());
  const username::ChosenHall& h = *chosen;

  MsgLoginByGuestSuccess ok;
  // This GUID comes from the user server's reply. The connection's own id is nc->GUID and serves
  // only the logs here.
  ok.GUID = r.GUID;
  ok.UserID = r.UserID;
  // The client gets the hall's IP as a number here and a text address in ServerIPStr.
  ok.ServerIP = gprotocol::Ip2long(h.ip);
  ok.ServerPort = h.port;
  // A WebSocket client gets the first mini-game address, any other the hall's IP text.
  ok.ServerIPStr =
      username::MsgLoginByUsernameReply::FitField(username::HallAddresses(*nc, h).front());
  logging::Info("guest login response", {{"rid", guid.Int()},
                                         {"guid", guid.String()},
                                         {"userID", r.UserID},
                                         {"username", shownName},
                                         {"hallID", h.hallID},
                                         {"ip", h.ip},
                                         {"port", h.port}});
  // Awaited before the outcome is returned, so the reply goes out after the recording has ended.
  // No result of it is read here.
  co_await username::RecordLogin(*nc, r.UserID, h, "record guest login failed");
  GuestOutcome out;
  out.reply = std::move(ok);
  out.result = consts::RcOk;
  co_return out;
}

asio::awaitable<runtime::Result<MsgAllocRoleReply>> DoAllocRole(server::NodeContextPtr nc,
                                                                MsgRouteAllocRole req) {
  rate::Slot slot(rate::Default());
  if (!slot) co_return runtime::Fail("concurrent lilmited");
  // Tests the application named in the client's request, not the one stored at the version check.
  // A forbidden one is turned away before a breaker entry is taken.
  if (!configs::IsAllowGuestLogin(req.AppID)) {
    co_return runtime::Fail("appID(" + std::to_string(req.AppID) + ") is forbidden");
  }
  auto entry = circuitbreaker::Entry(circuitbreaker::kCoreResource);
  if (!entry) co_return runtime::Fail("circuit breaker is open");

  // The database server needs no known user server: ToServer 0, type 1.
  gprotocol::Bytes body = req.Encode();
  // Passes no account name, unlike the login's exchange.
  server::ReplyResult res = co_await username::RouteExchange(
      *nc, consts::MsgIDRouteAllocRole, 0, consts::ServerTypeDatabase, std::move(body),
      consts::MsgIDRouteAllocRoleReply);
  switch (res.outcome) {
    case server::ReplyOutcome::Done:
      co_return runtime::Fail("cancel by peer");
    case server::ReplyOutcome::Timeout:
      co_return runtime::Fail("timeout");
    case server::ReplyOutcome::SendFailed:
      co_return runtime::Fail(res.error);
    case server::ReplyOutcome::Reply:
      break;
  }
  auto r = DecodeRouteAllocRoleReply(res.message->GetBody());
  if (!r) co_return runtime::Fail(r.error());

  MsgAllocRoleReply out;
  // A refusal by the database server is not an error here. Its Result is copied as it is, and the
  // client reads it from the record.
  out.Result = r->Result;
  out.UserName = r->UserName;
  const auto& guid = nc->GUID;
  logging::Info("alloc role reply", {{"rid", guid.Int()},
                                     {"guid", guid.String()},
                                     {"result", r->Result},
                                     {"userID", r->UserID},
                                     {"username", r->UserNameText()}});
  // A reply that names no user has nothing to record, but it is still returned to the client.
  if (r->UserID != MsgRouteAllocRoleReply::kNoUser) {
    // The record describes the connection, so its application and channel come from the version
    // check even if the request named others.
    record::Conn conn{nc->AppID, nc->ChannelID, nc->ClientType, nc->DeviceCode,
                      nc->IP,    nc->Version,   nc->IsWebsocket};
    // The database server has already answered by now, so a failed recording is logged and the
    // reply is returned all the same.
    if (auto st = co_await record::AllocRole(r->UserID, r->UserName, req.NickName, conn); !st) {
      LogFailed("record alloc role failed", guid, st.error().message());
    }
  }
  co_return out;
}

asio::awaitable<void> LoginByGuest(gprotocol::SocketPtr so, gprotocol::Message msg) {
  const auto start = std::chrono::steady_clock::now();
  const gprotocol::UUID guid = so->GetGuid();
  GuestOutcome out;  // result 255, user id 0
  try {
    co_await ServeLogin(so, msg, out);
  } catch (...) {
    // With no reply left, the branch below must build a failure message. The result needs no
    // reset, as a leftover RcOk is replaced there.
    out.reply.reset();
    out.userID = 0;
    LogPanic();
  }
  gprotocol::Message reply;
  // Success needs both the code and the record, so a result of RcOk alone never leads to encoding
  // an empty optional.
  if (out.result == consts::RcOk && out.reply) {
    reply = gprotocol::NewMessage(consts::MsgIDLoginByNameReplay);
    reply.SetBody(out.reply->Encode());
  } else {
    // Keeps the success code out of a failure message. This covers a fault after a finished login
    // and a refusal that carried RcOk.
    if (out.result == consts::RcOk) out.result = consts::RcUnknown;
    reply = gprotocol::NewMessage(consts::MsgIDLoginByNameFaild);
    reply.SetBody(username::MsgLoginByUsernameFailed{out.result, out.userID}.Encode());
  }
  if (auto st = so->Send(std::move(reply)); !st) {
    LogFailed("guest login failed", guid, st.error().message());
  }
  prom::ObserveRequestDurationHistogram("loginbyguest", MillisSince(start));
}

asio::awaitable<void> AllocRole(gprotocol::SocketPtr so, gprotocol::Message msg) {
  const auto start = std::chrono::steady_clock::now();
  const gprotocol::UUID guid = so->GetGuid();
  std::optional<MsgAllocRoleReply> out;
  try {
    co_await ServeAllocRole(so, msg, out);
  } catch (...) {
    // Drops a record that was set before the fault, so that the default one is sent.
    out.reset();
    LogPanic();
  }
  auto reply = gprotocol::NewMessage(consts::MsgIDLoginAllocRoleReply);
  // One message id serves success and failure; the client tells them apart by the record's
  // content.
  reply.SetBody(out.value_or(MsgAllocRoleReply{}).Encode());
  if (auto st = so->Send(std::move(reply)); !st) {
    LogFailed("alloc role failed", guid, st.error().message());
  }
  prom::ObserveRequestDurationHistogram("allocrole", MillisSince(start));
}

asio::awaitable<void> AllocRoleReply(gprotocol::SocketPtr so, gprotocol::Message msg) {
  // Runs on the parent link's socket and just hands the message over. The client is answered by
  // the AllocRole coroutine that waits for it.
  username::HandOverReply(so, std::move(msg), kAllocReplyTexts);
  co_return;
}

void Register() {
  gprotocol::RegHandler(consts::MsgIDLoginByUnName, LoginByGuest, gprotocol::kClientConnections);
  gprotocol::RegHandler(consts::MsgIDLoginAllocRole, AllocRole, gprotocol::kClientConnections);
  // Limited to the parent link, so a client connection cannot deliver a database reply.
  gprotocol::RegHandler(consts::MsgIDRouteAllocRoleReply, AllocRoleReply,
                        gprotocol::MaskOf(gprotocol::Kind::ParentLink));
}

}  // namespace api::guest
