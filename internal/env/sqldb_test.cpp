/*
 * Runs the MySQL pool against a live MariaDB server and, in a table test that needs no server,
 * checks how lifetime texts are read. The fixture makes a database with a table t before each
 * test, and the pool tests open pools of their own on it through Options, so connection counts
 * start from zero. The start-up test goes through InitMysql and GetSqlDB instead. Await drives the
 * awaitable calls to their result, while the limits test calls the blocking form from threads of
 * its own.
 */
#include "internal/env/sqldb.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "internal/env/env.h"
#include "internal/env/redis/await.h"
#include "tests/support/mariadb_server.h"

namespace env {
namespace {

using redis::Await;

// Two idle connections are kept, while maxOpen and both lifetimes stay 0, which means no limit; a
// test that cares about a limit overwrites the field before opening its pool.
SqlOptions Options(testsupport::MariaDbServer& db, const std::string& schema) {
  SqlOptions o;
  o.host = db.host();
  o.port = db.port();
  o.user = db.user();
  o.password = db.password();
  o.schema = schema;
  o.maxIdle = 2;
  return o;
}

// Zero may be written as "0" or left empty, but any other number needs a unit: "300" is refused
// while "1.5s" gives 1500 ms. A negative text is not clamped, so "-2m" comes out as minus two
// minutes.
TEST(SqlOptionsFrom, LifetimeTexts) {
  using namespace std::chrono_literals;
  // Error rows leave out the two wanted durations; they default to zero and are not compared,
  // because the loop moves on after checking the message.
  struct Case {
    std::string lifetime, idle;
    std::string err;  // empty: read
    std::chrono::nanoseconds wantLifetime{0}, wantIdle{0};
  } cases[] = {
      {"", "", "", 0s, 0s},
      {"1h30m", "1.5s", "", 90min, 1500ms},
      {"-2m", "0", "", -2min, 0s},
      {"forever", "", "invalid connmaxlifetime: forever"},
      {"300", "", "invalid connmaxlifetime: 300"},
      {"10m", "soon", "invalid connmaxidletime: soon"},
  };
  for (const auto& c : cases) {
    configs::EntityMysql m;
    m.ConnMaxLifetime = c.lifetime;
    m.ConnMaxIdletime = c.idle;
    auto o = SqlOptionsFrom(m);
    if (!c.err.empty()) {
      ASSERT_FALSE(o) << c.lifetime << " " << c.idle;
      EXPECT_EQ(o.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->connMaxLifetime, c.wantLifetime) << c.lifetime;
    EXPECT_EQ(o->connMaxIdleTime, c.wantIdle) << c.idle;
  }
}

class SqlDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_ = server_.NewDatabase("sql").value();
    // The table name carries the schema, so the statement does not depend on which database the
    // helper's connection has selected. The name column allows NULL, which lets a later test
    // insert ids alone.
    ASSERT_TRUE(server_
                    .Exec("CREATE TABLE " + schema_ +
                          ".t (id INT PRIMARY KEY, name VARCHAR(64), note TEXT NULL) "
                          "DEFAULT CHARSET=utf8mb4")
                    .has_value());
  }
  testsupport::MariaDbServer& server_ = testsupport::SharedMariaDb();
  std::string schema_;
};

TEST_F(SqlDBTest, BoundValuesRoundTrip) {
  auto db = SqlDB::Open(Options(server_, schema_));
  // Spliced into the SQL this text would close the quote and drop the table; as a bound value it
  // must come back unchanged.
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::string longText(5000, 'z');
  struct Row {
    std::int64_t id;
    std::string name;
    SqlValue note;
  };
  // Row 1 stores NULL and row 3 an empty string in note, so the read must keep the two apart. Row
  // 2 has a four-byte character, which needs utf8mb4, and a note of 5000 bytes that must not be
  // cut.
  const Row rows[] = {{1, hostile, nullptr}, {2, "名字😀", longText}, {3, "", std::string("")}};
  for (const auto& r : rows) {
    auto n =
        Await(db->Exec("INSERT INTO t (id, name, note) VALUES (?, ?, ?)", {r.id, r.name, r.note}));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1u);
  }
  auto got = Await(
      db->Query("SELECT id, name, note FROM t WHERE id >= ? ORDER BY id", {std::uint64_t{1}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->columns, (std::vector<std::string>{"id", "name", "note"}));
  ASSERT_EQ(got->rows.size(), 3u);
  // Values come back as text whatever the column type, so the integer id is compared with "1".
  EXPECT_EQ(got->rows[0][0], "1");
  EXPECT_EQ(got->rows[0][1], hostile);
  EXPECT_FALSE(got->rows[0][2].has_value());
  EXPECT_EQ(got->rows[1][1], "名字😀");
  EXPECT_EQ(got->rows[1][2], longText);
  EXPECT_EQ(got->rows[2][2], "");
  // No matching row is a success with an empty list, not an error.
  auto none = Await(db->Query("SELECT id FROM t WHERE name = ?", {std::string("nobody")}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
}

TEST_F(SqlDBTest, ErrorsAreReported) {
  auto db = SqlDB::Open(Options(server_, schema_));
  struct Case {
    std::string sql;
    std::vector<SqlValue> args;
    std::string want;
  };
  // Wanted texts are prefixes: the syntax error stops after its code because the rest is the
  // server's wording. The second statement has two placeholders and one value, and its message
  // carries no server error number.
  const Case cases[] = {
      {"SELECT * FROM missing",
       {},
       "Error 1146 (42S02): Table '" + schema_ + ".missing' doesn't exist"},
      {"SELECT id FROM t WHERE id = ? AND name = ?",
       {std::int64_t{1}},
       "sql: expected 2 arguments, got 1"},
      {"SELEC 1", {}, "Error 1064 (42000): "},
  };
  for (const auto& tc : cases) {
    auto r = Await(db->Query(tc.sql, tc.args));
    ASSERT_FALSE(r.has_value()) << tc.sql;
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
  }
  // Both rows carry key 1, so the statement breaks the primary key by itself; this also covers
  // errors on the Exec path.
  auto dup = Await(db->Exec("INSERT INTO t (id) VALUES (1), (1)"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("Error 1062 (23000)")) << dup.error().message();
}

TEST_F(SqlDBTest, PoolKeepsItsLimits) {
  struct Case {
    int maxIdle, maxOpen;
    std::chrono::nanoseconds lifetime;
    int wantIdle;
  };
  const Case cases[] = {
      {0, 0, {}, 0},                           // no idle connection kept
      {2, 2, {}, 2},                           // at most two open, both kept
      {5, 2, {}, 2},                           // idle never above open
      {2, 0, std::chrono::nanoseconds(1), 0},  // expired at once
  };
  for (const auto& tc : cases) {
    auto opt = Options(server_, schema_);
    opt.maxIdle = tc.maxIdle;
    opt.maxOpen = tc.maxOpen;
    opt.connMaxLifetime = tc.lifetime;
    auto db = SqlDB::Open(opt);
    std::vector<std::future<runtime::Result<SqlRows>>> running;
    // Eight statements overlap. With maxOpen 2 they run in about four rounds of 0.05 s, far below
    // the 30 s acquire timeout, so waiting callers still succeed. The async policy matters: a
    // deferred task would run only inside get(), one after another.
    for (int i = 0; i < 8; ++i) {
      running.push_back(std::async(std::launch::async,
                                   [db] { return db->QueryBlocking("SELECT SLEEP(0.05)", {}); }));
    }
    for (auto& r : running) EXPECT_TRUE(r.get().has_value());
    EXPECT_EQ(db->IdleConnections(), tc.wantIdle) << tc.maxIdle << "/" << tc.maxOpen;
    // Every statement has returned by now, so nothing is in use and the open count must equal the
    // idle count.
    EXPECT_EQ(db->OpenConnections(), tc.wantIdle);
  }
}

TEST_F(SqlDBTest, ConnectionKilledWhileIdleIsReplaced) {
  auto opt = Options(server_, schema_);
  opt.maxIdle = 1;
  auto db = SqlDB::Open(opt);
  auto id = Await(db->Query("SELECT CONNECTION_ID()"));
  ASSERT_TRUE(id.has_value());
  // Kills the connection on the server's side while the pool still lists it as idle.
  ASSERT_TRUE(server_.Exec("KILL " + *id->rows[0][0]).has_value());
  auto again = Await(db->Query("SELECT CONNECTION_ID()"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The caller sees no error, and a new id proves that the second query ran on another connection.
  EXPECT_NE(again->rows[0][0], id->rows[0][0]);
}

TEST_F(SqlDBTest, StartUpNeedsAnAnsweringDatabase) {
  configs::EntityMysql m;
  m.Host = server_.host();
  m.Port = server_.port();
  m.User = server_.user();
  m.Schema = schema_;
  auto ok = Await(InitMysql(m));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_TRUE(GetSqlDB());
  EXPECT_TRUE(Await(GetSqlDB()->Query("SELECT 1")).has_value());

  // A port nobody listens on, and a listener that never answers the handshake.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes the TCP connect for a listening
  // socket, but nothing here sends a greeting, so only the time limit can end this attempt.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  configs::EntityMysql refused = m, hung = m;
  refused.Port = 1;
  hung.Port = silent.local_endpoint().port();
  for (const auto& bad : {refused, hung}) {
    auto r = Await(InitMysql(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("failed to create mysql connection: "))
        << r.error().message();
  }
}

}  // namespace
}  // namespace env
