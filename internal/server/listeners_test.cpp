/*
 * Drives the listeners end to end with loopback clients and checks echoing, time-outs, client
 * addresses, log redaction, memory use, loop placement and shutdown. The fixture starts a runtime
 * of four loops and opens both listeners on free ports; a test then connects a RawClient or
 * WsClient, sends encoded frames and cuts the answers apart with a Cutter. Handlers registered
 * once for the process answer the extra message ids and work with the tests through gHeldContextOK
 * and gRelayFrom, which a test sets before it sends. The tests without the fixture cover the
 * address table and the functions that start listeners outside it.
 */
#include "internal/server/listeners.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <boost/asio/post.hpp>
#include <optional>
#include <set>

#include "gprotocol/channels.h"
#include "gprotocol/codec.h"
#include "gprotocol/dispatch.h"
#include "gprotocol/header.h"
#include "gprotocol/reassembly.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"
#include "internal/server/test_client.h"

namespace server {
namespace {

using namespace server::testing;
using namespace std::chrono_literals;

constexpr std::uint16_t kMsgWhoAmI = 0x7777;   // answers with the socket's address
constexpr std::uint16_t kMsgHoldCtx = 0x7778;  // keeps a context past the close
constexpr std::uint16_t kMsgRelay = 0x7779;    // answers what a reply from another loop says
// Names the reply slot in which the relay handler waits; the client sees its answer under
// kMsgRelay instead.
constexpr std::uint16_t kRelayReply = 21743;
// Where the relay's replies are delivered from, as upstream links deliver theirs.
std::optional<asio::any_io_executor> gRelayFrom;
// 0 until the handler has finished, then 1 if all its checks held or -1 if one failed. Tests set
// it back to 0 before use.
std::atomic<int> gHeldContextOK{0};

gprotocol::Bytes Frame(std::uint16_t id, gprotocol::Bytes body) {
  auto m = gprotocol::NewMessage(id);
  m.SetBody(std::move(body));
  return m.Encode();
}

std::string Str(const gprotocol::Bytes& b) { return std::string(b.begin(), b.end()); }

// Cuts messages out of what a client receives.
class Cutter {
 public:
  // Returns the messages completed by this data, possibly none. An unfinished frame stays in buf_
  // for the next call, so a connection needs a Cutter of its own.
  std::vector<gprotocol::Message> Feed(std::string_view data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    std::vector<gprotocol::Message> out;
    for (;;) {
      auto r = gprotocol::Decode(st_, buf_);
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      if (r.message) out.push_back(std::move(*r.message));
      // Decode may consume bytes without yielding a message, so the loop ends only when it does
      // neither.
      if (!r.message && r.consumed == 0) break;
    }
    return out;
  }

