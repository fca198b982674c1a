/*
 * Drives Socket from the outside: a test holds the raw peer end of a loopback connection, writes
 * encoded frames into it and checks what comes back or what handlers receive. The socket runs on
 * the fixture's runtime threads, where handlers for a few test ids either reply to the peer or put
 * messages into the current test's Inbox. The test thread waits on counters for those results.
 * Configuration comes before RunSocket, and a test that runs a socket ends the connection and
 * waits on the future, so Run has returned before the runtime stops. Handlers find the inbox
 * through one global pointer, so only one dispatch test can be active at a time. Two tests swap
 * the network for a transport whose writes hang.
 */
#include "gprotocol/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "gprotocol/channels.h"
#include "gprotocol/codec.h"
#include "gprotocol/dispatch.h"
#include "gprotocol/tcp_transport.h"
#include "gprotocol/ws_transport.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"

namespace gprotocol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Waits (without timing anything) for a count to reach a value.
class Counter {
 public:
  void Add(int n = 1) {
    // The count changes under the mutex that WaitFor checks it with, so an increment cannot slip
    // in between a waiter's check and its sleep.
    std::lock_guard lock(mu_);
    n_ += n;
    cv_.notify_all();
  }
  bool WaitFor(int want, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    // The total is never reset, so a later wait names the running sum: 20 first and then 40 for a
    // second batch of 20. Passing the target also counts as success, and false means the limit ran
    // out first.
    return cv_.wait_for(lock, limit, [&] { return n_ >= want; });
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Received messages, in arrival order at the handler.
struct Inbox {
  std::mutex mu;
  std::vector<Message> got;
  Counter count;
  void Put(Message m) {
    {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
    }
    // Counted only after the message is stored, so a test that has waited for n finds at least n
    // entries in the list. The list's lock is already released here, so the two mutexes are never
    // held together.
    count.Add();
  }
};

// Counts the connection hooks and can close the socket from within the timeout hook. The switch is
// atomic because the test thread sets it while the hook may be reading it on a runtime thread.
struct CountingNotify : Notify {
  Counter closes, timeouts;
  std::atomic<bool> closeOnTimeout{false};
  void OnClose(const SocketPtr&) override { closes.Add(); }
  void OnReadTimeOut(const SocketPtr& so) override {
    timeouts.Add();
    if (closeOnTimeout) so->Close();
  }
};

// Answers heartbeats and consumes them, as the client hooks do.
struct HeartFilter : Filter {
  bool OnMessage(const SocketPtr& so, Message& msg) override {
    // Returning false leaves other ids to the dispatch table, so this filter can sit in front of
    // the ordinary handlers.
    if (msg.GetMessageID() != MsgIDKeepAlive) return false;
    ByteReader r(msg.GetBody());
    // Only the first four bytes of the request are carried over; the second field is sent as zero
    // whatever the peer put there.
    MsgHeart h{r.U32(), 0};
    Message reply = NewMessage(MsgIDKeepAlive);
    reply.SetBody(h.ToBytes());
    (void)so->Send(std::move(reply));
    return true;
  }
  bool OnRecv(const SocketPtr&, std::span<const std::uint8_t>) override { return false; }
};

// Owns the runtime that the sockets and raw clients run on. It starts before the test body and
// stops in the destructor, after the body has waited for its sockets.
class SocketTest : public ::testing::Test {
 protected:
  SocketTest() : rt_(4, 1) { rt_.Start(); }
  ~SocketTest() override { rt_.Stop(); }

  // A server Socket on an accepted loopback connection and the raw client end.
  std::pair<SocketPtr, tcp::socket> TcpPair(Kind kind = Kind::Client) {
    // Port 0 lets the system choose a free port, which the client then reads from the acceptor, so
    // parallel test processes do not collide.
    tcp::acceptor acc(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(rt_.context());
    // The blocking connect can finish before accept is called, because the kernel completes it in
    // the listen backlog. That is why one thread can make both ends in this order.
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    auto so = Socket::NewSocket(MakeTcpTransport(std::move(server)));
    so->SetKind(kind);
    // Heartbeats are off so that the peer sees only frames the test caused. The heartbeat test
    // turns them on again before it runs the socket.
    so->SetHeartbeatInterval(0s);
    so->SetGuid(*GenerateUUID());
    return {so, std::move(client)};
  }

  // Runs the socket; the future is ready when Run returned.
  std::future<void> RunSocket(const SocketPtr& so) {
    // The future also carries an exception that escapes Run, and get rethrows it, so waiting on it
    // checks for that too.
    return asio::co_spawn(rt_.executor(), so->Run(), asio::use_future);
  }

  static void WriteAll(tcp::socket& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }

  // Reads frames from the raw client until `n` messages are decoded.
  static std::vector<Message> ReadMessages(tcp::socket& s, std::size_t n) {
    // The decode state lives across reads because one message may arrive as several frames. It
    // belongs to this call only, so bytes read past the wanted messages are lost to a later call.
    DecodeState st;
    Bytes buf;
    std::vector<Message> out;
    while (out.size() < n) {
      std::uint8_t tmp[65536];
      // This overload throws on an error or end of stream, so a connection that closes early fails
      // the test instead of looping.
      std::size_t got = s.read_some(asio::buffer(tmp));
      buf.insert(buf.end(), tmp, tmp + got);
      std::size_t pos = DecodeEach(st, buf, [&](Message m) { out.push_back(std::move(m)); });
      // Only the decoded bytes are dropped; a frame cut off at the end of this read stays in front
      // and is completed by the next one.
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    // May hold more than n messages, since everything complete in the last read is decoded.
    return out;
  }

  static Bytes Encoded(std::uint16_t id, Bytes body) {
    Message m = NewMessage(id);
    m.SetBody(std::move(body));
    return m.Encode();
  }

  runtime::IoRuntime rt_;
};

constexpr std::uint16_t kEcho = 0x6101;
constexpr std::uint16_t kCollect = 0x6102;
constexpr std::uint16_t kFault = 0x6103;
constexpr std::uint16_t kLinkOnly = 0x6104;
constexpr std::uint16_t kOrdered = 0x6105;
constexpr std::uint16_t kWaitDone = 0x6106;

// The registered handlers capture nothing and serve every test, so they reach the running test's
// inbox through this pointer. It is set in SetUp and cleared in TearDown.
Inbox* gInbox = nullptr;

// Fills the dispatch table for the test ids. The last argument of each call is the mask of
// connection kinds the handler serves, which the kind test relies on: one id is client-only, one
// link-only and the echo is open to both.
void RegisterTestHandlers() {
  RegHandler(
      kEcho,
      [](SocketPtr so, Message m) -> asio::awaitable<void> {
        Message reply = NewMessage(kEcho);
        reply.SetBody(m.GetBody());
        co_await so->AsyncSend(std::move(reply));
      },
      kClientConnections | kUpstreamLinks);
  RegHandler(
      kCollect,
      [](SocketPtr, Message m) -> asio::awaitable<void> {
        gInbox->Put(std::move(m));
        // The co_return makes this lambda a coroutine. Without it, it would be a plain function
        // that ends without returning its awaitable.
        co_return;
      },
      kClientConnections);
  RegHandler(
      kFault,
      [](SocketPtr, Message m) -> asio::awaitable<void> {
        ByteReader r(m.GetBody());
        (void)r.U64();  // short body: a protocol fault inside a handler
        co_return;
      },
      kClientConnections);
  RegHandler(
      kLinkOnly,
      [](SocketPtr, Message m) -> asio::awaitable<void> {
        gInbox->Put(std::move(m));
        co_return;
      },
      kUpstreamLinks);
  RegHandler(
      kWaitDone,
      [](SocketPtr so, Message m) -> asio::awaitable<void> {
        // Put a second time after the wait, so each message counts twice: 20 messages give 20 when
        // all have started and 40 when all have woken.
        gInbox->Put(m);                         // started
        co_await so->GetChReplyStop()->Wait();  // as an exchange waiting for its reply
        gInbox->Put(std::move(m));
      },
      kClientConnections);
  RegHandler(
      kOrdered,
      [](SocketPtr, Message m) -> asio::awaitable<void> {
        // Waits a little so a later message would overtake it if order were not kept.
        asio::steady_timer t(co_await asio::this_coro::executor);
        // The delay depends on the first body byte and wraps at 500: byte 13 gives 481
        // microseconds and byte 14 gives 518 % 500 = 18. Run side by side, message 14 would finish
        // well before 13.
        t.expires_after(std::chrono::microseconds((m.GetBody()[0] * 37) % 500));
        co_await t.async_wait(asio::use_awaitable);
        gInbox->Put(std::move(m));
      },
      kUpstreamLinks);
}

// Adds the test handlers and an inbox. SetUp registers them and points the global at this
// fixture's inbox, so a test must not send dispatchable messages before that.
class DispatchTest : public SocketTest {
 protected:
  void SetUp() override {
    RegisterTestHandlers();
    gInbox = &inbox_;
  }
  void TearDown() override { gInbox = nullptr; }
  Inbox inbox_;
};

TEST_F(DispatchTest, TwoMessagesInOneSegmentAndAZeroLenFrame) {
  auto [so, client] = TcpPair();
  auto done = RunSocket(so);
  Bytes wire = Encoded(kCollect, {1});
  // Eight zero bytes are a whole header with length 0. The loop has to step over it and still find
  // the message behind it in the same segment.
  Bytes zero(8, 0);
  wire.insert(wire.end(), zero.begin(), zero.end());
  Bytes second = Encoded(kCollect, {2});
  wire.insert(wire.end(), second.begin(), second.end());
  WriteAll(client, wire);
  ASSERT_TRUE(inbox_.count.WaitFor(2));
  // Compared as a set, because arrival order is kept for links only and this socket is a client.
  std::set<std::uint8_t> bodies;
  for (auto& m : inbox_.got) bodies.insert(m.GetBody()[0]);
  EXPECT_EQ(bodies, (std::set<std::uint8_t>{1, 2}));
  client.close();
  done.get();
}

TEST_F(DispatchTest, UnknownIdIsLoggedAndDropped) {
  auto [so, client] = TcpPair();
  auto done = RunSocket(so);
  testing::internal::CaptureStderr();
  WriteAll(client, Encoded(0x6199, {1}));
  // This message follows the unknown one in the stream, so its arrival shows that the loop went
  // past the unknown id. 0x6199 is the 24985 in the log line.
  WriteAll(client, Encoded(kCollect, {2}));
  ASSERT_TRUE(inbox_.count.WaitFor(1));
  // Flushes the logger before the capture ends; a line still waiting to be written would be
  // missing from the captured text.
  logging::Sync();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("routerHandler : message[id:24985] not found"), std::string::npos) << err;
  client.close();
  done.get();
}

TEST_F(DispatchTest, FilterAnswersHeartbeatItself) {
  auto [so, client] = TcpPair();
  so->SetFilter(std::make_shared<HeartFilter>());
  auto done = RunSocket(so);
  WriteAll(client, Encoded(MsgIDKeepAlive, {4, 3, 2, 1, 9, 9, 9, 9}));
  auto got = ReadMessages(client, 1);
  EXPECT_EQ(got[0].GetMessageID(), MsgIDKeepAlive);
  // The trailing four 9s must not come back, which tells the filter's own answer from a plain echo
  // of the request.
  EXPECT_EQ(got[0].GetBody(), (Bytes{4, 3, 2, 1}));
  client.close();
  done.get();
}

TEST_F(DispatchTest, HandlerFaultKeepsTheConnection) {
  auto [so, client] = TcpPair();
  auto done = RunSocket(so);
  testing::internal::CaptureStderr();
  WriteAll(client, Encoded(kFault, {1}));
  WriteAll(client, Encoded(kEcho, {7, 7}));
  // The echo is sent after the faulting message on the same connection, so getting its reply
  // proves that the read loop outlived the fault.
  auto got = ReadMessages(client, 1);
  logging::Sync();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got[0].GetBody(), (Bytes{7, 7}));
  EXPECT_NE(err.find("panic: short body"), std::string::npos) << err;
  EXPECT_FALSE(so->IsClosed());
  client.close();
  done.get();
}

TEST_F(DispatchTest, DecodeFaultEndsTheConnection) {
  auto [so, client] = TcpPair();
  auto notify = std::make_shared<CountingNotify>();
  so->SetNotify(notify);
  auto done = RunSocket(so);
  testing::internal::CaptureStdout();
  Bytes bad(8);
  MsgHeader{5, kCollect, 0, 0, 0, 8}.Write(bad.data());  // Len below Offset
  WriteAll(client, bad);
  // Returns without throwing: the decode fault ends Run but does not leave it as an exception. The
  // peer's end is still open, so nothing else could have ended the loop.
  done.get();
  logging::Sync();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("panic:frame length 5 below its offset 8\r\n"), std::string::npos) << out;
  EXPECT_EQ(notify->closes.Get(), 1);
  EXPECT_TRUE(so->GetChReplyStop()->IsClosed());
  EXPECT_FALSE(so->GetLastError()) << "a fault is not a read error";
  std::uint8_t b;
  boost::system::error_code ec;
  // Blocks until the server side closes, then reports the error through ec; the overload without
  // it would throw.
  client.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec) << "the peer sees the connection end";
}

