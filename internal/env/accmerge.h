// Account-merge writer: records which platform user logged in with which channel
// account, for the channels of `channel_acc_merge.channels`, into the MySQL table
// `channel_acc_merge`. Logins only queue a record (room for 100, never waiting);
// one writer task of its own executes the statements in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "configs/configs.h"
#include "internal/env/sqldb.h"

namespace env {

struct AccRecord {
  std::uint32_t UserID = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t Userfrom = 0;
  std::string Username;
  std::string ChannelAccUsername;
};

class AccMerge : public std::enable_shared_from_this<AccMerge> {
 public:
  static constexpr std::size_t kQueueSize = 100;

  // `db` may be null: then records are not kept and only the settings answer.
  AccMerge(std::shared_ptr<SqlDB> db,
           std::map<std::uint32_t, configs::ChannelAccMergeSetting> channels,
           boost::asio::any_io_executor ex);
  ~AccMerge();

  // The setting of a channel id; null when it has none.
  const configs::ChannelAccMergeSetting* GetChannelSetting(std::uint32_t channelID) const;
  // Queues one record without waiting; a full queue drops it with the warning
  // "acc_merge_not_catchup". Without MySQL it does nothing.
  void AddRecord(AccRecord r);
  // Starts the writer task (once; nothing without MySQL).
  void Start();
  // Ends the writer after the record in hand; records still queued are not written.
  void Stop();
  // Waits (blocking the calling thread, never a loop thread) until every record queued so far
  // is written or `limit` has passed, then stops the writer. Gives the records left unwritten,
  // logged as "acc_merge closed with unwritten records".
  std::size_t Drain(std::chrono::milliseconds limit);

  struct Queue;  // the record queue, defined in accmerge.cpp

 private:
  std::shared_ptr<SqlDB> db_;
  std::map<std::uint32_t, configs::ChannelAccMergeSetting> channels_;
  std::shared_ptr<Queue> queue_;
  bool started_ = false;
};

// The process's writer on the shared MySQL handle, started when MySQL is configured.
void StartAccMerge(const std::map<std::uint32_t, configs::ChannelAccMergeSetting>& channels);
// Null until StartAccMerge ran.
const std::shared_ptr<AccMerge>& DefaultAccMerge();
// Drain of the process's writer at shutdown; nothing when it was never started.
void DrainAccMerge(std::chrono::milliseconds limit);

}  // namespace env