 private:
  gprotocol::DecodeState st_;
  gprotocol::Bytes buf_;
};

// Reads until a message is complete and returns nothing when a read comes back empty. Other
// messages cut from the same read are dropped, so ask for one answer at a time.
std::optional<gprotocol::Message> RecvTcp(RawClient& c, Cutter& cut) {
  for (;;) {
    auto data = c.ReadSome();
    if (data.empty()) return std::nullopt;
    auto msgs = cut.Feed(data);
    if (!msgs.empty()) return std::move(msgs.front());
  }
}

// Takes a single WebSocket message and does not read on: if that message completes no frame, the
// result is empty.
std::optional<gprotocol::Message> RecvWs(WsClient& c, Cutter& cut) {
  auto m = c.Receive();
  if (!m) return std::nullopt;
  EXPECT_TRUE(m->second);  // binary
  auto msgs = cut.Feed(m->first);
  if (msgs.empty()) return std::nullopt;
  return std::move(msgs.front());
}

void RegisterTestHandlers() {
  // The static initializer runs once per process, although SetUp calls this function for every
  // test of the fixture.
  static bool once = [] {
    gprotocol::RegHandler(
        kMsgWhoAmI,
        [](gprotocol::SocketPtr so, gprotocol::Message) -> asio::awaitable<void> {
          // The answer is four bytes of address followed by 1 for WebSocket or 0 for TCP.
          gprotocol::Bytes body(5);
          gprotocol::PutU32(body.data(), so->GetRemoteIP());
          body[4] = so->GetIsWebsocket() ? 1 : 0;
          auto reply = gprotocol::NewMessage(kMsgWhoAmI);
          reply.SetBody(std::move(body));
          (void)so->Send(std::move(reply));
          co_return;
        },
        gprotocol::kClientConnections);
    gprotocol::RegHandler(
        kMsgHoldCtx,
        [](gprotocol::SocketPtr so, gprotocol::Message) -> asio::awaitable<void> {
          // As the check-version handler does: a context on the socket, then an exchange.
          auto nc = NewNodeContext(so->GetGuid(), 1, 2, 3, 4, "", {}, so->GetIsWebsocket(), 5,
                                   so->GetChReplyStop());
          so->SetContext(nc);
          // The slot is opened before the acknowledgement goes out, because the test may drop the
          // connection as soon as it has that answer.
          auto waiter = NewReplyChannel(so->GetGuid(), 21742);
          auto ack = gprotocol::NewMessage(kMsgHoldCtx);
          (void)so->Send(std::move(ack));
          // Nothing delivers a reply for 21742, so the wait ends through nc->Done when the
          // connection closes. Reaching the 10 s deadline instead would make the check below fail.
          auto r = co_await waiter.Wait(ReplyClock::now() + 10s, nc->Done);
          // The connection is gone, its slots too; our context is still whole.
          bool ok = r.outcome == ReplyOutcome::Done && nc->GUID == so->GetGuid() &&
                    nc->AppID == 2 && !GetReplyChannel(so->GetGuid(), 21742) &&
                    so->GetContextAs<NodeContext>() == nullptr;
          gHeldContextOK = ok ? 1 : -1;
        },
        gprotocol::kClientConnections);
    gprotocol::RegHandler(
        kMsgRelay,
        [](gprotocol::SocketPtr so, gprotocol::Message) -> asio::awaitable<void> {
          auto nc = NewNodeContext(so->GetGuid(), 1, 2, 3, 4, "", {}, so->GetIsWebsocket(), 5,
                                   so->GetChReplyStop());
          so->SetContext(nc);
          auto waiter = NewReplyChannel(so->GetGuid(), kRelayReply);
          // Taken before the first suspension, so it names the loop on which the handler began.
          const auto home = static_cast<std::uint8_t>(runtime::CurrentLoop().index);
          // Posted to another loop with a copy of the GUID; DeliverReply finds the waiting handler
          // by GUID and id, not through the socket.
          asio::post(*gRelayFrom, [guid = so->GetGuid(), home] {
            auto m = gprotocol::NewMessage(kRelayReply);
            m.SetBody({home, static_cast<std::uint8_t>(runtime::CurrentLoop().index)});
            (void)DeliverReply(guid, kRelayReply, std::move(m));
          });
          auto r = co_await waiter.Wait(ReplyClock::now() + 10s, nc->Done);
          if (r.outcome != ReplyOutcome::Reply) co_return;
          auto body = r.message->GetBody();
          // Read after the wait, so the body now holds the starting loop, the delivering loop and
          // the resuming loop, for example {2, 0, 2}.
          body.push_back(static_cast<std::uint8_t>(runtime::CurrentLoop().index));
          auto answer = gprotocol::NewMessage(kMsgRelay);
          answer.SetBody(std::move(body));
          (void)so->Send(std::move(answer));
        },
        gprotocol::kClientConnections);
    return true;
  }();
  (void)once;
}

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestHandlers();
    // The log level belongs to the whole process, so it is saved here and put back in TearDown.
    level = logging::GetLevel();
    (void)logging::SetLevel("debug");
    rt.Start();
  }
  void TearDown() override {
    // Stop posts the closing of the acceptor to the runtime, so it has to come before the runtime
    // itself is stopped.
    if (listeners) listeners->Stop();
    rt.Stop();
    (void)logging::SetLevel(logging::LevelName(level));
  }
  // Overrides the address and both ports, so only the other settings of opt take effect. Port 0
  // lets the system pick a free port, which tests then read through TCPPort and WSPort.
  void Start(ListenerOptions opt = {}) {
    opt.address = "127.0.0.1";
    opt.tcpPort = 0;
    opt.wsPort = 0;
    listeners = std::make_unique<Listeners>(
        rt.executor(), routes, opt, [this](const runtime::Error& e) { fatal = e.message(); });
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(listeners->Start().has_value());
  }
  // Counts lines that contain the text, not occurrences within a line.
  int CountLines(const logging::Capture& cap, std::string_view text) {
    int n = 0;
    for (const auto& l : cap.Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  template <class Pred>
  bool Eventually(Pred p) {
    // Up to 10000 sleeps of 1 ms, so it gives up after roughly ten seconds; the predicate is
    // evaluated once more for the result.
    for (int i = 0; i < 10000 && !p(); ++i) std::this_thread::sleep_for(1ms);
    return p();
  }

  logging::Level level{};
  // Members are destroyed in reverse order, so the listeners go before the routes they refer to
  // and the runtime they run on.
  runtime::IoRuntime rt{4, 1};
  RouteTable routes;
  std::unique_ptr<Listeners> listeners;
  // Stays empty unless the WebSocket server ends by itself or cannot listen.
  std::string fatal;
  ClientLoop loop;
};

TEST_F(ListenersTest, HeartbeatIsEchoedOnBothListeners) {
  Start();
  // An answer carries the first four bytes of the body, so {9, 8, 7, 6, 5, 4, 3, 2} comes back as
  // {9, 8, 7, 6}. A body of two bytes is too short and ends the connection.
  struct Case {
    std::string name;
    gprotocol::Bytes body;
    std::optional<gprotocol::Bytes> want;  // none: the connection ends
  } cases[] = {
      {"4 bytes", {1, 2, 3, 4}, gprotocol::Bytes{1, 2, 3, 4}},
      {"8 bytes", {9, 8, 7, 6, 5, 4, 3, 2}, gprotocol::Bytes{9, 8, 7, 6}},
      {"short body", {1, 2}, std::nullopt},
  };
  // New clients are made for each case, because the short body leaves its connection closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient tcp(loop, listeners->TCPPort());
      Cutter cut;
      tcp.Write(Str(Frame(gprotocol::MsgIDKeepAlive, c.body)));
      auto m = RecvTcp(tcp, cut);
      if (!c.want) {
        EXPECT_FALSE(m);
      } else {
        ASSERT_TRUE(m);
        EXPECT_EQ(m->GetMessageID(), gprotocol::MsgIDKeepAlive);
        EXPECT_EQ(m->GetBody(), *c.want);
      }
    }
    {
      WsClient ws(loop, listeners->WSPort());
      // Handshake gives a false value on success, hence ASSERT_FALSE.
      ASSERT_FALSE(ws.Handshake("/"));
      Cutter cut;
      ws.Send(Str(Frame(gprotocol::MsgIDKeepAlive, c.body)));
      auto m = RecvWs(ws, cut);
      if (!c.want) {
        EXPECT_FALSE(m);
      } else {
        ASSERT_TRUE(m);
        EXPECT_EQ(m->GetBody(), *c.want);
      }
    }
  }
}

