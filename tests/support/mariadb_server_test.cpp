#include "tests/support/mariadb_server.h"

#include <gtest/gtest.h>
#include <mariadb/mysql.h>

namespace testsupport {
namespace {

// A plain Connector/C login with the given password; "" on success, else the error.
std::string TryLogin(const MariaDbServer& db, const std::string& password) {
  MYSQL* conn = mysql_init(nullptr);
  std::string err;
  if (mysql_real_connect(conn, db.host().c_str(), db.user().c_str(), password.c_str(),
                         db.database().c_str(), db.port(), nullptr, 0) == nullptr) {
    err = mysql_error(conn);
    if (err.empty()) err = "failed";
  }
  mysql_close(conn);
  return err;
}

TEST(MariaDbServerTest, SharedServerAnswersAndKeepsRows) {
  MariaDbServer& db = SharedMariaDb();
  EXPECT_EQ(&db, &SharedMariaDb());
  EXPECT_EQ(db.host(), "127.0.0.1");
  EXPECT_EQ(TryLogin(db, db.password()), "");
  EXPECT_EQ(db.Query("SELECT 1").value_or(SqlRows{}), (SqlRows{{"1"}}));

  auto name = db.NewDatabase("roundtrip");
  ASSERT_TRUE(name.has_value()) << name.error().message();
  auto other = db.NewDatabase("roundtrip");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*name, *other);
  auto created = db.Exec("CREATE TABLE " + *name +
                         ".players (id INT PRIMARY KEY, nick VARCHAR(32), note TEXT);"
                         "INSERT INTO " +
                         *name + ".players VALUES (1, 'Ann', NULL), (2, '小明', 'x')");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto rows = db.Query("SELECT id, nick, note FROM " + *name + ".players ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, (SqlRows{{"1", "Ann", std::nullopt}, {"2", "小明", "x"}}));
}

TEST(MariaDbServerTest, SqlErrorsAreReported) {
  MariaDbServer& db = SharedMariaDb();
  auto bad = db.Exec("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("SQL syntax"), std::string::npos) << bad.error().message();
  // An error in a later statement of a batch is not lost.
  auto later = db.Exec("SELECT 1; SELECT * FROM no_such_table");
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find("no_such_table"), std::string::npos)
      << later.error().message();
  EXPECT_FALSE(db.Query("SELECT * FROM no_such_table").has_value());
}

TEST(MariaDbServerTest, RootPasswordIsEnforced) {
  auto started = MariaDbServer::Start({.rootPassword = "te'st-pw"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  MariaDbServer& db = **started;
  EXPECT_EQ(db.password(), "te'st-pw");
  EXPECT_EQ(db.Query("SELECT 1").value_or(SqlRows{}), (SqlRows{{"1"}}));
  EXPECT_EQ(TryLogin(db, "te'st-pw"), "");
  EXPECT_NE(TryLogin(db, "wrong"), "");
  EXPECT_NE(TryLogin(db, ""), "");
  // Two servers side by side.
  EXPECT_NE(db.port(), SharedMariaDb().port());
}

TEST(MariaDbServerTest, StopsAndRemovesItsDirectory) {
  auto db = std::make_unique<MariaDbServer>();
  std::filesystem::path dir = std::filesystem::path(db->logPath()).parent_path();
  ASSERT_TRUE(std::filesystem::exists(db->socketPath()));
  ASSERT_EQ(TryLogin(*db, ""), "");
  MariaDbServer& shared = SharedMariaDb();
  uint16_t port = db->port();
  db.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Nobody listens there any more (not dialled: the port may already be another test's).
  EXPECT_FALSE(PortHeld(port));
  EXPECT_EQ(shared.Query("SELECT 1").value_or(SqlRows{}), (SqlRows{{"1"}}));
}

// The port was free a moment ago but another server has taken it before mariadbd binds it:
// startup fails (a free port is tried next) and never dials it, since that server may be
// another test's, which a probe would disturb.
TEST(MariaDbServerTest, PortTakenMeanwhileIsNeverDialled) {
  TakenPort taken;
  auto r = MariaDbServer::Start({.port = taken.port()});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Address already in use"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(taken.Dialled(), 0u);
}

TEST(MariaDbServerTest, MissingBinariesAreClearErrors) {
  struct Case {
    MariaDbOptions options;
    std::string want;
  } cases[] = {
      {{.binary = "/nonexistent/mariadbd"}, "mariadbd not found: /nonexistent/mariadbd"},
      {{.rootPassword = "pw", .installBinary = "/nonexistent/mariadb-install-db"},
       "mariadb-install-db not found: /nonexistent/mariadb-install-db"},
  };
  for (auto& c : cases) {
    auto r = MariaDbServer::Start(c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  EXPECT_THROW(MariaDbServer({.binary = "/nonexistent/mariadbd"}), FixtureError);
}

TEST(MariaDbServerTest, ServerThatExitsEarlyReportsItsLog) {
  auto r = MariaDbServer::Start({.binary = "/bin/false"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("exited with status 1 before answering SELECT 1"),
            std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace testsupport