TEST_F(DispatchTest, KindGate) {
  auto [client, peer] = TcpPair(Kind::Client);
  auto [link, upstream] = TcpPair(Kind::ParentLink);
  auto d1 = RunSocket(client);
  auto d2 = RunSocket(link);
  // The drop counter belongs to no one socket and may already be above zero, so the test compares
  // the difference. Bodies 1 and 4 are refused, 2 and 3 delivered.
  const auto refusedBefore = DroppedByKindCount();
  WriteAll(peer, Encoded(kLinkOnly, {1}));  // a client posing as the upstream
  WriteAll(upstream, Encoded(kLinkOnly, {2}));
  ASSERT_TRUE(inbox_.count.WaitFor(1));
  WriteAll(peer, Encoded(kCollect, {3}));      // client-only handler, fine on the client
  WriteAll(upstream, Encoded(kCollect, {4}));  // ... and refused from the link
  ASSERT_TRUE(inbox_.count.WaitFor(2));
  // Both connections still work; the link's own echo proves the refusals were handled.
  WriteAll(upstream, Encoded(kEcho, {5}));
  ReadMessages(upstream, 1);
  WriteAll(peer, Encoded(kEcho, {6}));
  ReadMessages(peer, 1);
  std::lock_guard lock(inbox_.mu);
  ASSERT_EQ(inbox_.got.size(), 2u);
  std::set<std::uint8_t> bodies{inbox_.got[0].GetBody()[0], inbox_.got[1].GetBody()[0]};
  EXPECT_EQ(bodies, (std::set<std::uint8_t>{2, 3}));
  EXPECT_EQ(DroppedByKindCount() - refusedBefore, 2u);
  peer.close();
  upstream.close();
  d1.get();
  d2.get();
}