TEST_F(ListenersTest, SilentClientIsClosedAfterTheTimeOutOnce) {
  ListenerOptions opt;
  opt.timeout = 30ms;
  logging::Capture cap;
  Start(opt);
  {
    RawClient tcp(loop, listeners->TCPPort());
    EXPECT_TRUE(tcp.ClosedByServer());
  }
  // The client can see the end of the connection before the server has logged it, so the line is
  // polled for.
  ASSERT_TRUE(Eventually([&] { return CountLines(cap, "on closed") >= 1; }));
  EXPECT_EQ(CountLines(cap, "on timeout"), 1);
  {
    WsClient ws(loop, listeners->WSPort());
    ASSERT_FALSE(ws.Handshake("/"));
    EXPECT_FALSE(ws.Receive());
  }
  // The counts run on through the test: one close from the TCP client and one from the WebSocket
  // client make two.
  ASSERT_TRUE(Eventually([&] { return CountLines(cap, "on closed") >= 2; }));
  EXPECT_EQ(CountLines(cap, "on timeout"), 2);
  std::this_thread::sleep_for(50ms);  // nothing more may come
  EXPECT_EQ(CountLines(cap, "on closed"), 2);
}

TEST_F(ListenersTest, Base64DataTypeInBinaryOut) {
  Start();
  WsClient ws(loop, listeners->WSPort());
  ASSERT_FALSE(ws.Handshake("/", {{"datatype", "2"}}));
  Cutter cut;
  // The last argument sends a text message, as base64 needs; RecvWs then checks that the answer is
  // binary.
  ws.Send(gprotocol::EncodeBase64(Frame(gprotocol::MsgIDKeepAlive, {4, 3, 2, 1})), true);
  auto m = RecvWs(ws, cut);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody(), (gprotocol::Bytes{4, 3, 2, 1}));
  // Answers go plain: no packing flags.
  EXPECT_EQ(
      m->GetHeader().Flag & (gprotocol::MSG_HEADER_FLAG_MASK | gprotocol::MSG_HEADER_FLAG_ENCODE |
                             gprotocol::MSG_HEADER_FLAG_COMPRESS),
      0);
}

