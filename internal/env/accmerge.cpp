/*
 * Moves account records from their callers to one background coroutine that writes them to MySQL.
 * AddRecord puts a record into a bounded channel; Writer, spawned by Start, repeats TakeOne, which
 * receives a record and executes the statement through WriteOne. Both sides share a Queue object
 * with the channel and the pending counter that Drain polls. Stop closes the channel, which ends
 * the loop for good, since Start does not run twice on one object.
 */
#include "internal/env/accmerge.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <ctime>
#include <thread>

#include "internal/env/env.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"

namespace env {

namespace asio = boost::asio;

namespace {

// The placeholders are bound by position, so the column order here must match the argument order
// in WriteOne. With REPLACE, a row with the same unique key is overwritten instead of failing as a
// duplicate.
constexpr const char* kReplace =
    "replace into channel_acc_merge \n\t\t\t\t(userid, appid, channelid, created_at, userfrom, "
    "username, channel_acc_username) values\n\t\t\t\t(?,?,?,?,?,?,?)";

std::string LocalDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 124, 0 and 5 give "2024-01-05".
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string RecordText(const AccRecord& r) {
  std::string s = fmt::format(
      "{{\"UserID\":{},\"AppID\":{},\"ChannelID\":{},\"Userfrom\":{},\"Username\":", r.UserID,
      r.AppID, r.ChannelID, r.Userfrom);
  // The two names are free text, so they go through the JSON escaper; the numbers can be formatted
  // directly.
  logging::AppendJsonString(s, r.Username);
  s += ",\"ChannelAccUsername\":";
  logging::AppendJsonString(s, r.ChannelAccUsername);
  return s + "}";
}

std::shared_ptr<AccMerge>& Default() {
  // Allocated once and not deleted, so no static destructor takes the writer down during process
  // exit.
  static auto* p = new std::shared_ptr<AccMerge>();
  return *p;
}

}  // namespace

// Owned jointly by AccMerge and the writer coroutine, so a write still in progress can finish
// after the AccMerge object is gone.
struct AccMerge::Queue {
  explicit Queue(asio::any_io_executor ex) : ex(ex), records(ex, kQueueSize) {}
  asio::any_io_executor ex;
  asio::experimental::concurrent_channel<void(boost::system::error_code, AccRecord)> records;
  // Records queued and not yet written (or given up on).
  std::atomic<std::size_t> pending{0};
};

namespace {

asio::awaitable<void> WriteOne(SqlDB& db, AccRecord r) {
  std::vector<SqlValue> args{std::uint64_t{r.UserID},    std::uint64_t{r.AppID},
                             std::uint64_t{r.ChannelID}, LocalDate(),
                             std::uint64_t{r.Userfrom},  r.Username,
                             r.ChannelAccUsername};
  auto st = co_await db.Exec(kReplace, std::move(args));
  // A failed statement is logged and its record given up; there is no retry, and the writer goes
  // on to the next one.
  if (!st) {
    std::vector<logging::Field> fields{{"error", st.error().message()}};
    logging::Log(logging::Level::Warn, "acc_merge_save_failed", fields);
  }
}

// One record taken and written; false once the queue is closed.
asio::awaitable<bool> TakeOne(std::shared_ptr<SqlDB> db, std::shared_ptr<AccMerge::Queue> q);

}  // namespace

AccMerge::AccMerge(std::shared_ptr<SqlDB> db,
                   std::map<std::uint32_t, configs::ChannelAccMergeSetting> channels,
                   asio::any_io_executor ex)
    : db_(std::move(db)), channels_(std::move(channels)), queue_(std::make_shared<Queue>(ex)) {}

AccMerge::~AccMerge() { Stop(); }

// The pointer refers into channels_, so it must not be kept longer than this object.
const configs::ChannelAccMergeSetting* AccMerge::GetChannelSetting(std::uint32_t channelID) const {
  auto it = channels_.find(channelID);
  return it == channels_.end() ? nullptr : &it->second;
}

void AccMerge::AddRecord(AccRecord r) {
  if (!db_) return;
  // Built up front because the send below moves the record away, and the warning still needs its
  // text.
  std::string text = RecordText(r);
  // Counted before the hand-over, so the writer never takes a record not yet counted.
  ++queue_->pending;
  if (!queue_->records.try_send(boost::system::error_code{}, std::move(r))) {
    --queue_->pending;
    std::vector<logging::Field> fields{{"record", text}};
    logging::Log(logging::Level::Warn, "acc_merge_not_catchup", fields);
  }
}

namespace {

asio::awaitable<bool> TakeOne(std::shared_ptr<SqlDB> db, std::shared_ptr<AccMerge::Queue> q) {
  auto [ec, r] = co_await q->records.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  co_await WriteOne(*db, std::move(r));
  // Lowered after the write, so the record in hand still counts and zero means that nothing is
  // queued or being written.
  --q->pending;
  co_return true;
}

asio::awaitable<void> Writer(std::shared_ptr<SqlDB> db, std::shared_ptr<AccMerge::Queue> q) {
  for (;;) {
    bool more = co_await TakeOne(db, q);
    if (!more) break;
  }
}

}  // namespace

void AccMerge::Start() {
  if (!db_ || started_) return;
  started_ = true;
  runtime::Spawn(queue_->ex, Writer(db_, queue_), "account-merge writer");
}

void AccMerge::Stop() { queue_->records.close(); }

std::size_t AccMerge::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (started_ && queue_->pending.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  // Without a started writer nothing would ever lower the counter, so both the wait and this count
  // are skipped.
  const std::size_t left = started_ ? queue_->pending.load() : 0;
  if (left > 0) {
    std::vector<logging::Field> fields{{"count", static_cast<std::int64_t>(left)}};
    logging::Log(logging::Level::Error, "acc_merge closed with unwritten records", fields);
  }
  return left;
}

void StartAccMerge(const std::map<std::uint32_t, configs::ChannelAccMergeSetting>& channels) {
  auto m = std::make_shared<AccMerge>(GetSqlDB(), channels, runtime::Io().executor());
  // Started before it is published, so callers of DefaultAccMerge find a writer that is already
  // running.
  m->Start();
  Default() = std::move(m);
}

const std::shared_ptr<AccMerge>& DefaultAccMerge() { return Default(); }

void DrainAccMerge(std::chrono::milliseconds limit) {
  if (const auto& m = Default()) m->Drain(limit);
}

}  // namespace env