// In one burst of about 180 KiB: frames cross the boundaries of the link's large reads.
TEST_F(DispatchTest, LinkMessagesKeepArrivalOrder) {
  auto [link, upstream] = TcpPair(Kind::CenterLink);
  auto done = RunSocket(link);
  Bytes wire;
  for (int i = 0; i < 60; ++i) {
    // Lengths run from 3001 to 3060, 181830 body bytes in all, so frame ends keep shifting against
    // the read buffer. Both the length and the fill byte name the message, so a swap or a bad cut
    // shows up.
    Bytes body(3001 + i, static_cast<std::uint8_t>(i));
    Bytes m = Encoded(kOrdered, std::move(body));
    wire.insert(wire.end(), m.begin(), m.end());
  }
  WriteAll(upstream, wire);
  ASSERT_TRUE(inbox_.count.WaitFor(60));
  std::lock_guard lock(inbox_.mu);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(inbox_.got[i].GetBody(), Bytes(3001 + i, static_cast<std::uint8_t>(i))) << i;
  }
  upstream.close();
  done.get();
}

TEST_F(DispatchTest, WaitingHandlersWakeWhenThePeerLeavesAndTheSocketGoes) {
  std::weak_ptr<Socket> weak;
  std::future<void> done;
  {
    auto [so, client] = TcpPair();
    // Only a weak reference leaves this block. The test's own owner goes away at the brace, while
    // the run loop and the waiting handlers still use the socket.
    weak = so;
    done = RunSocket(so);
    Bytes wire;
    for (int i = 0; i < 20; ++i) {
      Bytes m = Encoded(kWaitDone, {static_cast<std::uint8_t>(i)});
      wire.insert(wire.end(), m.begin(), m.end());
    }
    WriteAll(client, wire);
    ASSERT_TRUE(inbox_.count.WaitFor(20));  // all in flight at once
    client.close();
  }
  done.get();
  ASSERT_TRUE(inbox_.count.WaitFor(40));
  // A handler counts its second message before its coroutine frame, which owns the socket, is
  // destroyed. The last release may therefore come slightly later, so it is polled for about two
  // seconds.
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(SocketTest, ManyConcurrentSendersOfSplitMessagesArriveIntact) {
  auto [so, client] = TcpPair();
  auto done = RunSocket(so);
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread gets its own copy of t, which the loop goes on changing, and its own owner of the
    // socket.
    senders.emplace_back([&, t, so = so] {
      std::mt19937 rng(t);
      for (int i = 0; i < kEach; ++i) {
        Bytes body(20000 + rng() % 9000);
        for (auto& b : body) b = static_cast<std::uint8_t>(rng());
        // The tags overwrite two bytes after all random draws, so they do not disturb the sequence
        // that the check replays from the same seed.
        body[0] = static_cast<std::uint8_t>(t);
        body[1] = static_cast<std::uint8_t>(i);
        Message m = NewMessage(kCollect);
        m.SetBody(std::move(body));
        // Nobody reads the client until the senders are joined, so everything may pile up in the
        // queue. At most 96 bodies of 28999 bytes make 2783904, which stays under the 4 MiB
        // default for clients.
        ASSERT_TRUE(so->Send(std::move(m)));
      }
    });
  }
  for (auto& s : senders) s.join();
  auto got = ReadMessages(client, kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    const Bytes& b = m.GetBody();
    int t = b[0], i = b[1];
    EXPECT_EQ(i, next[t]++) << "one sender's messages stay in order";
    std::mt19937 rng(t);
    // Replays the sender's generator up to message i: for each earlier message one draw for the
    // size and one per byte. The draws must match the sending loop exactly, or every later
    // comparison fails.
    for (int k = 0; k < i; ++k) {
      std::size_t n = 20000 + rng() % 9000;
      for (std::size_t j = 0; j < n; ++j) rng();
    }
    Bytes want(20000 + rng() % 9000);
    for (auto& x : want) x = static_cast<std::uint8_t>(rng());
    want[0] = static_cast<std::uint8_t>(t);
    want[1] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(b, want);
  }
  client.close();
  done.get();
}