TEST_F(ListenersTest, ClientAddressOfAConnection) {
  ListenerOptions opt;
  opt.trustedProxies = {"127.0.0.0/8", "10.0.0.0/8"};
  Start(opt);
  auto ask = [&](std::vector<std::pair<std::string, std::string>> headers) -> std::string {
    WsClient ws(loop, listeners->WSPort());
    EXPECT_FALSE(ws.Handshake("/", headers));
    Cutter cut;
    ws.Send(Str(Frame(kMsgWhoAmI, {})));
    auto m = RecvWs(ws, cut);
    // A marker text instead of an address lets the comparison in the caller fail with a readable
    // value.
    if (!m || m->GetBody().size() != 5) return "<none>";
    EXPECT_EQ(m->GetBody()[4], 1);  // marked WebSocket
    return gprotocol::Long2ip(gprotocol::GetU32(m->GetBody().data()));
  };
  EXPECT_EQ(ask({}), "127.0.0.1");
  // Both entries are trusted proxies, so no client is found from the right and the left-most entry
  // is returned.
  EXPECT_EQ(ask({{"X-Forwarded-For", "10.0.0.1,10.0.0.2"}}), "10.0.0.1");
  EXPECT_EQ(ask({{"X-Real_ip", "1.2.3.4,5.6.7.8"}, {"X-Forwarded-For", "9.9.9.9"}}), "1.2.3.4");

  RawClient tcp(loop, listeners->TCPPort());
  Cutter cut;
  tcp.Write(Str(Frame(kMsgWhoAmI, {})));
  auto m = RecvTcp(tcp, cut);
  ASSERT_TRUE(m);
  EXPECT_EQ(gprotocol::Long2ip(gprotocol::GetU32(m->GetBody().data())), "127.0.0.1");
  EXPECT_EQ(m->GetBody()[4], 0);
}

