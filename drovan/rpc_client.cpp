/*
 * Runs many concurrent calls over one connection. Each call gets a sequence number and waits in a
 * table of pending calls; the receive loop matches replies to calls by that number. A reply, a
 * deadline, a failed send and the end of the connection may all compete for one call, and the one
 * that takes it out of the table sets its result and completes it, so that happens once. One-way
 * calls never enter the table. A heartbeat is an ordinary call with an empty method name.
 */
#include "drovan/rpc_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "drovan/codec/proto/codec.h"
#include "drovan/message.h"
#include "drovan/protocol/tcp/protocol.h"
#include "drovan/util/logger.h"
#include "drovan/util/text.h"
#include "internal/pkg/runtime/guard.h"

namespace drovan {

namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code instead of throwing, so a cancelled timer is a
// normal result here.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kTypeRequest = 11;
constexpr std::uint32_t kTypeHeartbeat = 9;
constexpr std::uint32_t kStatusSystemLevel = 1;

std::unexpected<Error> IllFormed(std::string_view serviceMethod) {
  return Fail("service.method request ill-formed: " + std::string(serviceMethod));
}

}  // namespace

// The timer uses the transport's executor, so tc_ has to be initialised before it.
RpcClient::RpcClient(std::shared_ptr<TransportClient> tc, const Options& options)
    : tc_(std::move(tc)),
      pending_(PendingShardCount()),
      heartbeatInterval_(options.heartbeatInterval),
      heartbeatTimer_(tc_->executor()) {}

RpcClient::~RpcClient() { tc_->Close(); }

asio::awaitable<Result<std::shared_ptr<RpcClient>>> RpcClient::New(std::string_view network,
                                                                   std::string_view address,
                                                                   const Options& options,
                                                                   Clock::duration dialTimeout) {
  // A limit of 0 or below becomes 1, as a negative value would turn into a huge size in the cast.
  auto cap = static_cast<std::size_t>(std::max(1, options.maxConcurrentRequests));
  auto tc = co_await TransportClient::Dial(options.executor, network, address, cap, dialTimeout);
  if (!tc) co_return Fail(tc.error());
  std::shared_ptr<RpcClient> c(new RpcClient(std::move(*tc), options));
  // Start calls shared_from_this, which needs an owning shared_ptr, so it cannot be part of the
  // constructor.
  c->Start();
  co_return c;
}

void RpcClient::Start() {
  // The handlers hold the connection while its tasks run; they are dropped when
  // the tasks end.
  auto self = shared_from_this();
  tc_->SetReceiveHandler([self](transport::Transporter& tr) { return self->Receive(tr); });
  tc_->SetOnClosed([self](const Error& err) { self->OnClosed(err); });
  // Both handlers are set before this, so that the first frame or an early close finds them.
  tc_->Run();
  if (heartbeatInterval_.count() > 0) {
    runtime::Spawn(
        tc_->executor(), [self]() -> asio::awaitable<void> { co_await self->Heartbeat(); },
        "drovan.heartbeat");
  }
}

// Returns once the request is sent or has failed, not when the reply arrives; both outcomes are
// reported through the record and its Done queue. Reply is kept as a plain pointer that Receive
// writes to, so it must stay alive until the call completes.
asio::awaitable<std::shared_ptr<CallRecord>> RpcClient::Go(const Context& ctx,
                                                           std::string_view serviceMethod,
                                                           const CallArg& args,
                                                           google::protobuf::Message* reply,
                                                           std::shared_ptr<DoneQueue> done) {
  auto call = std::make_shared<CallRecord>();
  call->ServiceMethod = std::string(serviceMethod);
  call->Reply = reply;
  call->seq = seq_.fetch_add(1) + 1;
  if (!done) {
    done = std::make_shared<DoneQueue>(tc_->executor(), 10);
  } else if (done->capacity() == 0) {
    throw std::logic_error("drovan.rpcClient.Go: done channel is unbuffered");
  }
  call->Done = std::move(done);
  co_await Send(ctx, call, args);
  co_return call;
}

asio::awaitable<Status> RpcClient::Call(const Context& ctx, std::string_view serviceMethod,
                                        const CallArg& args, google::protobuf::Message* reply) {
  auto ex = co_await asio::this_coro::executor;
  // One slot is enough, as the queue serves this one call and a call completes once.
  auto done = std::make_shared<DoneQueue>(ex, 1);
  auto call = co_await Go(ctx, serviceMethod, args, reply, done);
  std::shared_ptr<asio::steady_timer> timer;
  if (ctx.deadline) {
    // At the deadline the call fails unless its reply or the end of the connection
    // took it first: whoever takes a call out of the table completes it. (A reply
    // being decoded into `reply` right now is thus always awaited.)
    timer = std::make_shared<asio::steady_timer>(ex, *ctx.deadline);
    // Weak, so a waiting timer does not keep the client alive. The handler holds the timer itself,
    // which must outlive its own wait.
    std::weak_ptr<RpcClient> weak = weak_from_this();
    timer->async_wait([weak, call, timer](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || !self->pending_.Take(call->seq)) return;
      call->Error = Fail(std::string(kErrClientRequestTimeout));
      Complete(call);
    });
  }
  co_await done->async_receive(kToken);
  // If the timer has already expired, cancelling comes too late and the handler still runs, but it
  // finds no call in the table and does nothing.
  if (timer) timer->cancel();
  co_return call->Error;
}

// A stored call may be completed by others, so it has to be taken first. One that was never stored
// belongs to the sender alone.
void RpcClient::Abandon(const std::shared_ptr<CallRecord>& call, bool stored, Error err) {
  if (stored && !pending_.Take(call->seq)) return;  // someone else completes it
  call->Error = Fail(std::move(err));
  Complete(call);
}

