// Asynchronous Kafka producer (librdkafka) whose delivery reports go to two
// callbacks on one report thread of its own.
//
// Records are acknowledged by all in-sync replicas and placed by the 32-bit
// FNV-1a hash of their key (records without a key go to a random partition).
// Sending never waits for delivery; it waits (without blocking a loop thread)
// only while the local queue is full.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/runtime/error.h"

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace kafka {

struct ProducerMessage {
  std::string topic;
  std::string key;
  std::string value;
  std::int32_t partition = -1;
  std::int64_t offset = -1;
};

struct ProducerError {
  ProducerMessage msg;
  std::string err;
  // "kafka: Failed to produce message to topic <topic>: <err>"
  std::string Error() const;
};

using SuccessCallback = std::function<void(const ProducerMessage&)>;
using ErrorCallback = std::function<void(const ProducerError&)>;

// Settings beyond the constructor's; the defaults are the production ones.
struct ProducerOptions {
  // Creation fails unless a broker answers a metadata request within this time.
  std::chrono::milliseconds metadataTimeout{10000};
  // Close waits this long for queued records to be delivered.
  std::chrono::milliseconds flushTimeout{5000};
};

class AsyncProducer {
 public:
  // `timeout` is the broker acknowledgement time-out. Errors read
  // "new async producer failed: <cause>".
  static runtime::Result<std::shared_ptr<AsyncProducer>> NewAsyncHashProducer(
      const std::vector<std::string>& brokers, std::chrono::milliseconds timeout,
      SuccessCallback onSuccess, ErrorCallback onError, ProducerOptions options = {});

  ~AsyncProducer();  // Close()
  AsyncProducer(const AsyncProducer&) = delete;
  AsyncProducer& operator=(const AsyncProducer&) = delete;

  // Queues one record (key = keys[0] when given). The outcome arrives at the
  // callbacks; a record refused at once (for example an empty topic) goes to the
  // error callback on the caller's thread. After Close: "please new producer first".
  boost::asio::awaitable<runtime::Status> SendMessage(std::string topic, std::string message,
                                                      std::vector<std::string> keys = {});

  // Waits up to the flush time-out for queued records, then stops the report
  // thread and releases the client. Idempotent.
  void Close();

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  AsyncProducer() = default;
  static void OnDelivery(rd_kafka_s* rk, const rd_kafka_message_s* msg, void* opaque);
  void ReportLoop(rd_kafka_s* rk);
  enum class Enqueue { Queued, Full, Closed };
  Enqueue TryEnqueue(const std::string& topic, const std::string& message, const std::string* key);

  std::mutex mu_;  // guards producer_ against Close
  rd_kafka_s* producer_ = nullptr;
  SuccessCallback onSuccess_;
  ErrorCallback onError_;
  std::chrono::milliseconds timeout_{0};
  std::chrono::milliseconds flushTimeout_{5000};
  std::atomic<bool> chClose_{false};  // ends the report thread
  std::thread reports_;
};

// SendMessage on a producer that may be absent: none does nothing, without error.
boost::asio::awaitable<runtime::Status> SendMessage(const std::shared_ptr<AsyncProducer>& p,
                                                    std::string topic, std::string message,
                                                    std::vector<std::string> keys = {});

// The callbacks start-up installs: debug "produce kafka msg: <value>" and error
// "produce kafka msg error: <ProducerError::Error()>".
void LogDelivered(const ProducerMessage& msg);
void LogFailed(const ProducerError& err);

}  // namespace kafka