TEST(WsClientAddress, Table) {
  struct Case {
    std::string name, peer;
    std::vector<HeaderField> headers;
    std::vector<std::string> trusted;
    std::string want;
  } cases[] = {
      {"no headers", "10.1.1.1:5000", {}, {"10.0.0.0/8"}, "10.1.1.1"},
      {"empty peer", "", {}, {"10.0.0.0/8"}, "0.0.0.0"},
      {"X-Real_ip first item",
       "10.1.1.1:5000",
       {{"X-Real_ip", "1.2.3.4, 5.6.7.8"}, {"X-Forwarded-For", "9.9.9.9"}},
       {"10.0.0.0/8"},
       "1.2.3.4"},
      {"X-Real_ip any case",
       "10.1.1.1:5000",
       {{"x-real_ip", "1.2.3.4"}},
       {"10.0.0.0/8"},
       "1.2.3.4"},
      {"forwarded list of proxies",
       "10.1.1.1:5000",
       {{"X-Forwarded-For", "10.0.0.1,10.0.0.2"}},
       {"10.0.0.0/8"},
       "10.0.0.1"},
      {"forwarded client behind proxies",
       "10.1.1.1:5000",
       {{"X-Forwarded-For", "6.6.6.6, 8.8.8.8, 10.0.0.2"}},
       {"10.0.0.0/8"},
       "8.8.8.8"},
      {"untrusted peer ignored",
       "8.8.4.4:5000",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real_ip", "2.2.2.2"}},
       {"10.0.0.0/8"},
       "8.8.4.4"},
      {"no trusted proxies", "10.1.1.1:5000", {{"X-Forwarded-For", "1.1.1.1"}}, {}, "10.1.1.1"},
      {"X-Real-IP is not the header read",
       "10.1.1.1:5000",
       {{"X-Real-IP", "3.3.3.3"}},
       {"10.0.0.0/8"},
       "10.1.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest r;
    r.remoteAddr = c.peer;
    r.headers = c.headers;
    EXPECT_EQ(WsClientAddress(r, c.trusted), c.want);
  }
}

TEST_F(ListenersTest, HandleWsLogRedactsCredentials) {
  logging::Capture cap;
  Start();
  WsClient ws(loop, listeners->WSPort());
  // The four credentials share the text "sekrit", so one search shows whether any of them leaked.
  // The datatype header is the control that must stay readable.
  ASSERT_FALSE(ws.Handshake("/", {{"Authorization", "Bearer sekrit-a"},
                                  {"Cookie", "sid=sekrit-b"},
                                  {"X-Access-Token", "sekrit-c"},
                                  {"X-App-Sign", "sekrit-d"},
                                  {"datatype", "0"}}));
  // The server logs from its own task, possibly after the client has finished the handshake.
  ASSERT_TRUE(Eventually([&] { return CountLines(cap, "handle_ws") == 1; }));
  auto text = cap.Text();
  EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  // The headers are one JSON object of the line's fields, not a text holding one.
  EXPECT_NE(text.find(R"("headers":{)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Authorization":["***"])"), std::string::npos) << text;
  // The client sent "datatype"; the log shows the canonical spelling.
  EXPECT_NE(text.find(R"("Datatype":["0"])"), std::string::npos) << text;
}

// VmRSS of this process in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  // The offset 6 skips "VmRSS:"; strtol passes over the blanks before the number and stops at the
  // unit after it.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// One frame of a split message `id` (flags: split only, so the chunk is the body as is).
std::string SplitChunk(std::uint8_t guid, std::uint32_t index, std::uint32_t bodySize,
                       std::size_t chunkSize, std::uint16_t id = 0x7779) {
  // Eight bytes of header, the chunk, then a trailer of 28 bytes: a chunk of 4 makes a frame of
  // 40. The length is stored in 16 bits, so a chunk may have at most 65499 bytes.
  gprotocol::Bytes f(8 + chunkSize + 28, 'z');
  gprotocol::MsgHeader{static_cast<std::uint16_t>(f.size()), id, 0,
                       gprotocol::MSG_HEADER_FLAG_PACKET,    0,  8}
      .Write(f.data());
  gprotocol::UUID u;
  u.bytes.fill(guid);
  // The declared sizes include the header of the whole message, hence bodySize + 8. The trailer
  // starts right behind the chunk.
  gprotocol::MessageSubEndHeader{u, bodySize + 8, bodySize + 8, index}.Write(f.data() + 8 +
                                                                             chunkSize);
  return Str(f);
}

std::string Heartbeat() { return Str(Frame(gprotocol::MsgIDKeepAlive, {1, 2, 3, 4})); }

TEST_F(ListenersTest, HalfSentSplitMessagesPinOnlyWhatArrived) {
  Start();
  constexpr int kConns = 300;
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(std::make_unique<RawClient>(loop, listeners->TCPPort()));
    // 40 bytes that declare a megabyte, then a heartbeat: its answer shows both were read.
    clients.back()->Write(SplitChunk(static_cast<std::uint8_t>(i), 0, 1 << 20, 4) + Heartbeat());
  }
  for (auto& c : clients) {
    Cutter cut;
    auto m = RecvTcp(*c, cut);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetMessageID(), gprotocol::MsgIDKeepAlive);
  }
  // Measured while all clients are still connected, so whatever the server holds for the
  // unfinished messages is included.
  const long grown = ResidentKiB() - before;
  // A buffer of the declared size each would be 300 MiB.
  EXPECT_LT(grown, 64 * 1024) << grown << " KiB for " << kConns << " connections";
  // The reassembly counter has a tighter limit than the process: 300 connections may account for
  // less than 300 KiB together.
  EXPECT_LT(gprotocol::ReassemblyBytes(), std::size_t{kConns} * 1024);
  // Dropping the clients must give the partial messages back. The server notices the closes a
  // little later, so the next line polls.
  clients.clear();
  EXPECT_TRUE(Eventually([] { return gprotocol::ReassemblyBytes() == 0; }));
}

// Heap bytes in use (every arena); 0 where the allocator is not glibc's (sanitizers).
std::size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  // Adds the blocks in use inside the arenas to those the allocator mapped separately, where large
  // buffers usually go.
  return mi.uordblks + mi.hblkhd;
}

