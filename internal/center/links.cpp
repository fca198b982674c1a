// Dialling and registering the center and parent links.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "configs/configs.h"
#include "gprotocol/channels.h"
#include "gprotocol/tcp_transport.h"
#include "internal/center/center.h"
#include "internal/center/hooks.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "utils/file.h"
#include "utils/hostport.h"

namespace center {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using gprotocol::SocketPtr;

namespace {

// Options and lookup are set and read under `mu`. Readers take copies, so the lock is not held
// while a coroutine waits.
struct Settings {
  std::mutex mu;
  LinkOptions options;
  NameLookup lookup;
};

Settings& Cfg() {
  static auto* s = new Settings();
  return *s;
}

LinkOptions Options() {
  std::lock_guard lock(Cfg().mu);
  return Cfg().options;
}

// Splits the address, then races resolving and connecting against one timer. Failures come back as
// "dial tcp <addr>: <reason>".
asio::awaitable<runtime::Result<tcp::socket>> Connect(std::string addr,
                                                      std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto hp = utils::SplitHostPort(addr);
  if (!hp) {
    co_return runtime::Fail(
        fmt::format("dial tcp {}: {}", addr, utils::HostPortFaultText(hp.error())));
  }
  const std::string host(hp->host);
  const std::string port = std::to_string(hp->port);
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, timeout);
  // Resolving and connecting share the one timeout: with 3000 ms, a lookup that takes 2 s leaves 1
  // s for the connection. The captures by reference hold because the enclosing coroutine awaits
  // the result before its locals end.
  auto dial = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, eps] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    // Errors are returned as values, not thrown. The || operator waits on when one side throws, so
    // a thrown refusal would be held back until the timer ran out.
    if (ec) co_return ec;
    auto [ec2, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
    co_return ec2;
  };
  // The side that finishes first cancels the other. Index 0 is the dial with its error code, index
  // 1 the timer.
  auto r = co_await (dial() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return runtime::Fail(fmt::format("dial tcp {}: i/o timeout", addr));
  if (auto ec = std::get<0>(r)) {
    co_return runtime::Fail(fmt::format("dial tcp {}: {}", addr, ec.message()));
  }
  co_return std::move(sock);
}

// Turns a connected socket into a configured link but does not start it: filter, notify, timeouts
// and GUID must be in place before dialLink calls Start.
runtime::Result<SocketPtr> MakeLink(tcp::socket sock, std::chrono::seconds timeout, bool isCenter) {
  const int buf = Options().socketBuffer;
  boost::system::error_code ec;
  // The error code is not examined, so a system that refuses the buffer size still gets a working
  // link with its own size.
  sock.set_option(asio::socket_base::receive_buffer_size(buf), ec);
  sock.set_option(asio::socket_base::send_buffer_size(buf), ec);
  auto guid = gprotocol::GenerateUUID();
  if (!guid) return runtime::Fail(guid.error());
  SocketPtr so = gprotocol::Socket::NewSocket(gprotocol::MakeTcpTransport(std::move(sock)));
  so->SetKind(isCenter ? gprotocol::Kind::CenterLink : gprotocol::Kind::ParentLink);
  so->SetFilter(std::make_shared<UpstreamFilter>(isCenter));
  so->SetNotify(std::make_shared<UpstreamNotify>(timeout, isCenter));
  // The same configured timeout sets both the heartbeat interval and the read deadline.
  so->SetHeartbeatInterval(timeout);
  so->SetReadTimeout(timeout);
  // This GUID is the one sent in the register request, which reads it back through GetGuid.
  so->SetGuid(*guid);
  return so;
}

std::vector<std::uint8_t> MacAddress() {
  auto mac = utils::GetLocalMacAddr();
  // Without a readable address the list is empty and registration goes on.
  return mac ? *mac : std::vector<std::uint8_t>{};
}

// Sends the register request and waits for the link's 0x7001.
asio::awaitable<runtime::Result<gprotocol::Message>> Exchange(SocketPtr so,
                                                              const MsgRegisterServer& rec) {
  // The reply channel is fetched before the request is sent, so that it exists by the time an
  // answer can come.
  auto box = so->ChMsgReply(consts::MsgIDRegisterServerReply);
  gprotocol::Message req = gprotocol::NewMessage(consts::MsgIDRegisterServer);
  req.SetBody(rec.Encode());
  if (auto st = so->Send(std::move(req)); !st) co_return runtime::Fail(st.error());
  asio::steady_timer timer(co_await asio::this_coro::executor, Options().registerWait);
  auto done = so->GetChReplyStop();
  // Index 0 is the reply, 1 the timer and 2 the link's stop signal. Waiting for the stop as well
  // ends the exchange as soon as the link goes down, not after the full register wait.
  auto r = co_await (box->Receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     done->Wait());
  if (r.index() == 1) co_return runtime::Fail("timeout");
  // Receive can also finish without a message; that case falls through and is reported as "stop".
  if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
  co_return runtime::Fail("stop");
}

// Logs the request without its password. The MAC is written as two-digit hex, so bytes 10 and 27
// become "0a:1b".
void LogRecord(const MsgRegisterServer& rec, std::string_view name) {
  logging::Info("register server record",
                {{"guid", rec.GUID.String()},
                 {"name", name},
                 {"type", rec.Type},
                 {"ip", rec.IP},
                 {"version", rec.Version},
                 {"mac", fmt::format("{:02x}", fmt::join(rec.MacAddress, ":"))},
                 {"need_server_info", rec.NeedServerInfo},
                 {"server_flag", rec.ServerFlag}});
}

}  // namespace