TEST_F(SocketTest, ConcurrentCloseRunsOnCloseOnce) {
  auto [so, client] = TcpPair();
  auto notify = std::make_shared<CountingNotify>();
  so->SetNotify(notify);
  std::weak_ptr<Socket> weak = so;
  auto done = RunSocket(so);
  // The Done comes in as a parameter, so the coroutine frame owns it and the wait does not depend
  // on the socket staying alive.
  auto waitDone = [](std::shared_ptr<Done> d) -> asio::awaitable<bool> {
    co_await d->Wait();
    co_return true;
  };
  auto waiter = asio::co_spawn(rt_.executor(), waitDone(so->GetChReplyStop()), asio::use_future);
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([s = so] { s->Close(); });
  for (auto& c : closers) c.join();
  done.get();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(notify->closes.Get(), 1);
  EXPECT_FALSE(so->Send(NewMessage(1))) << "sends after close fail";
  if (auto err = so->GetLastError()) {  // none when the loop saw the close before a read
    EXPECT_EQ(err->message(), "use of closed network connection");
  }
  so.reset();
  // The loop's tasks let go of the socket once they end.
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(SocketTest, PeerCloseEndsTheLoopWithEOF) {
  auto [so, client] = TcpPair();
  auto notify = std::make_shared<CountingNotify>();
  so->SetNotify(notify);
  auto done = RunSocket(so);
  client.close();
  done.get();
  EXPECT_EQ(notify->closes.Get(), 1);
  ASSERT_TRUE(so->GetLastError());
  // A peer that leaves is recorded as a read error with this text, unlike a decode fault, which
  // records none, and a local close, which has a text of its own.
  EXPECT_EQ(so->GetLastError()->message(), "EOF");
}

TEST_F(SocketTest, ReadTimeoutHookAndTheLoopGoesOn) {
  auto [so, client] = TcpPair();
  auto notify = std::make_shared<CountingNotify>();
  so->SetNotify(notify);
  so->SetReadTimeout(20ms);
  auto done = RunSocket(so);
  // The second timeout matters: it shows that the deadline is armed again after the hook returned.
  ASSERT_TRUE(notify->timeouts.WaitFor(2));
  EXPECT_FALSE(so->IsClosed());
  // From here the next timeout closes the socket from inside the hook. The client stays open, so
  // this is the only thing that can end Run.
  notify->closeOnTimeout = true;
  done.get();
  EXPECT_EQ(notify->closes.Get(), 1);
}

TEST_F(SocketTest, NoReadTimeoutWithoutDeadline) {
  auto [so, client] = TcpPair();
  auto notify = std::make_shared<CountingNotify>();
  so->SetNotify(notify);
  auto done = RunSocket(so);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notify->timeouts.Get(), 0);
  so->Close();
  done.get();
}