TEST_F(ListenersTest, WebSocketMessagesOfManyFramesAreReadLikeAStream) {
  Start();
  (void)logging::SetLevel("info");  // a debug line per heartbeat answer would be most of it
  // The second message has 8 * (131072 - 8) = 1048512 bytes, 64 short of a full MiB. Its zero
  // frames get no answer, so the first message back must be that of the closing heartbeat.
  struct Case {
    std::string name;
    std::string frame;  // the message is this frame again and again
    std::size_t count;
    std::size_t answers;  // before the last heartbeat's
    int conns;
  } cases[] = {
      // Every one answered: the connection is not read on while its answers wait.
      {"60 000 heartbeats", Heartbeat(), 60000, 60000, 4},
      // Nothing of the message stays with the connection once it is read.
      {"a megabyte of empty frames", std::string(8, '\0'), (1 << 17) - 8, 0, 24},
  };
  // Its body differs from that of Heartbeat(), which lets the reading loop recognize the end of
  // the answers.
  const std::string last = Str(Frame(gprotocol::MsgIDKeepAlive, {9, 9, 9, 9}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < c.conns; ++i) {
      clients.push_back(std::make_unique<WsClient>(loop, listeners->WSPort()));
      ASSERT_FALSE(clients.back()->Handshake("/"));
    }
    std::string message;
    message.reserve(c.frame.size() * c.count);
    for (std::size_t i = 0; i < c.count; ++i) message += c.frame;
    // Taken after the message text is built, so that the test's own copy does not count as growth.
    const std::size_t before = HeapInUse();
    for (auto& ws : clients) {
      ws->Send(message);
      ws->Send(last);  // its answer comes after every other
    }
    message = {};
    // The clients are read one after another, so the answers for the later ones have to wait while
    // the first is drained.
    for (auto& ws : clients) {
      Cutter cut;
      std::size_t got = 0;
      for (;;) {
        auto m = RecvWs(*ws, cut);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->GetMessageID(), gprotocol::MsgIDKeepAlive);
        if (m->GetBody() == gprotocol::Bytes{9, 9, 9, 9}) break;
        ++got;
      }
      EXPECT_EQ(got, c.answers);
    }
    const std::size_t after = HeapInUse();
    // The sizes are unsigned, so a shrunken heap is counted as 0 instead of wrapping to a huge
    // number.
    const std::size_t grown = after > before ? after - before : 0;
    // Allows 64 KiB per connection: 24 connections may grow the heap by 1.5 MiB, while keeping
    // their messages would take about 24 MiB.
    EXPECT_LT(grown, std::size_t(c.conns) * 64 * 1024) << grown << " bytes for " << c.conns;
  }
}

TEST_F(ListenersTest, SplitMessagePastTheProcessBudgetClosesItsConnection) {
  logging::Capture cap;
  Start();
  // Lowers the process-wide limit to 256 KiB and restores it on leaving the test, also when an
  // ASSERT returns early. The member was is initialized before the constructor body changes the
  // limit.
  struct Budget {
    std::size_t was = gprotocol::ReassemblyLimit();
    Budget() { gprotocol::SetReassemblyLimit(256 << 10); }
    ~Budget() { gprotocol::SetReassemblyLimit(was); }
  } budget;
  // Twenty chunks of 6000 bytes. Nineteen are sent now, 114000 bytes, and the last is held back so
  // that this message stays unfinished while the other connection is refused.
  constexpr std::uint32_t kBody = 20 * 6000;
  RawClient first(loop, listeners->TCPPort());
  Cutter firstCut;
  std::string wire;
  for (std::uint32_t i = 0; i < 19; ++i) wire += SplitChunk(1, i, kBody, 6000, kMsgWhoAmI);
  first.Write(wire + Heartbeat());
  // The heartbeat follows the chunks on the same connection, so its answer shows that they were
  // read before the second client starts.
  ASSERT_TRUE(RecvTcp(first, firstCut));

  {  // a second one would pass the budget: it alone is closed
    RawClient greedy(loop, listeners->TCPPort());
    wire.clear();
    for (std::uint32_t i = 0; i < 16; ++i) wire += SplitChunk(2, i, 1 << 20, 6000);
    greedy.Write(wire);
    Cutter cut;
    // No message comes back because the server closes the connection.
    EXPECT_FALSE(RecvTcp(greedy, cut));
  }
  EXPECT_EQ(CountLines(cap, "split message refused, closing"), 1);
  EXPECT_EQ(CountLines(cap, "panic"), 0);
  // The first completes its message and is answered.
  first.Write(SplitChunk(1, 19, kBody, 6000, kMsgWhoAmI));
  auto m = RecvTcp(first, firstCut);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetMessageID(), kMsgWhoAmI);
  // Neither the completed message nor the refused one may leave bytes on the counter.
  EXPECT_EQ(gprotocol::ReassemblyBytes(), 0u);
}

TEST_F(ListenersTest, ContextOutlivesTheClosedConnection) {
  Start();
  gHeldContextOK = 0;
  {
    RawClient tcp(loop, listeners->TCPPort());
    Cutter cut;
    tcp.Write(Str(Frame(kMsgHoldCtx, {})));
    ASSERT_TRUE(RecvTcp(tcp, cut));
  }  // the client goes away while the handler waits
  ASSERT_TRUE(Eventually([] { return gHeldContextOK.load() != 0; }));
  EXPECT_EQ(gHeldContextOK.load(), 1);
}

