/*
 * Answers the guest login and the role allocation. In each, an inner coroutine decodes the body
 * through the frame, sends the route record and fills an optional on success; the outer one
 * catches whatever it throws, builds the reply from that optional and the frame, then closes the
 * frame. The optional stays empty on each early return, so a failure needs no other signal to the
 * outer coroutine.
 */
#include <optional>
#include <utility>

#include "api/guest/guest.h"
#include "api/http/frame.h"
#include "api/http/http.h"
#include "api/http/records.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/utils/bytes.h"

namespace api::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGuestFailed = "guest login failed";
constexpr std::string_view kAllocFailed = "alloc role failed";

asio::awaitable<void> Guest(Frame& f, const server::HTTPRequest& r,
                            std::optional<guest::MsgLoginByGuestSuccess>& ok) {
  ReqLoginByGuest req;
  if (!f.Begin(r, req.Fields(), req, r.host, kGuestFailed)) co_return;
  auto route = NewMsgRouteLoginByGuest(*f.nc, req);
  guest::GuestOutcome out = co_await guest::DoLoginByGuest(f.nc, std::move(route));
  FaultPoint("loginbyguest");
  // An outcome with neither an error nor a reply is a failure too, and gets an error text of its
  // own.
  if (out.err || !out.reply) {
    runtime::Error e = out.err ? *out.err : runtime::Error("no login reply");
    logging::Error(kGuestFailed, {{"rid", f.Rid()}, {"guid", f.Guid()}, {"err", e.message()}});
    // The outcome's code and user id reach the client, so a failure may still name a user.
    f.Fail(out.result, out.userID, std::move(e));
    co_return;
  }
  ok = std::move(out.reply);
}

asio::awaitable<void> Alloc(Frame& f, const server::HTTPRequest& r,
                            std::optional<guest::MsgAllocRoleReply>& role) {
  ReqAllocRole req;
  if (!f.Begin(r, req.Fields(), req, r.host, kAllocFailed)) co_return;
  logging::Debug("alloc role request", [&] {
    return logging::FieldList{{"rid", f.Rid()},
                              {"guid", f.Guid()},
                              {"deviceCode", req.DeviceCode},
                              {"nickname", req.Nickname},
                              {"avatar", req.Avatar},
                              {"brand", req.Brand},
                              {"appID", req.AppID},
                              {"channelID", req.ChannelID},
                              {"sex", req.Sex},
                              {"recommend", req.Recommend}};
  });
  auto route = NewMsgRouteAllocRole(*f.nc, req);
  auto out = co_await guest::DoAllocRole(f.nc, std::move(route));
  FaultPoint("allocrole");
  if (!out) {
    logging::Error(kAllocFailed,
                   {{"rid", f.Rid()}, {"guid", f.Guid()}, {"err", out.error().message()}});
    f.Fail(consts::RcUnknown, 0, out.error());
    co_return;
  }
  role = std::move(*out);
}

}  // namespace

asio::awaitable<void> LoginByGuest(const server::HTTPRequest& r, server::HTTPResponse& w) {
  // Built before the body is decoded, so the latency covers decoding as well.
  Frame f(consts::RcUnknown);
  std::optional<guest::MsgLoginByGuestSuccess> ok;
  try {
    co_await Guest(f, r, ok);
  } catch (...) {
    f.Fault();
    // Fault may leave err empty, so a value set before the throw would otherwise still pass as
    // success.
    ok.reset();
  }
  w.body = ok && !f.err ? RspLoginByGuest(*ok) : RspLoginByGuestFailed(f.result, f.userID);
  f.Close("loginbyguest");
}

asio::awaitable<void> AllocRole(const server::HTTPRequest& r, server::HTTPResponse& w) {
  Frame f(consts::RcUnknown);
  std::optional<guest::MsgAllocRoleReply> role;
  try {
    co_await Alloc(f, r, role);
  } catch (...) {
    f.Fault();
    role.reset();
  }
  if (role && !f.err) {
    // The upstream code goes out with its name even when it isn't success; only the low byte is
    // kept, so 0x0102 becomes 2.
    const auto status = static_cast<std::uint8_t>(role->Result & 0xFF);
    w.body = RspAllocRole(status, pkgutils::Uint16s2String(role->UserName));
  } else {
    // Unlike the guest login, a failure here does not use the frame's code.
    w.body = RspAllocRole(consts::RcUnknown, "");
  }
  f.Close("allocrole");
}

}  // namespace api::http
