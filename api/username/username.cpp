/*
 * Serves a client's user-name login from request to answer and feeds the user server's replies
 * back in. The login handler decodes the body, picks the route version, takes a limiter slot and
 * waits in the exchange; the reply handler, run for a separate message on the parent link, wakes
 * that wait. A single LoginOutcome is passed through the steps and starts as a failure, so an
 * early return needs to set no more than it knows. Whatever happens in between, the answer step
 * runs once at the end.
 */
#include "api/username/username.h"

#include <chrono>
#include <exception>

#include "api/username/exchange.h"
#include "api/username/records.h"
#include "api/username/reply.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "gprotocol/dispatch.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/utils/bytes.h"
#include "internal/server/node_context.h"

namespace api::username {

namespace asio = boost::asio;

namespace {

constexpr ReplyTexts kReplyTexts{"username login reply failed", "client is offline",
                                        "channel was blocked"};

void LogFailed(const gprotocol::UUID& guid, std::string_view err) {
  logging::Error("tcp username login failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
}

std::uint16_t BrandClient() {
  // Without a loaded brand the log shows 0 instead of dereferencing null.
  const auto* b = configs::GetBrand();
  return b ? b->Client : 0;
}

// The lines of a login, written outside the coroutines: their fields then take no room in
// the coroutine frames.
void LogRequest(const gprotocol::UUID& guid, const MsgLoginByUsername& m,
                const server::NodeContext& nc) {
  logging::Info("tcp username login request",
                {{"rid", guid.Int()},
                 {"guid", guid.String()},
                 {"userid", m.UserID},
                 {"username", pkgutils::Uint16s2String(m.UserName)},
                 {"appID", nc.AppID},
                 {"channelID", nc.ChannelID},
                 {"clientType", nc.ClientType},
                 {"deviceCode", nc.DeviceCodeText()},
                 {"lbuMsg", m.String()}});
}

void LogUserfromRefused(std::uint8_t result, std::uint32_t userfromId) {
  logging::Error("tcp username login failed", {{"code", consts::M(result)},
                                               {"UserFrom", kV4Channel},
                                               {"UserfromId not find", userfromId}});
}

void LogClientType(std::string_view text, const gprotocol::UUID& guid,
                   const server::NodeContext& nc) {
  logging::Info(text, {{"rid", guid.Int()},
                       {"nc.ClientType", nc.ClientType},
                       {"configs.GetBrand().Client", BrandClient()},
                       {"rlboMsg.ClientType", RouteClientType(nc)}});
}

// Inside a handler of the fault.
void LogPanic() {
  logging::Error("panic", {{"err", runtime::FaultText(std::current_exception())},
                           {"stack", runtime::StackTrace()}});
}

// The reply step: message 3 with the hall, or message 4 with the result and user id.
void Answer(const gprotocol::SocketPtr& so, const LoginOutcome& out,
            std::chrono::steady_clock::time_point start) {
  gprotocol::Message reply;
  // Both conditions are needed: the hall record is dereferenced below, and a result other than
  // RcOk must reach the client as a failure.
  if (out.reply && out.result == consts::RcOk) {
    reply = gprotocol::NewMessage(consts::MsgIDLoginByNameReplay);
    reply.SetBody(out.reply->Marshal());
  } else {
    reply = gprotocol::NewMessage(consts::MsgIDLoginByNameFaild);
    reply.SetBody(MsgLoginByUsernameFailed{out.result, out.userID}.Encode());
  }
  // A failed send is just logged, and the duration is observed either way, so the histogram counts
  // refused and unsent logins too.
  if (auto st = so->Send(std::move(reply)); !st) LogFailed(so->GetGuid(), st.error().message());
  prom::ObserveRequestDurationHistogram("loginbyusername",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
}

// Runs the login up to the exchange's outcome; `out` holds the result so far when it faults.
asio::awaitable<void> Serve(const gprotocol::SocketPtr& so, const gprotocol::Message& msg,
                            LoginOutcome& out) {
  const gprotocol::UUID guid = so->GetGuid();
  DecodedLogin d = DecodeMsgLoginByUsername(guid, msg.GetBody());
  if (d.err) {
    LogFailed(guid, d.err->message());
    // The decoder's code tells the client whether password, name or message was bad; the user id
    // stays 0.
    out.result = d.result;
    co_return;
  }
  auto nc = so->GetContextAs<server::NodeContext>();
  if (!nc) {
    // Result is left at its initial 255, which the client then gets in message 4.
    LogFailed(guid, "node context is empty");
    co_return;
  }
  LogRequest(guid, d.msg, *nc);
  // A nonzero UserfromId selects the version 4 route and must be configured for the channel; zero
  // takes version 3 and skips that lookup.
  const bool v4 = d.msg.UserfromId != 0;
  if (v4 && !configs::IsUserfromId(kV4Channel, d.msg.UserfromId)) {
    LogUserfromRefused(out.result, d.msg.UserfromId);
    co_return;
  }
  LogClientType(v4 ? "tcp client ClientType v4" : "tcp client ClientType", guid, *nc);
  // The limiter is asked before the route record (and its password digest) is made: a
  // refusal under overload costs no more than it must.
  rate::Slot slot(rate::Default());
  // With no slot free the exchange is not entered. Otherwise the slot moves into it, so this
  // function must not use slot again.
  if (!slot) {
    out = ConcurrentLimited();
  } else if (v4) {
    auto route = NewMsgRouteLoginByUsernameV4(*nc, d.msg);
    out = co_await DoLoginByUsernameV4(nc, std::move(route), std::move(slot));
  } else {
    auto route = NewMsgRouteLoginByUsername(*nc, d.msg);
    out = co_await DoLoginByUsername(nc, std::move(route), std::move(slot));
  }
  if (out.err) LogFailed(guid, out.err->message());
}

}  // namespace

asio::awaitable<void> LoginByUsername(gprotocol::SocketPtr so, gprotocol::Message msg) {
  const auto start = std::chrono::steady_clock::now();
  LoginOutcome out;  // result 255, user id 0
  try {
    // Serve takes so, msg and out by reference. They live in this coroutine's frame, and awaiting
    // Serve here keeps them alive until it has finished.
    co_await Serve(so, msg, out);
  } catch (...) {
    // Dropping the hall record forces the failure branch of Answer, even if the fault came after
    // the outcome was stored.
    out.reply.reset();
    LogPanic();
  }
  // Placed after the handler so that a faulted login is answered as well and the client is not
  // left waiting.
  Answer(so, out, start);
}

asio::awaitable<void> LoginByUsernameReply(gprotocol::SocketPtr so, gprotocol::Message msg) {
  // The account the reply is for, so a late reply is not taken by another account's login.
  DecodedReply d = DecodeMsgRouteLoginByUsernameReply(msg.GetBody());
  // A refusal also carries its record and so names its account. A body too short to decode gives
  // an empty account but is still handed over.
  const std::string account = d.reply ? d.reply->UserNameText() : std::string();
  // The body was decoded above because msg is moved away here; account outlives the call that
  // views it.
  HandOverReply(so, std::move(msg), kReplyTexts, account);
  co_return;
}

// The masks keep the two directions apart: logins are taken from client connections, replies from
// the parent link. HandOverReply then checks further that the sender is the current parent link.
void Register() {
  gprotocol::RegHandler(consts::MsgIDLoginByUserName, LoginByUsername,
                        gprotocol::kClientConnections);
  gprotocol::RegisterRouteMsg(consts::MsgIDLoginUserLoginPlayerReply);
  gprotocol::RegHandler(consts::MsgIDLoginUserLoginPlayerReply, LoginByUsernameReply,
                        gprotocol::MaskOf(gprotocol::Kind::ParentLink));
}

}  // namespace api::username
