/*
 * Runs the account-merge writer against a real MariaDB server and checks the rows and log lines it
 * leaves. Each test gets a database of its own from the fixture, and polls with Eventually because
 * the writes happen on the runtime's threads. To make the writer stall at a known point, a second
 * connection locks the table and the test waits until the writer's statement shows up in the
 * server's process list. Only then are queue limits and drain results exact numbers.
 */
#include "internal/env/accmerge.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/mariadb_server.h"

namespace env {
namespace {

// Polls up to `tries` times, 10 ms apart: the default 1500 gives about 15 seconds plus the time
// spent in the predicate.
template <class Pred>
bool Eventually(Pred pred, int tries = 1500) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AccMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema name has to be set before Opt() is called below, which copies it into the
    // connection options.
    schema_ = server_.NewDatabase("merge").value();
    ASSERT_TRUE(server_
                    .Exec("CREATE TABLE " + schema_ +
                          ".channel_acc_merge (userid INT UNSIGNED, appid INT UNSIGNED, "
                          "channelid INT UNSIGNED, created_at VARCHAR(10), userfrom INT, "
                          "username VARCHAR(64), channel_acc_username VARCHAR(64), "
                          "PRIMARY KEY (userid, channelid)) DEFAULT CHARSET=utf8mb4")
                    .has_value());
    db_ = SqlDB::Open(Opt());
    runtime::Io().Start();
  }
  SqlOptions Opt() const {
    SqlOptions o;
    o.host = server_.host();
    o.port = server_.port();
    o.user = server_.user();
    o.schema = schema_;
    o.maxIdle = 1;
    return o;
  }
  std::size_t Rows() const {
    auto r = server_.Query("SELECT COUNT(*) FROM " + schema_ + ".channel_acc_merge");
    // A failed query counts as 0 rows, so a polling caller simply tries again.
    return r && !r->empty() ? std::stoul(r->front().front().value_or("0")) : 0;
  }
  // Whether the writer's statement is waiting for the locked table.
  bool WriterWaitsForTheTable() const {
    return Eventually([&] {
      // This query is in the process list too, but its own text begins with SELECT and so does not
      // match the pattern.
      auto r = server_.Query(
          "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
          "'replace into channel_acc_merge%'");
      return r && r->front().front() == "1";
    });
  }
  // Values derive from the user id, so rows can be told apart: Rec(2) has the names "wx2" and
  // "acc-2", with app 7, channel 3 and userfrom 35.
  static AccRecord Rec(std::uint32_t user) {
    return AccRecord{user, 7, 3, 35, "wx" + std::to_string(user), "acc-" + std::to_string(user)};
  }
  static std::map<std::uint32_t, configs::ChannelAccMergeSetting> Channels() {
    return {{3, {12, "chan_user"}}};
  }

  testsupport::MariaDbServer& server_ = testsupport::SharedMariaDb();
  std::string schema_;
  std::shared_ptr<SqlDB> db_;
};

TEST_F(AccMergeTest, WithoutMysqlOnlySettingsAnswer) {
  logging::Capture cap;
  auto m = std::make_shared<AccMerge>(nullptr, Channels(), runtime::Io().executor());
  m->Start();
  // 200 records are twice what the queue holds. Had they been queued with no writer running, the
  // overflow would have logged warnings, so the empty log shows that none was kept.
  for (std::uint32_t i = 0; i < 200; ++i) m->AddRecord(Rec(i));
  EXPECT_EQ(cap.Text(), "");
  ASSERT_NE(m->GetChannelSetting(3), nullptr);
  EXPECT_EQ(m->GetChannelSetting(3)->ReservedUserfrom, 12);
  EXPECT_EQ(m->GetChannelSetting(3)->ChannelAccUsernameFiled, "chan_user");
  EXPECT_EQ(m->GetChannelSetting(4), nullptr);
}

TEST_F(AccMergeTest, WritesRowsWithReplaceAndLocalDate) {
  auto m = std::make_shared<AccMerge>(db_, Channels(), runtime::Io().executor());
  m->Start();
  m->AddRecord(Rec(1));
  // Same user and channel as the first record, hence the same primary key: three records must end
  // as two rows, and since one writer keeps the order, the later name is the one that stays.
  auto again = Rec(1);
  again.Username = "renamed";
  m->AddRecord(again);
  m->AddRecord(Rec(2));
  ASSERT_TRUE(Eventually([&] {
    auto r =
        server_.Query("SELECT username FROM " + schema_ + ".channel_acc_merge WHERE userid = 1");
    return Rows() == 2 && r && !r->empty() && r->front().front() == "renamed";
  }));
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  auto row = server_.Query(
      "SELECT appid, channelid, created_at, userfrom, channel_acc_username "
      "FROM " +
      schema_ + ".channel_acc_merge WHERE userid = 2");
  ASSERT_TRUE(row.has_value());
  // The server returns each column as text, so the numbers are compared as strings.
  EXPECT_EQ(row->front(), (std::vector<std::optional<std::string>>{"7", "3", date, "35", "acc-2"}));
  m->Stop();
}