void SetNameLookup(NameLookup lookup) {
  std::lock_guard lock(Cfg().mu);
  Cfg().lookup = std::move(lookup);
}

void SetLinkOptions(const LinkOptions& opt) {
  std::lock_guard lock(Cfg().mu);
  Cfg().options = opt;
}

// A configured name wins and needs no lookup. Otherwise the installed lookup is asked, and a
// missing client, a failed call and an empty name each give an error of their own.
asio::awaitable<runtime::Result<std::string>> getServiceName() {
  const configs::EnvOpt& cfg = configs::Get();
  if (!cfg.LocalName.empty()) co_return cfg.LocalName;
  NameLookup lookup;
  {
    std::lock_guard lock(Cfg().mu);
    // Copied under the lock and called after it is released, because the call suspends.
    lookup = Cfg().lookup;
  }
  if (!lookup) co_return runtime::Fail("env.GetDrovanClient err:no name lookup client");
  auto name = co_await lookup(cfg.Drovan.AppName, std::chrono::seconds(5));
  if (!name) co_return runtime::Fail("env.GetDrovanClient err:" + name.error().message());
  if (name->empty()) co_return runtime::Fail("service name is empty");
  co_return std::move(*name);
}

runtime::Status decodeMsgRegisterServerReply(std::string_view name,
                                             std::span<const std::uint8_t> body) {
  // This size check must come first: the GUID copy below reads from the front of the body without
  // a check of its own.
  if (body.size() < MsgRegisterServerReply::kSize) return runtime::Fail("bad message");
  gprotocol::UUID guid;
  std::copy_n(body.begin(), guid.bytes.size(), guid.bytes.begin());
  // The GUID is stored before the code is examined, so it changes even when the center refuses;
  // the rest of the identity is applied only for code 0.
  Context().SetGuid(guid);
  auto reply = DecodeCenterReply(body);
  if (!reply) return runtime::Fail(reply.error());
  if (reply->Code != 0) return runtime::Fail(fmt::format("register code: {}", reply->Code));
  if (reply->logServerMissing) {
    logging::Warn("center register reply without log server fields", {{"size", body.size()}});
  }
  Context().ApplyCenterReply(*reply, name);
  logging::SInfof("server id: {}", reply->ID);
  return runtime::Ok();
}

// Finds the name, sends the request and hands the reply to the decoder, which fills the context
// that registerToParent depends on.
asio::awaitable<runtime::Status> registerToCenter(SocketPtr so) {
  auto name = co_await getServiceName();
  if (!name) co_return runtime::Fail(name.error());
  const configs::EnvOpt& cfg = configs::Get();
  logging::Info("register to center", {{"app_name", cfg.Drovan.AppName}, {"name", *name}});
  MsgRegisterServer rec =
      NewMsgRegisterServer(*name, cfg.Center.Password, so->GetGuid(), cfg.Version, MacAddress());
  LogRecord(rec, *name);
  auto reply = co_await Exchange(so, rec);
  if (!reply) co_return runtime::Fail(reply.error());
  co_return decodeMsgRegisterServerReply(*name, reply->GetBody());
}

