/*
 * These tests run the pool client, a bare connection and the subscriptions against a Redis test
 * server, or against small TCP peers written here when the server must stay silent. The test
 * thread blocks in Await or on a future, while the client's coroutines run on the runtime's
 * executor. Tests that need overlapping commands start them with co_spawn and use_future, then
 * collect the futures. Exact error texts are compared in several places, so a changed message in
 * the client fails here.
 */
#include "internal/env/redis/client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "internal/env/redis/await.h"
#include "internal/env/redis/conn.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/redis_server.h"

namespace env::redis {
namespace {

namespace asio = boost::asio;

// Returns null after recording the failure, because an ASSERT cannot be used in a function that
// returns a value. Each caller therefore checks the pointer with its own ASSERT_TRUE before using
// it.
std::shared_ptr<Client> MustOpen(Options opt) {
  auto c = Await(Client::Open(std::move(opt), runtime::Io().executor()));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c.value_or(nullptr);
}

TEST(RedisClient, CommandsKeepClientTextsAsArguments) {
  testsupport::RedisServer server;
  auto c = MustOpen({.addr = server.address()});
  ASSERT_TRUE(c);
  // Texts that would change a command written out as text stay single arguments.
  const std::vector<std::string> texts = {
      "plain", "two words", "a\r\nSET evil 1\r\n", std::string("nul\0byte", 8), "", "%s %d $1"};
  // Each text is used in both the key and the value; the "k:" prefix keeps the key from being
  // empty when the text is. The NUL case is built with its length, 8, so the bytes after the NUL
  // are part of it.
  for (const auto& t : texts) {
    ASSERT_TRUE(Await(c->Set("k:" + t, t)).has_value()) << t;
    auto got = Await(c->Get("k:" + t));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, t);
  }
  // Had the line breaks in the third text ended a command, its middle line would have run as SET
  // and this count would be 1.
  EXPECT_EQ(server.Command({"EXISTS", "evil"}).value_or("?"), ":0\r\n");

  auto missing = Await(c->Get("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNil(missing.error()));
  auto missingField = Await(c->HGet("h", "absent"));
  ASSERT_FALSE(missingField.has_value());
  EXPECT_TRUE(IsNil(missingField.error()));

  // The hash does not exist yet, so the field counts up from 0: 0 + 2 = 2, then 2 + 3 = 5. HSet
  // below returns 1 because it counts newly added fields.
  EXPECT_EQ(Await(c->HIncrBy("h", "f", 2)).value_or(-1), 2);
  EXPECT_EQ(Await(c->HIncrBy("h", "f", 3)).value_or(-1), 5);
  EXPECT_EQ(Await(c->HSet("h", {{"g", "x y"}})).value_or(-1), 1);
  auto all = Await(c->HGetAll("h"));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::pair<std::string, std::string>>{{"f", "5"}, {"g", "x y"}}));
  EXPECT_EQ(Await(c->HDel("h", {"g"})).value_or(-1), 1);
  // The hash still holds "f" after HDel, so it exists and is counted; "absent" is not, which makes
  // the result 1 for two keys.
  EXPECT_EQ(Await(c->Del({"h", "absent"})).value_or(-1), 1);
  // This also makes "n" a string key, which the HGet on it below needs to get its WRONGTYPE reply.
  EXPECT_EQ(Await(c->Incr("n")).value_or(-1), 1);
  EXPECT_TRUE(Await(c->Expire("n", std::chrono::seconds(60))).value_or(false));