// Connections of both listeners land on every loop but the first (four loops: the first
// keeps to the process-wide services), each wholly on its own: its handler runs there, and
// a reply delivered from the first loop wakes it there again.
TEST_F(ListenersTest, ConnectionsOnEveryLoopGetRepliesDeliveredFromAnother) {
  Start();
  // The relay handler dereferences this, so it must be set before the first kMsgRelay is sent. The
  // executor posts to loop 0, which check expects in the second byte.
  gRelayFrom = rt.executor();
  std::vector<std::unique_ptr<RawClient>> tcp;
  std::vector<std::unique_ptr<WsClient>> ws;
  // Eight connections in all, more than the three loops that take them in turn, so each loop
  // should get at least one.
  for (int i = 0; i < 4; ++i) {
    tcp.push_back(std::make_unique<RawClient>(loop, listeners->TCPPort()));
    ws.push_back(std::make_unique<WsClient>(loop, listeners->WSPort()));
    ASSERT_FALSE(ws.back()->Handshake("/"));
  }
  // All requests are sent before any answer is read, so the relays can overlap on different loops.
  for (auto& c : tcp) c->Write(Str(Frame(kMsgRelay, {})));
  for (auto& c : ws) c->Send(Str(Frame(kMsgRelay, {})));
  std::set<std::uint8_t> homes;
  // An ASSERT in this lambda leaves only the lambda; the loop calling it goes on with the next
  // client.
  auto check = [&](const std::optional<gprotocol::Message>& m) {
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetMessageID(), kMsgRelay);
    const auto& b = m->GetBody();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1], 0);     // delivered on the first loop
    EXPECT_EQ(b[2], b[0]);  // the handler went on where it began
    homes.insert(b[0]);
  };
  for (auto& c : tcp) {
    Cutter cut;
    check(RecvTcp(*c, cut));
  }
  for (auto& c : ws) {
    Cutter cut;
    check(RecvWs(*c, cut));
  }
  EXPECT_EQ(homes, (std::set<std::uint8_t>{1, 2, 3}));
}

TEST_F(ListenersTest, HealthCheckClosesAreNotLogged) {
  logging::Capture cap;
  Start();
  gHeldContextOK = 0;
  {
    WsClient ws(loop, listeners->WSPort());
    // The options are the defaults, so this address is believed only if loopback is among the
    // default trusted proxies.
    ASSERT_FALSE(ws.Handshake("/", {{"X-Real_ip", "100.64.0.5"}}));
    Cutter cut;
    ws.Send(Str(Frame(kMsgHoldCtx, {})));
    ASSERT_TRUE(RecvWs(ws, cut));
  }
  ASSERT_TRUE(Eventually([] { return gHeldContextOK.load() != 0; }));  // OnClose has run
  EXPECT_EQ(gHeldContextOK.load(), 1);
  // The handler finishes only after the close, so a count of zero here is not just a line that has
  // yet to come.
  EXPECT_EQ(CountLines(cap, "on closed"), 0);
}

TEST_F(ListenersTest, StopOnceAndOpenConnectionsStay) {
  logging::Capture cap;
  Start();
  RawClient tcp(loop, listeners->TCPPort());
  WsClient ws(loop, listeners->WSPort());
  ASSERT_FALSE(ws.Handshake("/"));
  // The TCP connection is served before the stop: one still waiting to be accepted is reset
  // when the listener closes.
  Cutter c1, c2;
  tcp.Write(Str(Frame(gprotocol::MsgIDKeepAlive, {0, 0, 0, 0})));
  ASSERT_TRUE(RecvTcp(tcp, c1));
  auto tcpPort = listeners->TCPPort();
  listeners->Stop();
  listeners->Stop();
  // Succeeds although the WebSocket client is still connected: the shutdown does not wait for
  // upgraded connections.
  EXPECT_TRUE(listeners->WaitStopped(std::chrono::seconds(20)));
  // WaitStopped covers the WebSocket server alone, so the line of the accept loop is polled for.
  // The other server logs its line before its future becomes ready and can be checked at once.
  ASSERT_TRUE(Eventually([&] { return CountLines(cap, "close tcp server done") == 1; }));
  EXPECT_EQ(CountLines(cap, "close ws server done"), 1);
  EXPECT_EQ(CountLines(cap, "listening TCP on: "), 1);
  EXPECT_EQ(CountLines(cap, "listening WS on: "), 1);
  // Open connections are not closed by Stop.
  tcp.Write(Str(Frame(gprotocol::MsgIDKeepAlive, {1, 0, 0, 0})));
  EXPECT_TRUE(RecvTcp(tcp, c1));
  ws.Send(Str(Frame(gprotocol::MsgIDKeepAlive, {2, 0, 0, 0})));
  EXPECT_TRUE(RecvWs(ws, c2));
  // No new ones.
  tcp::socket s(loop.ioc());
  boost::system::error_code ec;
  // The listening socket is closed by now, so the connection attempt has to fail.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcpPort), ec);
  EXPECT_TRUE(ec);
  // A requested stop must not reach the fatal handler.
  EXPECT_EQ(fatal, "");
}