asio::awaitable<void> RpcClient::Send(const Context& ctx, std::shared_ptr<CallRecord> call,
                                      const CallArg& args) {
  if (tc_->IsClosed()) {
    Abandon(call, false, ConnClosedError());
    co_return;
  }
  bool stored = !ctx.ignoreReply;
  if (stored) {
    // Stored before the frame goes out, or a quick reply could arrive before its call is in the
    // table.
    pending_.Store(call->seq, call);
    // The end of the connection fails the calls it finds in the table; a call stored
    // after that sweep is failed here.
    if (tc_->IsClosed()) {
      Abandon(call, true, ConnClosedError());
      co_return;
    }
  }
  Message m;
  m.header.set_seq(call->seq);
  std::string frame;
  if (call->ServiceMethod.empty()) {
    m.header.set_type(kTypeHeartbeat);
  } else {
    m.header.set_type(kTypeRequest);
    // Splits at the last dot, so "pkg.Greeter.Hello" becomes service "pkg.Greeter" and method
    // "Hello".
    auto dot = call->ServiceMethod.rfind('.');
    if (dot == std::string::npos) {
      Abandon(call, stored, IllFormed(call->ServiceMethod).error());
      co_return;
    }
    m.header.set_service(call->ServiceMethod.substr(0, dot));
    m.header.set_method(call->ServiceMethod.substr(dot + 1));
    if (ctx.metaData) {
      for (const auto& [k, v] : *ctx.metaData) (*m.header.mutable_metadata())[k] = v;
    }
    // Raw bytes are sent as they are and a message is encoded first. A null message pointer leaves
    // the body empty.
    if (auto* raw = std::get_if<BroadcastArg>(&args)) {
      m.SetData(raw->data);
    } else if (auto* msg = std::get_if<const google::protobuf::Message*>(&args); msg && *msg) {
      auto body = codec::proto::Encode(**msg);
      if (!body) {
        Abandon(call, stored, body.error());
        co_return;
      }
      m.SetData(std::move(*body));
    }
    if (!stored) SetMeta(m.header, std::string(kIgnoreReplyKey), "yes");
  }
  auto encoded = protocol::tcp::EncodeMessage(m, frame);
  if (!stored) {
    // One-way: done once encoded.
    call->Error = encoded;
    // The caller is released before the frame is sent, so the outcome of the send below cannot
    // reach it and is dropped.
    Complete(call);
    if (!encoded) co_return;
    (void)co_await tc_->Send(std::move(frame), ctx.deadline);
    co_return;
  }
  if (!encoded) {
    Abandon(call, true, encoded.error());
    co_return;
  }
  // The close or the deadline may have completed the call during the send; Abandon then finds it
  // gone and leaves its result alone.
  if (auto s = co_await tc_->Send(std::move(frame), ctx.deadline); !s) {
    Abandon(call, true, s.error());
  }
}

// The read loop, ended by the error it returns. A failed frame decode or reply body ends it; an
// error sent by the server or an unknown number does not.
asio::awaitable<Error> RpcClient::Receive(transport::Transporter& tr) {
  Message m;
  for (;;) {
    m.Reset();
    if (auto s = co_await protocol::tcp::DecodeMessage(tr, m); !s) co_return s.error();
    const Header& h = m.header;
    auto call = pending_.Take(h.seq());
    // Happens, for example, when a reply comes after its deadline took the call. Text from the
    // peer is escaped so control characters cannot disturb the log.
    if (!call) {
      util::GetLogger()->Errorf("drovan.rpcClient.receive: pending miss: {} {}.{}, {}; error: {}",
                                h.seq(), util::EscapeControl(h.service()),
                                util::EscapeControl(h.method()), tr.RemoteAddr(),
                                util::EscapeControl(h.error()));
      continue;
    }
    if (!h.error().empty()) {
      call->Error = Fail(h.error(), h.status() == kStatusSystemLevel ? ErrorKind::kSystemLevel
                                                                     : ErrorKind::kUserLevel);
      Complete(call);
      continue;
    }
    // Heartbeats carry no result, and a caller that passed no reply object just learns that the
    // call succeeded.
    if (h.type() != kTypeHeartbeat && call->Reply != nullptr) {
      if (auto s = codec::proto::Decode(m.Data(), *call->Reply); !s) {
        call->Error = Fail("reading body " + s.error().message());
        Complete(call);
        co_return s.error();
      }
    }
    call->Error = Status{};
    Complete(call);
  }
}

// Failing the pending calls also ends a heartbeat that waits for its answer; cancelling the timer
// wakes one that sleeps between two. Either way the heartbeat loop ends and gives up its hold on
// the client.
void RpcClient::OnClosed(const Error& err) {
  pending_.FailAll(err);
  heartbeatTimer_.cancel();  // runs on the strand, as the timer's waits do
}

asio::awaitable<void> RpcClient::Heartbeat() {
  for (;;) {
    heartbeatTimer_.expires_after(heartbeatInterval_);
    auto [ec] = co_await heartbeatTimer_.async_wait(kToken);
    // The second check covers a close that came just as the timer expired, when there was no wait
    // left to cancel.
    if (ec || IsClosed()) break;
    // Bounded by one interval, so an unanswered heartbeat ends the connection.
    Context ctx = Context::WithTimeout(heartbeatInterval_);
    CallArg none;
    auto s = co_await Call(ctx, "", none, nullptr);
    if (!s) {
      util::GetLogger()->Errorf("drovan.rpcClient.heartbeat: failed to sent heartbeat: {}",
                                s.error().message());
      break;
    }
  }
  (void)Close();
}

}  // namespace drovan