TEST_F(AccMergeTest, BlockedWriterDropsTheRecordBeyondTheQueue) {
  auto locker = SqlDB::Open(Opt());  // its one idle session keeps the lock
  // A table lock belongs to the session that took it, so the unlock further down must go through
  // this same handle.
  ASSERT_TRUE(locker->ExecBlocking("LOCK TABLES channel_acc_merge WRITE", {}).has_value());
  auto m = std::make_shared<AccMerge>(db_, Channels(), runtime::Io().executor());
  m->Start();
  m->AddRecord(Rec(0));
  // The writer holds record 0 and waits for the table.
  ASSERT_TRUE(WriterWaitsForTheTable());
  logging::Capture cap;
  // Record 0 is out of the queue by now, so 1 to 100 fill it and 101 is the single one dropped.
  // Without the wait above, record 0 could still hold a place and a second record would be lost.
  for (std::uint32_t i = 1; i <= AccMerge::kQueueSize + 1; ++i) m->AddRecord(Rec(i));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u) << cap.Text();
  EXPECT_NE(lines[0].find("acc_merge_not_catchup"), std::string::npos);
  // The record is JSON text inside a JSON log line, so its quotes appear there with a backslash.
  EXPECT_NE(lines[0].find("\"UserID\\\":101"), std::string::npos) << lines[0];
  ASSERT_TRUE(locker->ExecBlocking("UNLOCK TABLES", {}).has_value());
  // Record 0 from the writer's hand plus the 100 queued ones make 101 rows.
  ASSERT_TRUE(Eventually([&] { return Rows() == AccMerge::kQueueSize + 1; }));
  auto dropped =
      server_.Query("SELECT COUNT(*) FROM " + schema_ + ".channel_acc_merge WHERE userid = 101");
  EXPECT_EQ(dropped->front().front(), "0");
  m->Stop();
}

// At shutdown the queued rows are written before the writer stops, within the limit.
TEST_F(AccMergeTest, DrainWritesWhatIsQueuedWithinItsLimit) {
  // One drain scenario: wantLeft is the number Drain must return, wantRows the number of rows the
  // table must end up with.
  struct Case {
    const char* name;
    bool unlockFirst;  // the database answers again before the drain
    std::chrono::milliseconds limit;
    std::size_t wantLeft;
    std::size_t wantRows;
  };
  const Case cases[] = {
      {"database answers", true, std::chrono::seconds(60), 0, AccMerge::kQueueSize + 1},
      {"database stays blocked", false, std::chrono::milliseconds(200), AccMerge::kQueueSize + 1,
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Rows from the previous case would otherwise distort the count.
    ASSERT_TRUE(server_.Exec("DELETE FROM " + schema_ + ".channel_acc_merge").has_value());
    auto locker = SqlDB::Open(Opt());
    ASSERT_TRUE(locker->ExecBlocking("LOCK TABLES channel_acc_merge WRITE", {}).has_value());
    auto m = std::make_shared<AccMerge>(db_, Channels(), runtime::Io().executor());
    m->Start();
    m->AddRecord(Rec(0));
    ASSERT_TRUE(WriterWaitsForTheTable());
    for (std::uint32_t i = 1; i <= AccMerge::kQueueSize; ++i) m->AddRecord(Rec(i));
    if (tc.unlockFirst) {
      ASSERT_TRUE(locker->ExecBlocking("UNLOCK TABLES", {}).has_value());
    }
    logging::Capture cap;
    // In the blocked case the 200 ms run out with one record in hand and 100 queued, so Drain
    // reports 101; in the other case it returns as soon as the counter reaches zero, well before
    // the 60 seconds.
    EXPECT_EQ(m->Drain(tc.limit), tc.wantLeft);
    if (tc.wantLeft == 0) {
      EXPECT_EQ(Rows(), tc.wantRows);
      EXPECT_EQ(cap.Text(), "");
    } else {
      EXPECT_NE(cap.Text().find("acc_merge closed with unwritten records"), std::string::npos);
      EXPECT_NE(cap.Text().find("\"count\":101"), std::string::npos) << cap.Text();
      // Only the row in hand is still written once the table is free again.
      ASSERT_TRUE(locker->ExecBlocking("UNLOCK TABLES", {}).has_value());
      EXPECT_TRUE(Eventually([&] { return Rows() == tc.wantRows; }));
    }
    locker->Close();
  }
  // Without MySQL there is nothing to wait for.
  auto none = std::make_shared<AccMerge>(nullptr, Channels(), runtime::Io().executor());
  // Start returns early without a database, so the writer counts as not started and Drain gives 0
  // at once despite its limit of 60 seconds.
  none->Start();
  none->AddRecord(Rec(1));
  EXPECT_EQ(none->Drain(std::chrono::seconds(60)), 0u);
}

TEST_F(AccMergeTest, DatabaseErrorIsLoggedAndTheWriterGoesOn) {
  // Renaming the table away makes the next statement fail with MySQL error 1146, "table doesn't
  // exist", while the connection itself stays usable.
  ASSERT_TRUE(
      server_.Exec("RENAME TABLE " + schema_ + ".channel_acc_merge TO " + schema_ + ".moved")
          .has_value());
  logging::Capture cap;
  auto m = std::make_shared<AccMerge>(db_, Channels(), runtime::Io().executor());
  m->Start();
  m->AddRecord(Rec(1));
  ASSERT_TRUE(
      Eventually([&] { return cap.Text().find("acc_merge_save_failed") != std::string::npos; }));
  EXPECT_NE(cap.Text().find("Error 1146 (42S02)"), std::string::npos) << cap.Text();
  ASSERT_TRUE(
      server_.Exec("RENAME TABLE " + schema_ + ".moved TO " + schema_ + ".channel_acc_merge")
          .has_value());
  m->AddRecord(Rec(2));
  // One row, not two: record 1 was given up when its statement failed, and only record 2 arrives
  // after the table is back.
  EXPECT_TRUE(Eventually([&] { return Rows() == 1; }));
  m->Stop();
}

}  // namespace
}  // namespace env