TEST_F(ListenersTest, ListenFailures) {
  Start();
  ListenerOptions opt;
  opt.address = "127.0.0.1";
  // Address reuse is switched on, but on Linux it does not let a second socket bind a port that
  // another one is listening on.
  opt.tcpPort = listeners->TCPPort();  // taken
  std::string fatal2;
  Listeners again(rt.executor(), routes, opt,
                  [&](const runtime::Error& e) { fatal2 = e.message(); });
  auto st = again.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("bind"), std::string::npos);

  opt.tcpPort = 0;
  opt.wsPort = listeners->WSPort();  // taken: reported from the listener's task
  // Set after fatal2 is written, so once the test thread sees true it can read the text without a
  // race.
  std::atomic<bool> called{false};
  Listeners third(rt.executor(), routes, opt, [&](const runtime::Error& e) {
    fatal2 = e.message();
    called = true;
  });
  // Start succeeds although the HTTP port is taken: TCP is already up, and the error arrives
  // through the handler.
  ASSERT_TRUE(third.Start().has_value());
  ASSERT_TRUE(Eventually([&] { return called.load(); }));
  EXPECT_NE(fatal2.find("bind"), std::string::npos);
  // The TCP side of this instance did start, so its accept loop has to be told to end.
  third.Stop();

  opt.wsPort = 0;
  // A list that cannot be parsed is refused before any port is opened.
  opt.trustedProxies = {"not-a-net"};
  Listeners bad(rt.executor(), routes, opt);
  EXPECT_FALSE(bad.Start().has_value());
}

}  // namespace
}  // namespace server

namespace server {
namespace {

TEST(ProcessListeners, SecondHTTPListenerServesTheSameTable) {
  runtime::IoRuntime rt(2, 1);
  rt.Start();
  RouteTable routes;
  routes.Handle("/ping", [](const HTTPRequest&, HTTPResponse& w) -> asio::awaitable<void> {
    w.Write("ok");
    co_return;
  });
  HTTPServerOptions opt;
  opt.address = "127.0.0.1";
  auto srv = StartHTTPListener(rt.executor(), routes, opt);
  // The server is returned before its task listens, so the port reads 0 at first.
  for (int i = 0; i < 10000 && srv->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
  ClientLoop loop;
  {
    RawClient cl(loop, srv->Port());
    cl.Write("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
  }
  // A port in use: logged, nothing else.
  logging::Capture cap;
  // The same port again: the call still returns a server, and the failure shows up only in the
  // log.
  opt.port = srv->Port();
  auto clash = StartHTTPListener(rt.executor(), routes, opt);
  for (int i = 0; i < 10000 && cap.Text().find("http listener: ") == std::string::npos; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(cap.Text().find("http listener: "), std::string::npos);
  srv->Shutdown();
  rt.Stop();
}

TEST(ProcessListeners, StartOnceStopOnce) {
  // These functions run on the process-wide runtime, so it has to be started here and stopped at
  // the end of the test.
  runtime::Io().Start();
  ListenerOptions opt;
  opt.address = "127.0.0.1";
  logging::Capture cap;
  ASSERT_TRUE(Start(opt).has_value());
  auto again = Start(opt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "client listeners already started");
  // Start registers the upgrade handler in the process-wide route table, not in one made for the
  // test.
  EXPECT_NE(Routes().Upgrade(), nullptr);
  Stop();
  Stop();
  // Stop only begins the shutdown; the WebSocket server's drain ends in its own tasks.
  EXPECT_TRUE(WaitStopped(std::chrono::seconds(20)));
  // The two listeners end independently, so the lines may come in either order and both are waited
  // for.
  auto both = [&] {
    const std::string text = cap.Text();
    return text.find("close tcp server done") != std::string::npos &&
           text.find("close ws server done") != std::string::npos;
  };
  for (int i = 0; i < 10000 && !both(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_NE(cap.Text().find("close tcp server done"), std::string::npos);
  EXPECT_NE(cap.Text().find("close ws server done"), std::string::npos);
  runtime::Io().Stop();
}

}  // namespace
}  // namespace server