TEST_F(SocketTest, HeartbeatTask) {
  auto [so, client] = TcpPair(Kind::CenterLink);
  so->SetHeartbeatInterval(10ms);
  auto done = RunSocket(so);
  // The test sends nothing, so whatever arrives comes from the heartbeat timer; two frames show
  // that it repeats.
  auto got = ReadMessages(client, 2);
  for (const auto& m : got) {
    EXPECT_EQ(m.GetMessageID(), MsgIDKeepAlive);
    EXPECT_EQ(m.GetBody().size(), 8u);
  }
  so->Close();
  done.get();
}

TEST_F(SocketTest, RemoteAddressOfLoopbackAndDualStack) {
  auto [so, client] = TcpPair();
  EXPECT_EQ(so->GetRemoteIP(), 0x7F000001u);
  EXPECT_EQ(so->GetRemoteIPStr(), "127.0.0.1");

  tcp::acceptor acc(rt_.context());
  boost::system::error_code ec;
  acc.open(tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  // With this off, the IPv6 listener also takes IPv4 clients, whose address appears as
  // ::ffff:127.0.0.1. It has to be set before bind. The socket must report such a peer as plain
  // IPv4.
  acc.set_option(asio::ip::v6_only(false));
  acc.bind(tcp::endpoint(tcp::v6(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  acc.listen();
  tcp::socket c(rt_.context());
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()));
  auto mapped = Socket::NewSocket(MakeTcpTransport(acc.accept()));
  EXPECT_EQ(mapped->GetRemoteIPStr(), "127.0.0.1");
  EXPECT_EQ(mapped->GetRemoteIP(), 0x7F000001u);
}

TEST_F(SocketTest, ContextSlotAndMailbox) {
  auto [so, client] = TcpPair();
  EXPECT_EQ(so->GetContextAs<int>(), nullptr);
  so->SetContext(std::make_shared<int>(5));
  EXPECT_EQ(*so->GetContextAs<int>(), 5);
  // The slot holds a shared_ptr<int>, so asking for another type gives null and does not convert
  // or throw.
  EXPECT_EQ(so->GetContextAs<std::string>(), nullptr);
  // Looking up a mailbox does not make one; ChMsgReply does, and a second call for the same id
  // returns the same box.
  EXPECT_EQ(so->FindMsgReply(0x7001), nullptr);
  auto box = so->ChMsgReply(0x7001);
  EXPECT_EQ(so->ChMsgReply(0x7001), box);
  EXPECT_TRUE(box->TrySend(NewMessage(0x7001)));
  EXPECT_FALSE(box->TrySend(NewMessage(0x7001))) << "one slot";
  EXPECT_EQ(box->TryReceive()->GetMessageID(), 0x7001);
}

// A transport whose writes never finish until it is closed: a peer that stops reading.
class StalledTransport : public Transport {
 public:
  explicit StalledTransport(asio::any_io_executor ex) : ex_(ex), gate_(ex) {
    // A timer that never expires serves as a gate: waits on it end only when it is cancelled.
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor GetExecutor() override { return ex_; }
  asio::awaitable<boost::system::error_code> Read(Bytes&) override {
    asio::steady_timer t(ex_, asio::steady_timer::time_point::max());
    // Points at a timer inside this coroutine's frame, so it is valid only during the wait and is
    // cleared before the frame ends. Close checks it for null.
    readTimer_ = &t;
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    readTimer_ = nullptr;
    co_return asio::error::operation_aborted;
  }
  asio::awaitable<boost::system::error_code> Write(std::span<const Bytes>) override {
    // Counted before the wait, so a test that sees the count knows the writer is now stuck here.
    writes.Add();
    co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return asio::error::operation_aborted;
  }
  void Close() override {
    gate_.cancel();
    if (readTimer_) readTimer_->cancel();
  }
  std::string RemoteAddress() const override { return "10.0.0.1"; }
  std::string RemoteEndpoint() const override { return "10.0.0.1:1"; }
  bool IsWebsocket() const override { return false; }

  Counter writes;

 private:
  asio::any_io_executor ex_;
  asio::steady_timer gate_;
  asio::steady_timer* readTimer_ = nullptr;
};

TEST_F(SocketTest, QueueCapAndStalledWriterAndReleasedSenders) {
  // The socket takes ownership below; the raw pointer is kept for the write counter and is valid
  // only while the socket lives.
  auto* raw = new StalledTransport(rt_.executor());
  auto so = Socket::NewSocket(std::unique_ptr<Transport>(raw));
  so->SetHeartbeatInterval(0s);
  so->SetMaxPendingBytes(150000);
  // Without a write deadline the stall cannot close the connection, so the queue stays full until
  // the test closes it.
  so->SetWriteTimeout(0s);
  auto notify = std::make_shared<CountingNotify>();
  so->SetNotify(notify);
  auto done = RunSocket(so);

  auto big = [] {
    Message m = NewMessage(1);
    // With the flags cleared the body is queued plain, so each big message costs at least its
    // 60000 bytes. Three of them make 180000, over the cap of 150000.
    m.GetHeader().Flag = 0;
    m.SetBody(Bytes(60000, 1));
    return m;
  };
  ASSERT_TRUE(so->Send(big()));
  ASSERT_TRUE(raw->writes.WaitFor(1));  // the writer holds the first one
  // The waiting sender runs on a loop of the test's own, so it is queued before the rest.
  asio::io_context local;
  auto waiting = asio::co_spawn(local, so->AsyncSend(big()), asio::use_future);
  // Runs the sender on this thread until it suspends: its message is queued and it now waits for a
  // write that cannot finish.
  local.poll();
  for (int i = 0; i < 2000 && so->Send(NewMessage(2)); ++i) {
  }  // small ones fit until the cap is reached, whichever lands first
  auto refused = so->Send(big());
  ASSERT_FALSE(refused) << "over the cap";
  EXPECT_EQ(refused.error().message(), "send queue full");
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  so->Close();
  // Resumes the sender on the local loop after the close and returns once its coroutine has ended,
  // so the future below is ready.
  local.run();
  auto result = waiting.get();
  ASSERT_FALSE(result) << "a waiting sender is released with an error";
  EXPECT_EQ(result.error().message(), "use of closed network connection");
  done.get();
  EXPECT_EQ(notify->closes.Get(), 1);
}

TEST_F(SocketTest, StalledWriteClosesAClient) {
  auto* raw = new StalledTransport(rt_.executor());
  auto so = Socket::NewSocket(std::unique_ptr<Transport>(raw));
  so->SetHeartbeatInterval(0s);
  so->SetWriteTimeout(20ms);
  auto done = RunSocket(so);
  ASSERT_TRUE(so->Send(NewMessage(1)));
  done.get();  // the stall closed it
  EXPECT_TRUE(so->IsClosed());
  EXPECT_EQ(so->GetRemoteIPStr(), "10.0.0.1");
}

// WebSocket pair: a server Socket on the accepted stream, and a synchronous client.
class WsTest : public DispatchTest {
 protected:
  struct Pair {
    SocketPtr so;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> client;
  };
  Pair WsPair(std::uint8_t dataType = 0) {
    tcp::acceptor acc(rt_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = std::make_unique<beast::websocket::stream<tcp::socket>>(rt_.context());
    std::promise<SocketPtr> made;
    // The WebSocket handshake blocks both ends until the other answers, so the server half needs a
    // thread of its own. It is joined before the locals it refers to go out of scope.
    std::thread server([&] {
      WsStream ws(beast::tcp_stream(acc.accept()));
      ws.accept();
      auto so = Socket::NewSocket(MakeWsTransport(std::move(ws)));
      so->SetHeartbeatInterval(0s);
      so->SetDataType(dataType);
      // Differs from the real loopback peer on purpose, so a test can tell the stored address from
      // the transport's.
      so->SetRemoteIP(Ip2long("10.0.0.1"));
      made.set_value(so);
    });
    client->next_layer().connect(acc.local_endpoint());
    client->handshake("127.0.0.1", "/");
    server.join();
    return {made.get_future().get(), std::move(client)};
  }
};

TEST_F(WsTest, BinaryFramesBothWaysAndPlainReplies) {
  auto [so, client] = WsPair();
  EXPECT_TRUE(so->GetIsWebsocket());
  EXPECT_EQ(so->GetRemoteIPStr(), "10.0.0.1");
  auto done = RunSocket(so);
  client->binary(true);
  Bytes two = Encoded(kEcho, Bytes(30000, 'w'));  // a split message and a small one at once
  Bytes small = Encoded(kEcho, {1, 2, 3});
  two.insert(two.end(), small.begin(), small.end());
  client->write(asio::buffer(two));
  // One state for all WebSocket messages, since the pieces of the split reply may arrive in more
  // than one of them.
  DecodeState st;
  std::vector<Message> got;
  while (got.size() < 2) {
    beast::flat_buffer in;
    client->read(in);
    EXPECT_TRUE(client->got_binary());
    auto data = in.cdata();
    Bytes b(static_cast<const std::uint8_t*>(data.data()),
            static_cast<const std::uint8_t*>(data.data()) + data.size());
    auto h = MsgHeader::Read(b.data());
    // Apart from the split and route bits the flags must be exactly FILLED; any further bit would
    // mean the body was not sent plain.
    EXPECT_EQ(h.Flag & ~(MSG_HEADER_FLAG_PACKET | MSG_HEADER_FLAG_ROUTE), MSG_HEADER_FLAG_FILLED);
    std::size_t used = DecodeEach(st, b, [&](Message m) { got.push_back(std::move(m)); });
    EXPECT_EQ(used, b.size()) << "whole frames in every WebSocket message";
  }
  // Compared by size as a set, because two echoes on a client connection may finish in either
  // order.
  std::set<std::size_t> sizes{got[0].GetBody().size(), got[1].GetBody().size()};
  EXPECT_EQ(sizes, (std::set<std::size_t>{3, 30000}));
  client->close(beast::websocket::close_code::normal);
  done.get();
}

TEST_F(WsTest, Base64TextFrames) {
  auto [so, client] = WsPair(WBDT_BASE64);
  auto done = RunSocket(so);
  client->text(true);
  // Encodes the whole frame, header included, so the socket has to decode the text before it can
  // cut frames from it.
  std::string text = EncodeBase64(Encoded(kCollect, Bytes(100, 'b')));
  client->write(asio::buffer(text));
  ASSERT_TRUE(inbox_.count.WaitFor(1));
  EXPECT_EQ(inbox_.got[0].GetBody(), Bytes(100, 'b'));
  client->write(asio::buffer(std::string(kMaxBase64Text + 1, 'A')));  // too long: ends it
  testing::internal::CaptureStdout();
  done.get();
  logging::Sync();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("panic:base64 text"), std::string::npos);
}

}  // namespace
}  // namespace gprotocol