asio::awaitable<runtime::Status> registerToParent(SocketPtr so) {
  const configs::EnvOpt& cfg = configs::Get();
  // Works on one snapshot of the center's answer, so ID, name and password belong together. Before
  // the center has answered, this record is empty.
  auto ls = GetLoginServer();
  std::string password;
  // The password named by the center comes first. If it is empty, one is derived from the server
  // id and the configured value, and a configured 0 means that there is no fallback.
  if (!ls->ParentServerPass.empty()) {
    password = FromUtf16(ls->ParentServerPass);
  } else if (cfg.Center.ParentPassXor != 0) {
    password = ParentFallbackPassword(ls->ID, cfg.Center.ParentPassXor);
  } else {
    co_return runtime::Fail(
        "no parent password: the center named none and center.parent_pass_xor is not set");
  }
  const std::string name = FromUtf16(ls->Name);
  MsgRegisterServer rec =
      NewMsgRegisterServer(name, password, so->GetGuid(), cfg.Version, MacAddress());
  LogRecord(rec, name);
  auto reply = co_await Exchange(so, rec);
  if (!reply) co_return runtime::Fail(reply.error());
  // Only the result code matters here; unlike the center's reply, nothing from it is stored in the
  // context.
  auto r = MsgRegisterServerReply::Decode(reply->GetBody());
  if (!r) co_return runtime::Fail(r.error());
  if (r->Code != 0) co_return runtime::Fail(fmt::format("register code: {}", r->Code));
  co_return runtime::Ok();
}

namespace {

// Shared path of both links: connect, configure, start, publish in the context, register. The link
// must be started before registering, since the register reply arrives over it.
asio::awaitable<runtime::Status> dialLink(std::string addr, std::chrono::seconds timeout,
                                          bool isCenter) {
  const char* what = isCenter ? "center" : "parent";
  auto conn = co_await Connect(addr, Options().connectTimeout);
  if (!conn) {
    logging::SErrorf("dail {}({}) error: {}", what, addr, conn.error().message());
    co_return runtime::Fail(conn.error());
  }
  auto so = MakeLink(std::move(*conn), timeout, isCenter);
  if (!so) co_return runtime::Fail(so.error());
  (*so)->Start();
  // Published before registration, so other code can obtain the socket while the register reply is
  // still awaited.
  if (isCenter) {
    Context().SetCenterSocket(*so);
  } else {
    Context().SetParentSocket(*so);
  }
  // (No co_await inside ?: -- g++ 12 miscompiles it.)
  runtime::Status st;
  if (isCenter) {
    st = co_await registerToCenter(*so);
  } else {
    st = co_await registerToParent(*so);
  }
  if (!st) {
    logging::SErrorf("register {}({}) error: {}", what, addr, st.error().message());
    (*so)->Close();
    co_return st;
  }
  logging::SInfof("[{}] dial and register {}({}) success", (*so)->GetGuid().Int(), what, addr);
  co_return runtime::Ok();
}

}  // namespace

asio::awaitable<runtime::Status> dialCenter(std::string addr, std::chrono::seconds timeout) {
  co_return co_await dialLink(std::move(addr), timeout, true);
}

// A configured local gateway replaces the address named by the center; the log shows the one
// really dialled.
asio::awaitable<runtime::Status> dialParent(std::string addr, std::chrono::seconds timeout) {
  const std::string& gateway = configs::Get().LocalGateway;
  std::string dialled = gateway.empty() ? std::move(addr) : gateway;
  logging::Info("gateway", {{"addr", dialled}});
  co_return co_await dialLink(std::move(dialled), timeout, false);
}

// The order is fixed: the parent's address, and the name and id used to register there, come from
// the center's reply.
asio::awaitable<runtime::Status> dialCenterAndParent() {
  // On the first call both sockets are null and nothing happens; on a later one the previous links
  // are closed before new ones are dialled.
  if (auto so = GetCenterSocket()) so->Close();
  if (auto so = GetParentSocket()) so->Close();
  const configs::EnvOpt& cfg = configs::Get();
  const auto timeout = cfg.Center.Timeout;
  std::string centerAddr = fmt::format("{}:{}", cfg.Center.IP, cfg.Center.Port);
  if (auto st = co_await dialCenter(centerAddr, timeout); !st) {
    logging::SErrorf("dialCenter err: {}", st.error().message());
    // The number in the prefix tells the failures apart: 222 for the center, 111 for the parent.
    co_return runtime::Fail("dialCenterAndParent222 err:" + st.error().message());
  }
  // Read only after dialCenter has succeeded, because until then the record does not yet hold the
  // parent's address from this registration.
  auto ls = GetLoginServer();
  std::string parentAddr =
      fmt::format("{}:{}", FromUtf16(ls->ParentServerIP), ls->ParentServerPort);
  logging::SInfof("addrParent:{}", parentAddr);
  if (auto st = co_await dialParent(parentAddr, timeout); !st) {
    logging::SErrorf("dialParent err: {}", st.error().message());
    co_return runtime::Fail("dialCenterAndParent111 err:" + st.error().message());
  }
  co_return runtime::Ok();
}

asio::awaitable<runtime::Status> Init() { co_return co_await dialCenterAndParent(); }

}  // namespace center
