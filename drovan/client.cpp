/*
 * Carries out one RPC: it finds a node for the service, gets a connection to that node and sends
 * the call over it. Both public Call overloads wrap their argument in a CallArg and go through
 * Impl::Call, SelectClient and GetClient in turn, and an error at any step ends the call.
 * Connections are shared between calls through a group keyed by the node's Key, and a system-level
 * error takes the connection out of it.
 */
#include "drovan/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "drovan/call.h"
#include "drovan/rpc_client.h"
#include "drovan/util/singleflight.h"

namespace drovan {

namespace asio = boost::asio;

namespace {

// A dial never waits longer than this, whatever the call's deadline.
constexpr std::chrono::steady_clock::duration kMaxDial = std::chrono::seconds(3);

// The key travels with the connection so that Impl::Call can remove the group's entry after a
// failure.
struct Selected {
  std::string key;
  std::shared_ptr<RpcClient> conn;
};

}  // namespace

struct Client::Impl {
  explicit Impl(const asio::any_io_executor& ex) : clients(ex) {
    // Tells the group which connections still count as usable: those that are set and not closed.
    clients.WithChecker([](const std::shared_ptr<RpcClient>& c) { return c && !c->IsClosed(); });
  }

  asio::awaitable<Result<Selected>> SelectClient(const Options& o, const Context& ctx,
                                                 std::string_view serviceMethod);
  asio::awaitable<Result<std::shared_ptr<RpcClient>>> GetClient(const Options& o,
                                                                const Context& ctx,
                                                                const ServiceInfo& inst);
  asio::awaitable<Status> Call(const Options& o, const Context& ctx, std::string_view serviceMethod,
                               const CallArg& arg, google::protobuf::Message* reply);

  util::Group<std::shared_ptr<RpcClient>> clients;
};

// impl_ reads option_.executor, so option_ must be declared ahead of impl_ in the class; members
// are initialised in declaration order.
Client::Client(Options options)
    : option_(std::move(options)), impl_(std::make_unique<Impl>(option_.executor)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Client::~Client() = default;

std::shared_ptr<Client> Client::New(const std::vector<Option>& opts) {
  return std::shared_ptr<Client>(new Client(NewOptions(opts)));
}

asio::awaitable<Status> Client::Call(const Context& ctx, std::string_view serviceMethod,
                                     const google::protobuf::Message& arg,
                                     google::protobuf::Message* reply) {
  if (closed_.load()) co_return Fail(ConnClosedError());
  // Coroutine arguments are named objects passed by reference: g++ 12 may destroy a
  // by-value argument made from a temporary twice.
  CallArg a(&arg);
  // a holds only a pointer to the message, so the caller must keep arg and reply alive until the
  // call finishes. The BroadcastArg overload copies the body instead.
  auto r = co_await impl_->Call(option_, ctx, serviceMethod, a, reply);
  co_return r;
}

asio::awaitable<Status> Client::Call(const Context& ctx, std::string_view serviceMethod,
                                     const BroadcastArg& arg, google::protobuf::Message* reply) {
  if (closed_.load()) co_return Fail(ConnClosedError());
  CallArg a(arg);
  auto r = co_await impl_->Call(option_, ctx, serviceMethod, a, reply);
  co_return r;
}

asio::awaitable<Status> Client::Impl::Call(const Options& o, const Context& ctx,
                                           std::string_view serviceMethod, const CallArg& arg,
                                           google::protobuf::Message* reply) {
  auto sel = co_await SelectClient(o, ctx, serviceMethod);
  if (!sel) co_return Fail(sel.error());
  auto r = co_await sel->conn->Call(ctx, serviceMethod, arg, reply);
  // Other errors leave the connection in the group for the next call. On a system-level one the
  // entry goes first and the connection is closed after that.
  if (!r && r.error().IsSystemLevel()) {
    clients.Delete(sel->key);
    (void)sel->conn->Close();
  }
  co_return r;
}

asio::awaitable<Result<Selected>> Client::Impl::SelectClient(const Options& o, const Context& ctx,
                                                             std::string_view serviceMethod) {
  // The last dot separates the method, so "pkg.Greeter.Hello" gives the service "pkg.Greeter". The
  // balancer and the connection still receive the full name.
  auto dot = serviceMethod.rfind('.');
  if (dot == std::string_view::npos) {
    co_return Fail("service.method request ill-formed: " + std::string(serviceMethod));
  }
  std::string service(serviceMethod.substr(0, dot));
  ServiceInfo inst;
  // An address in the context pins the call to that node: the balancer is skipped, and an unknown
  // address is an error with no fall-back to another node.
  if (ctx.serviceAddr) {
    auto found = o.registry->GetService(service, *ctx.serviceAddr);
    if (!found)
      co_return Fail(fmt::format("service node not found: {}@{}", service, *ctx.serviceAddr));
    inst = std::move(*found);
  } else {
    auto list = co_await o.registry->GetServices(service);
    auto next = o.balancer->Next(ctx, list, serviceMethod);
    if (!next) co_return Fail(next.error());
    inst = std::move(*next);
  }
  auto conn = co_await GetClient(o, ctx, inst);
  if (!conn) co_return Fail(conn.error());
  co_return Selected{inst.Key, std::move(*conn)};
}

asio::awaitable<Result<std::shared_ptr<RpcClient>>> Client::Impl::GetClient(
    const Options& o, const Context& ctx, const ServiceInfo& inst) {
  auto timeout = kMaxDial;
  // With 5 s left the dial gets 3 s, with 1 s left it gets 1 s, and a deadline already past gives
  // zero, not a negative time.
  if (ctx.deadline) {
    auto left = *ctx.deadline - std::chrono::steady_clock::now();
    timeout = std::clamp(left, std::chrono::steady_clock::duration::zero(), kMaxDial);
  }
  std::string addr = inst.Addr;
  // Named, not a temporary inside the co_await expression (g++ 12 destroys such
  // temporaries twice).
  util::Group<std::shared_ptr<RpcClient>>::Creator create =
      [&o, addr, timeout]() -> asio::awaitable<Result<std::shared_ptr<RpcClient>>> {
    auto c = co_await RpcClient::New("tcp", addr, o, timeout);
    if (!c) co_return Fail(c.error().Wrap(kErrCreateFilterClient));
    co_return std::move(*c);
  };
  // The creator's coroutine reads its captures through the lambda object, so create has to live
  // until Get returns. It copies addr and timeout but only refers to o, which must outlive the
  // dial as well.
  auto got = co_await clients.Get(inst.Key, create);
  co_return got;
}

}  // namespace drovan
