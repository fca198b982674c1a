#include "tests/support/redis_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/http_fake.h"

namespace testsupport {
namespace {

TEST(RedisServerTest, TwoInstancesSideBySide) {
  RedisServer a;
  RedisServer b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.host(), "127.0.0.1");
  ASSERT_EQ(a.Command({"SET", "k", "from-a"}).value_or("?"), "+OK\r\n");
  ASSERT_EQ(b.Command({"SET", "k", "from-b"}).value_or("?"), "+OK\r\n");
  EXPECT_EQ(a.Command({"GET", "k"}).value_or("?"), "$6\r\nfrom-a\r\n");
  EXPECT_EQ(b.Command({"GET", "k"}).value_or("?"), "$6\r\nfrom-b\r\n");
  EXPECT_EQ(a.Command({"PING"}).value_or("?"), "+PONG\r\n");
}

TEST(RedisServerTest, NoPersistence) {
  RedisServer redis;
  EXPECT_EQ(redis.Command({"CONFIG", "GET", "save"}).value_or("?"),
            "*2\r\n$4\r\nsave\r\n$0\r\n\r\n");
  EXPECT_EQ(redis.Command({"CONFIG", "GET", "appendonly"}).value_or("?"),
            "*2\r\n$10\r\nappendonly\r\n$2\r\nno\r\n");
}

TEST(RedisServerTest, PasswordIsRequired) {
  RedisServer redis({.password = "s3cret"});
  EXPECT_EQ(redis.password(), "s3cret");
  EXPECT_EQ(redis.Command({"PING"}).value_or("?"), "+PONG\r\n");

  auto anonymous = RedisCommand(redis.host(), redis.port(), "", {"PING"});
  ASSERT_TRUE(anonymous.has_value()) << anonymous.error().message();
  EXPECT_TRUE(anonymous->starts_with("-NOAUTH")) << *anonymous;

  auto wrong = RedisCommand(redis.host(), redis.port(), "wrong", {"PING"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("AUTH refused"), std::string::npos);
}

TEST(RedisServerTest, StopsAndRemovesItsDirectory) {
  std::filesystem::path dir;
  uint16_t port = 0;
  {
    RedisServer redis;
    port = redis.port();
    dir = std::filesystem::path(redis.logPath()).parent_path();
    ASSERT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Not dialled: the port may already be another test's.
  EXPECT_FALSE(PortHeld(port));
}

// The port was free a moment ago but another server has taken it before redis-server binds
// it: startup fails (a free port is tried next) and never dials it, since that server may be
// another test's, which a probe would disturb.
TEST(RedisServerTest, PortTakenMeanwhileIsNeverDialled) {
  TakenPort taken;
  auto r = RedisServer::Start({.port = taken.port()});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Address already in use"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(taken.Dialled(), 0u);
}

TEST(RedisServerTest, OutlivesTheThreadThatStartedIt) {
  std::unique_ptr<RedisServer> redis;
  std::thread([&] { redis = std::make_unique<RedisServer>(); }).join();
  EXPECT_EQ(redis->Command({"PING"}).value_or("?"), "+PONG\r\n");
}

TEST(RedisServerTest, InheritsNoListeningSocketOfTheTest) {
  auto fake = std::make_unique<HttpFake>();
  uint16_t port = fake->port();
  RedisServer redis;
  fake.reset();
  // Had the server inherited the fake's listening socket, the port would still be held (not
  // dialled: the port may already be another test's).
  EXPECT_FALSE(PortHeld(port));
}

TEST(RedisServerTest, MissingBinaryIsAClearError) {
  auto r = RedisServer::Start({.binary = "/nonexistent/redis-server"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("redis-server not found: /nonexistent/redis-server"),
            std::string::npos)
      << r.error().message();
  EXPECT_THROW(RedisServer({.binary = "/nonexistent/redis-server"}), FixtureError);
}

TEST(RedisServerTest, ServerThatExitsEarlyReportsItsLog) {
  // /bin/false takes the arguments, exits at once and never answers PING.
  auto r = RedisServer::Start({.binary = "/bin/false"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("exited with status 1"), std::string::npos)
      << r.error().message();
}

TEST(RedisServerTest, ServerThatNeverAnswersIsABoundedWait) {
  TempDir dir;
  std::string script = dir.File("silent-server");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho listening nowhere\nexec sleep 60\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto r = RedisServer::Start({.binary = script, .startTimeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("did not answer PING"), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("listening nowhere"), std::string::npos)
      << r.error().message();
}

TEST(RedisServerTest, SharedInstanceIsOne) {
  RedisServer& a = SharedRedis();
  RedisServer& b = SharedRedis();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.Command({"PING"}).value_or("?"), "+PONG\r\n");
}

}  // namespace
}  // namespace testsupport