  // An error reply is an error, and the connection stays usable.
  auto wrongType = Await(c->HGet("n", "f"));
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_TRUE(wrongType.error().message().starts_with("WRONGTYPE")) << wrongType.error().message();
  EXPECT_TRUE(Await(c->Ping()).has_value());
}

TEST(RedisClient, AuthAndSelectOnConnect) {
  testsupport::RedisServer server({.password = "pw-1"});
  auto c = MustOpen({.addr = server.address(), .password = "pw-1", .db = 3});
  ASSERT_TRUE(c);
  ASSERT_TRUE(Await(c->Set("where", "db3")).has_value());
  // The key was written in database 3, so a plain connection on database 0 gets the null bulk
  // reply. The second client, opened without db, must see the same.
  EXPECT_EQ(server.Command({"GET", "where"}).value_or("?"), "$-1\r\n");
  auto db0 = MustOpen({.addr = server.address(), .password = "pw-1"});
  ASSERT_TRUE(db0);
  EXPECT_TRUE(IsNil(Await(db0->Get("where")).error()));

  struct Case {
    const char* name;
    Options opt;
    const char* wantPrefix;
  };
  // The first three cases connect and are then refused by the server's reply, the closed port
  // fails in the connect, and the last three fail on the address text. Only prefixes are compared,
  // since the rest of a message may come from the server or the system.
  const Case cases[] = {
      {"wrong password", {.addr = server.address(), .password = "nope"}, "WRONGPASS"},
      {"no password", {.addr = server.address()}, "NOAUTH"},
      {"bad database", {.addr = server.address(), .password = "pw-1", .db = 99999}, "ERR"},
      {"closed port", {.addr = "127.0.0.1:1"}, "dial tcp 127.0.0.1:1: "},
      {"no port", {.addr = "127.0.0.1"}, "redis: address 127.0.0.1: missing port"},
      {"port out of range",
       {.addr = "127.0.0.1:65536"},
       "redis: address 127.0.0.1:65536: invalid port"},
      {"port zero", {.addr = "[::1]:0"}, "redis: address [::1]:0: invalid port"},
  };
  for (const auto& tc : cases) {
    auto r = Await(Client::Open(tc.opt, runtime::Io().executor()));
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(r.error().message().starts_with(tc.wantPrefix))
        << tc.name << ": " << r.error().message();
    // "nope" is the wrong password of the first case; the password given must not turn up in the
    // error text.
    EXPECT_EQ(r.error().message().find("nope"), std::string::npos);
  }
}

TEST(RedisClient, SilentServerTimesOutAndConnectionIsReplaced) {
  // A server that accepts and never answers: every command fails after the
  // command time-out instead of hanging.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below to build the address.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted sockets open. If they were dropped, the client would see a closed
  // connection instead of running into its time-out.
  std::vector<asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  // Queued before the thread starts, so that run() has work and does not return at once.
  accept();
  std::thread t([&] { io.run(); });
  auto addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto c =
      Client::New({.addr = addr, .poolSize = 1, .commandTimeout = std::chrono::milliseconds(100)},
                  runtime::Io().executor());
  ASSERT_TRUE(c.has_value());
  // New does not connect, so the first Ping dials. With poolSize 1 the second can succeed in
  // dialling only if the timed-out connection gave its slot back.
  for (int i = 0; i < 2; ++i) {
    auto r = Await((*c)->Ping());
    ASSERT_FALSE(r.has_value());
    // The text says "read", not "dial": the connect succeeds, and it is the wait of 100 ms for the
    // reply that runs out.
    EXPECT_EQ(r.error().message(), "read tcp " + addr + ": i/o timeout");
  }
  (*c)->Close();
  // Posted because the io thread owns these objects. Closing the acceptor ends the pending accept
  // with an error, so it is not started again, run() is left without work and the join returns.
  asio::post(io, [&] {
    acceptor.close();
    held.clear();
  });
  t.join();
  EXPECT_EQ(held.size(), 0u);
}

TEST(RedisConn, OnlyTheExpiredCommandTimesOutAndLaterOnesFailAsClosed) {
  // A server that answers the first command and then goes silent. The second
  // command expires while a third, sent later, is still within its time; the
  // expiry breaks the connection, so the third fails as closed.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  char buf[256];
  // One accept, one read and one answer: whatever the client sends after its first command is
  // never read.
  acceptor.async_accept(peer, [&](boost::system::error_code ec) {
    if (ec) return;
    peer.async_read_some(asio::buffer(buf), [&](boost::system::error_code rec, size_t) {
      if (!rec) asio::write(peer, asio::buffer(std::string_view("+PONG\r\n")), rec);
    });
  });
  std::thread t([&] { io.run(); });
  const int port = acceptor.local_endpoint().port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // No password or database is given, since an AUTH or SELECT during the dial would use up the
  // single answer.
  auto conn = Await(Conn::Dial(
      runtime::Io().executor(),
      Conn::Target{.host = "127.0.0.1", .port = port, .addr = addr,
                   .commandTimeout = std::chrono::milliseconds(200)}));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto first = Await((*conn)->Exec({"PING"}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->str, "PONG");

  auto send = [&] {
    return asio::co_spawn(runtime::Io().executor(), (*conn)->Exec({"PING"}), asio::use_future);
  };
  // With a limit of 200 ms, this command expires at about 200 and the one sent 50 ms later at
  // about 250. When the first runs out, the second still has some 50 ms left, so its error must
  // come from the broken connection and not from its own limit.
  auto expiring = send();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto later = send();
  struct Case {
    const char* name;
    std::future<runtime::Result<Reply>>* reply;
    std::string error;
  } cases[] = {{"expired", &expiring, "read tcp " + addr + ": i/o timeout"},
               {"later", &later, "redis: connection closed"}};
  for (auto& c : cases) {
    auto r = c.reply->get();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE((*conn)->Broken());
  // A broken connection stays broken: a new command is refused without waiting for its 200 ms.
  auto after = Await((*conn)->Exec({"PING"}));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "redis: connection closed");
  asio::post(io, [&] {
    acceptor.close();
    peer.close();
  });
  t.join();
}

TEST(RedisClient, BrokenConnectionIsReplaced) {
  testsupport::RedisServer server;
  auto c = MustOpen({.addr = server.address(), .poolSize = 1});
  ASSERT_TRUE(c);
  // The reply is the number of killed connections, of which only the integer marker is checked.
  ASSERT_EQ(server.Command({"CLIENT", "KILL", "TYPE", "normal"}).value_or("?").substr(0, 1), ":");
  // The killed connection fails at most once; then a new one is dialled.
  int failures = 0;
  while (!Await(c->Ping()).has_value() && failures < 3) ++failures;
  // No failure at all is fine too, as the client may have noticed the close before the first Ping.
  // The loop gives up after three, so a client that never recovers fails here instead of looping.
  EXPECT_LE(failures, 1);
  EXPECT_TRUE(Await(c->Set("after", "kill")).has_value());
}

TEST(RedisClient, PoolWaitIsBounded) {
  testsupport::RedisServer server;
  auto c = MustOpen({.addr = server.address(), .poolSize = 2, .poolTimeoutSeconds = 1});
  ASSERT_TRUE(c);
  // The lambda's captures live in the closure, not in the coroutine, so the closure must outlive
  // both runs; the get() calls below see to that. BLPOP blocks for 2 s, longer than the pool wait
  // of 1 s and shorter than the default command time-out of 3 s.
  auto blpop = [c]() -> asio::awaitable<runtime::Result<Reply>> {
    std::vector<std::string> argv{"BLPOP", "never", "2"};
    co_return co_await c->Do(std::move(argv));
  };
  auto a = asio::co_spawn(runtime::Io().executor(), blpop(), asio::use_future);
  auto b = asio::co_spawn(runtime::Io().executor(), blpop(), asio::use_future);
  // Both connections are taken once the server counts two blocked clients.
  for (int i = 0; i < 1500; ++i) {
    // Polls at 10 ms steps, for at least 15 s in all before giving up. Sending the Ping earlier
    // could let it take a connection before both BLPOPs hold theirs.
    auto info = server.Command({"INFO", "clients"}).value_or("");
    if (info.find("blocked_clients:2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto third = Await(c->Ping());
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "redis: connection pool timeout");
  // A BLPOP that ends without an element gives a Nil reply, which Do returns as a value and not as
  // an error.
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  auto again = Await(c->Ping());
  EXPECT_TRUE(again.has_value()) << again.error().message();  // both slots came back
}

// The connections the server counts (the one asking included).
size_t ConnectedClients(const testsupport::RedisServer& server) {
  // Counts the "id=" marks in the list, which has one line per connection. Searching on from pos +
  // 1 keeps a mark from being found twice.
  auto clients = server.Command({"CLIENT", "LIST"}).value_or("");
  size_t n = 0;
  for (auto pos = clients.find("id="); pos != std::string::npos; pos = clients.find("id=", pos + 1))
    ++n;
  return n;
}

TEST(RedisClient, ManyConcurrentCommandsShareThePool) {
  testsupport::RedisServer server;
  auto c = MustOpen({.addr = server.address(), .poolSize = 3});
  ASSERT_TRUE(c);
  std::vector<std::future<runtime::Result<std::int64_t>>> results;
  for (int i = 0; i < 200; ++i) {
    results.push_back(asio::co_spawn(runtime::Io().executor(), c->Incr("count"), asio::use_future));
  }
  // Every future is collected before the counter is read, so all 200 increments are done by then.
  // The raw reply is a bulk string of three bytes.
  for (auto& r : results) EXPECT_TRUE(r.get().has_value());
  EXPECT_EQ(server.Command({"GET", "count"}).value_or("?"), "$3\r\n200\r\n");
  EXPECT_LE(ConnectedClients(server), 4u);  // 3 + the one asking
}

// A client on a runtime of several loops, with fewer slots than loops: commands from every
// loop and from threads off the loops all take turns on the same three connections.
TEST(RedisClient, CommandsFromEveryLoopAndFromOffTheLoopsShareThePool) {
  testsupport::RedisServer server;
  // Four loops against a pool of three, so the slots cannot be spread with one for each loop.
  runtime::IoRuntime rt(4, 1);
  rt.Start();
  auto opened =
      asio::co_spawn(rt.executor(), Client::Open({.addr = server.address(), .poolSize = 3},
                                                 rt.executor()),
                     asio::use_future)
          .get();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto c = *opened;
  asio::thread_pool off(2);
  std::vector<std::future<runtime::Result<std::int64_t>>> results;
  // Each round sends one command from each of the 4 loops and one from the thread pool: 50 * 5 =
  // 250, the value expected below.
  for (int i = 0; i < 50; ++i) {
    for (unsigned l = 0; l < rt.Loops(); ++l)
      results.push_back(asio::co_spawn(rt.context(l), c->Incr("count"), asio::use_future));
    results.push_back(asio::co_spawn(off, c->Incr("count"), asio::use_future));
  }
  for (auto& r : results) {
    auto v = r.get();
    EXPECT_TRUE(v.has_value()) << v.error().message();
  }
  EXPECT_EQ(server.Command({"GET", "count"}).value_or("?"), "$3\r\n250\r\n");
  EXPECT_LE(ConnectedClients(server), 4u);  // 3 + the one asking
  // The client is closed while the loops still run, because Conn::Close posts its work to the
  // connection's strand.
  c->Close();
  off.join();
  rt.Stop();
}

// Publishes until the server counts a subscriber, so the message is not lost.
void PublishWhenSubscribed(Client& c, const std::string& ch, const std::string& msg) {
  for (int i = 0; i < 1500; ++i) {
    // PUBLISH returns how many subscribers got the message. At 0 nobody did and it is sent again;
    // the first count above 0 ends the loop, so the subscriber gets it once.
    if (Await(c.Publish(ch, msg)).value_or(0) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no subscriber on " << ch;
}

TEST(RedisPubSub, ReceivesMessagesAndResubscribesAfterAnError) {
  testsupport::RedisServer server({.password = "pw"});
  auto c = MustOpen({.addr = server.address(), .password = "pw"});
  ASSERT_TRUE(c);
  auto sub = c->Subscribe({"news", "other"});
  auto first = asio::co_spawn(runtime::Io().executor(), sub->Receive(), asio::use_future);
  PublishWhenSubscribed(*c, "news", "hello world");
  auto m = first.get();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->channel, "news");
  EXPECT_EQ(m->payload, "hello world");

  auto second = asio::co_spawn(runtime::Io().executor(), sub->Receive(), asio::use_future);
  // Only the subscriber connection is killed; those the client publishes on are of another type
  // and stay. The count of 1 shows that the subscription used a single connection.
  ASSERT_EQ(server.Command({"CLIENT", "KILL", "TYPE", "pubsub"}).value_or("?"), ":1\r\n");
  auto err = second.get();
  ASSERT_FALSE(err.has_value());
  // A dropped connection is reported by one failed Receive but does not close the subscription, so
  // the next Receive can go on.
  EXPECT_FALSE(sub->Closed());

  auto third = asio::co_spawn(runtime::Io().executor(), sub->Receive(), asio::use_future);
  // Uses the second channel this time, which shows that the whole channel list was subscribed
  // again.
  PublishWhenSubscribed(*c, "other", "again");
  auto m2 = third.get();
  ASSERT_TRUE(m2.has_value()) << m2.error().message();
  EXPECT_EQ(m2->channel, "other");
  EXPECT_EQ(m2->payload, "again");

  auto waiting = asio::co_spawn(runtime::Io().executor(), sub->Receive(), asio::use_future);
  // Close must end the waiting Receive with an error; otherwise get() below would block. Closed()
  // then tells this end apart from a dropped connection.
  sub->Close();
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_TRUE(sub->Closed());
}

TEST(RedisPubSub, DialFailureIsReportedAndRetried) {
  auto c = Client::New({.addr = "127.0.0.1:1"}, runtime::Io().executor());
  ASSERT_TRUE(c.has_value());
  auto sub = (*c)->Subscribe({"x"});
  // The second round shows that a failed dial does not end the subscription: Receive tries again
  // and reports the dial error anew.
  for (int i = 0; i < 2; ++i) {
    auto r = Await(sub->Receive());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("dial tcp 127.0.0.1:1: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace env::redis
