/*
 * Builds the client's requests, sends them over a Conn, and turns the answers into structs and
 * readable text. Check version comes first, because the GUID in its reply is what the user-name
 * and guest logins are built from. The overloads taking LoginParams or a Message encode a Prepared
 * and pass it to the overload that does the exchange. A failed Result means that no usable answer
 * came; a refusal by the server is a decoded reply like any other.
 */
#include "tools/loginclient/session.h"

#include <fmt/format.h>

#include "gprotocol/header.h"
#include "internal/const/const.h"

namespace loginclient {

namespace asio = boost::asio;
namespace uc = api::username::client;
using runtime::Fail;

// The v1 form leaves out appID, channelID and host, and passes an empty device code as absent. The
// other form passes the device code even when empty; there only an empty host is absent.
gprotocol::Message CheckVersionMessage(const LoginParams& p) {
  if (p.v1) {
    auto m = gprotocol::NewMessage(kMsgCheckVersion1);
    std::optional<std::string_view> dev;
    if (!p.deviceCode.empty()) dev = p.deviceCode;
    m.SetBody(uc::CheckVersion1Body(p.version, p.clientType, dev));
    return m;
  }
  auto m = gprotocol::NewMessage(kMsgCheckVersion2);
  std::optional<std::string_view> host;
  if (!p.host.empty()) host = p.host;
  m.SetBody(
      uc::CheckVersion2Body(p.version, p.appID, p.channelID, p.clientType, p.deviceCode, host));
  return m;
}

gprotocol::Bytes LoginBody(const LoginParams& p, const gprotocol::UUID& guid) {
  gprotocol::Bytes block = uc::EncipherCredentials(p.creds, guid);
  return uc::LoginByUsernameBody(p.gameShortName, p.platformFlag, block);
}

// The guest id is tested before allocRole, so it wins when both are set; the user-name login is
// the fallback. A role allocation does not use the GUID.
gprotocol::Message RequestMessage(const LoginParams& p, const gprotocol::UUID& guid) {
  if (p.guestID) {
    auto m = gprotocol::NewMessage(kMsgGuestLogin);
    // Any 8 bytes serve as the key; it travels in the clear.
    std::array<std::uint8_t, 8> key{};
    std::copy_n(guid.bytes.begin(), key.size(), key.begin());
    m.SetBody(uc::LoginByGuestBody(key, uc::GuestBlock(*p.guestID, p.clientType)));
    return m;
  }
  if (p.allocRole) {
    auto m = gprotocol::NewMessage(kMsgAllocRole);
    uc::AllocRoleRequest r;
    r.DeviceCode = p.deviceCode;
    r.NickName = *p.allocRole;
    r.Avatar = p.avatar;
    r.Brand = p.brand;
    r.AppID = p.appID;
    r.Channel = p.channelID;
    r.Recommend = p.recommend;
    m.SetBody(uc::AllocRoleBody(r));
    return m;
  }
  auto m = gprotocol::NewMessage(kMsgLogin);
  m.SetBody(LoginBody(p, guid));
  return m;
}

gprotocol::Message HeartbeatMessage() {
  auto m = gprotocol::NewMessage(gprotocol::MsgIDKeepAlive);
  m.SetBody(gprotocol::NewMsgHeart().ToBytes());
  return m;
}

// The id is kept beside the bytes because Request chooses the expected reply ids from it.
Prepared::Prepared(gprotocol::Message m) : id(m.GetMessageID()), wire(m.Encode()) {}

asio::awaitable<runtime::Result<uc::CheckVersionReply>> CheckVersion(
    Conn& c, const LoginParams& p, std::chrono::milliseconds limit) {
  const Prepared req(CheckVersionMessage(p));
  // req lives in this coroutine's frame, so the inner call's reference to it holds only because
  // the exchange is awaited here.
  co_return co_await CheckVersion(c, req, limit);
}

asio::awaitable<runtime::Result<uc::CheckVersionReply>> CheckVersion(
    Conn& c, const Prepared& req, std::chrono::milliseconds limit) {
  // The bytes are moved into Call, so a copy goes out and req can be sent again.
  gprotocol::Bytes wire = req.wire;
  auto m = co_await c.Call(std::move(wire), kMsgCheckVersionReply, kMsgCheckVersionReply, limit);
  if (!m) co_return Fail(m.error());
  auto r = uc::DecodeCheckVersionReply(m->GetBody());
  if (!r) co_return Fail(fmt::format("message 1 of {} bytes", m->GetBody().size()));
  co_return *r;
}

asio::awaitable<runtime::Result<LoginOutcome>> Login(Conn& c, gprotocol::Bytes body,
                                                     std::chrono::milliseconds limit) {
  auto req = gprotocol::NewMessage(kMsgLogin);
  req.SetBody(std::move(body));
  co_return co_await Request(c, std::move(req), limit);
}

asio::awaitable<runtime::Result<LoginOutcome>> Request(Conn& c, gprotocol::Message req,
                                                       std::chrono::milliseconds limit) {
  const Prepared p(std::move(req));
  co_return co_await Request(c, p, limit);
}

// Expects message 15 for a role allocation, otherwise 3 or 4. Message 3 fills ok; message 4 leaves
// ok empty and fills failed, so a refused login is still a successful Result. Only a failed call
// or a body that does not decode gives an error.
asio::awaitable<runtime::Result<LoginOutcome>> Request(Conn& c, const Prepared& req,
                                                       std::chrono::milliseconds limit) {
  LoginOutcome out;
  gprotocol::Bytes wire = req.wire;
  if (req.id == kMsgAllocRole) {
    auto m = co_await c.Call(std::move(wire), kMsgAllocRoleReply, kMsgAllocRoleReply, limit);
    if (!m) co_return Fail(m.error());
    out.role = uc::DecodeAllocRoleReply(m->GetBody());
    if (!out.role) co_return Fail(fmt::format("message 15 of {} bytes", m->GetBody().size()));
    co_return out;
  }
  // Message 3 has its own decoder for guests, and its id does not tell them apart, so the
  // request's id has to.
  out.guest = req.id == kMsgGuestLogin;
  auto m = co_await c.Call(std::move(wire), kMsgLoginOK, kMsgLoginFailed, limit);
  if (!m) co_return Fail(m.error());
  if (m->GetMessageID() == kMsgLoginOK) {
    out.ok =
        out.guest ? uc::DecodeGuestLoginReply(m->GetBody()) : uc::DecodeLoginReply(m->GetBody());
    if (!out.ok) co_return Fail(fmt::format("message 3 of {} bytes", m->GetBody().size()));
    co_return out;
  }
  auto f = uc::DecodeLoginFailed(m->GetBody());
  if (!f) co_return Fail(fmt::format("message 4 of {} bytes", m->GetBody().size()));
  out.failed = *f;
  co_return out;
}

// The key goes out low byte first: 0x0102 starts the body with 02 01 and six zero bytes. The 10
// extra bytes reserved are the key's 8, the reserved byte and the URL's zero byte; the query has
// no terminator and runs to the end.
gprotocol::Bytes WebPostBody(std::uint64_t key, std::string_view url, std::string_view query) {
  gprotocol::Bytes b;
  b.reserve(10 + url.size() + query.size());
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
  b.push_back(0);
  b.insert(b.end(), url.begin(), url.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  return b;
}

// Reads the number right after the fixed head, so "return {status=-12," gives -12. Without a digit
// there the result is nullopt; what follows the number is not checked.
std::optional<long> WebReply::Status() const {
  constexpr std::string_view kHead = "return {status=";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t i = kHead.size();
  const bool neg = i < text.size() && text[i] == '-';
  if (neg) ++i;
  long v = 0;
  const std::size_t start = i;
  // Stopping after nine digits keeps v at 999999999 or less, which fits even a 32-bit long.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9; ++i)
    v = v * 10 + (text[i] - '0');
  if (i == start) return std::nullopt;
  return neg ? -v : v;
}

asio::awaitable<runtime::Result<WebReply>> WebPost(Conn& c, gprotocol::Bytes body,
                                                   std::chrono::milliseconds limit) {
  auto req = gprotocol::NewMessage(kMsgWebPost);
  req.SetBody(std::move(body));
  auto m = co_await c.Call(std::move(req), kMsgWebReply, kMsgWebReply, limit);
  if (!m) co_return Fail(m.error());
  const auto& b = m->GetBody();
  // Key 8 bytes, code 4 and the closing zero make 13, the size of a reply with empty text.
  if (b.size() < 13 || b.back() != 0) {
    co_return Fail(fmt::format("message 23 of {} bytes", b.size()));
  }
  WebReply r;
  // Widened before the shift, since a byte promoted to int cannot be shifted by up to 56 bits.
  for (int i = 0; i < 8; ++i) r.key |= std::uint64_t{b[i]} << (8 * i);
  r.code = gprotocol::GetU32(b.data() + 8);
  r.text.assign(b.begin() + 12, b.end() - 1);
  co_return r;
}

std::string Describe(const WebReply& r) {
  return fmt::format("url request: message 23, key {}, code {}\n  {}\n", r.key, r.code, r.text);
}

// The answer has the same id as the request; its body is not looked at, so its arrival alone is
// success.
asio::awaitable<runtime::Status> Heartbeat(Conn& c, std::chrono::milliseconds limit) {
  gprotocol::Message req = HeartbeatMessage();
  auto m =
      co_await c.Call(std::move(req), gprotocol::MsgIDKeepAlive, gprotocol::MsgIDKeepAlive, limit);
  if (!m) co_return Fail(m.error());
  co_return runtime::Ok();
}

std::string Describe(const uc::CheckVersionReply& r) {
  return fmt::format("check version: message 1, result {} ({}), guid {}", r.Result,
                     r.Result == 0 ? "accepted" : "refused", r.GUID.String());
}

std::string FailureReason(const uc::LoginFailed& f) {
  return fmt::format("result {} ({})", f.Result, consts::M(f.Result));
}

// Meant for outcomes whose Succeeded() is false: after a successful login r.failed was never
// filled in.
std::string FailureReason(const LoginOutcome& r) {
  if (r.role) return fmt::format("result {}", r.role->Result);
  return FailureReason(r.failed);
}

std::string Describe(const LoginOutcome& r) {
  // Tested first because a role allocation leaves ok empty and would otherwise be printed as a
  // failed login.
  if (r.role) {
    return fmt::format("role allocation: message 15, result {} ({}), user name \"{}\"\n",
                       r.role->Result, r.role->Result == 0 ? "allocated" : "refused",
                       r.role->UserName);
  }
  if (!r.ok) {
    return fmt::format("{}login: message 4 (failed), {}, user id {}\n", r.guest ? "guest " : "",
                       FailureReason(r.failed), r.failed.UserID);
  }
  const auto& ok = *r.ok;
  std::string out = r.guest ? "guest login: message 3 (success)\n" : "login: message 3 (success)\n";
  out += fmt::format("  guid        {}\n", ok.GUID.String());
  out += fmt::format("  user id     {}\n", ok.UserID);
  out += fmt::format("  hall        {}:{}\n", gprotocol::Long2ip(ok.ServerIP), ok.ServerPort);
  out += fmt::format("  hall text   \"{}\"\n", ok.ServerIPStr);
  if (r.guest) return out;  // one address, no login data
  if (ok.ServerIPArr.empty()) {
    out += "  addresses   none\n";
  } else {
    for (std::size_t i = 0; i < ok.ServerIPArr.size(); ++i) {
      out += fmt::format("  address {:<3} \"{}\"\n", i + 1, ok.ServerIPArr[i]);
    }
  }
  out += fmt::format("  login data  \"{}\"\n", ok.LoginData);
  return out;
}

}  // namespace loginclient
