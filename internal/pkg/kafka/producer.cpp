/*
 * Wraps a librdkafka producer so that coroutines can queue records and learn the outcome through
 * two callbacks. NewAsyncHashProducer configures the client, waits for a broker to answer and then
 * starts one thread that polls; this polling is what makes librdkafka call OnDelivery, which
 * copies the record and picks the callback. SendMessage retries TryEnqueue on a timer while the
 * local queue is full. Close takes the client handle away under the mutex, so later sends see a
 * closed producer, and gives the queue a bounded time to drain before the client is destroyed.
 */
#include "internal/pkg/kafka/producer.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/pkg/log/log.h"

namespace kafka {

namespace asio = boost::asio;
using runtime::Fail;

namespace {

constexpr std::string_view kNewFailed = "new async producer failed: ";

// Touches no producer state, since librdkafka may call it from its own threads.
void LogFromClient(const rd_kafka_t*, int level, const char* facility, const char* text) {
  // syslog levels: 0-3 errors, 4 warnings, above that chatter.
  logging::Level l = level <= 3   ? logging::Level::Error
                     : level == 4 ? logging::Level::Warn
                                  : logging::Level::Debug;
  logging::Log(l, "kafka client", {{"facility", facility}, {"message", text}});
}

// err is written only on failure, so a chain of calls joined by && stops at the first bad setting
// and keeps its reason.
bool Set(rd_kafka_conf_t* conf, const char* name, const std::string& value, std::string& err) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) == RD_KAFKA_CONF_OK) {
    return true;
  }
  err = errstr;
  return false;
}

}  // namespace

std::string ProducerError::Error() const {
  return fmt::format("kafka: Failed to produce message to topic {}: {}", msg.topic, err);
}

runtime::Result<std::shared_ptr<AsyncProducer>> AsyncProducer::NewAsyncHashProducer(
    const std::vector<std::string>& brokers, std::chrono::milliseconds timeout,
    SuccessCallback onSuccess, ErrorCallback onError, ProducerOptions options) {
  if (brokers.empty()) {
    return Fail(std::string(kNewFailed) +
                "kafka: invalid configuration (You must provide at least one broker address)");
  }
  std::string list;
  for (const auto& b : brokers) list += (list.empty() ? "" : ",") + b;
  // A zero or negative time-out becomes 10 seconds, and timeout() then returns this replaced
  // value.
  if (timeout.count() <= 0) timeout = std::chrono::seconds(10);

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<AsyncProducer> p(new AsyncProducer());
  p->onSuccess_ = std::move(onSuccess);
  p->onError_ = std::move(onError);
  p->timeout_ = timeout;
  p->flushTimeout_ = options.flushTimeout;

  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::string err;
  bool ok = Set(conf, "bootstrap.servers", list, err) && Set(conf, "acks", "all", err) &&
            Set(conf, "request.timeout.ms", std::to_string(timeout.count()), err) &&
            Set(conf, "partitioner", "fnv1a_random", err);
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return Fail(std::string(kNewFailed) + err);
  }
  // OnDelivery gets this raw pointer back with each report. It does not keep the object alive, so
  // the object must outlive the polling.
  rd_kafka_conf_set_opaque(conf, p.get());
  rd_kafka_conf_set_dr_msg_cb(conf, &AsyncProducer::OnDelivery);
  rd_kafka_conf_set_log_cb(conf, &LogFromClient);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    // rd_kafka_new takes over conf when it succeeds, so conf is destroyed here only because the
    // call failed.
    rd_kafka_conf_destroy(conf);
    return Fail(std::string(kNewFailed) + errstr);
  }
  // Fail now, not on the first record, when no broker answers.
  const rd_kafka_metadata_t* md = nullptr;
  // This blocks the calling thread for up to metadataTimeout. The 0 and the null topic limit the
  // request to topics the client already knows, which is enough to see whether a broker answers.
  rd_kafka_resp_err_t merr =
      rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(options.metadataTimeout.count()));
  if (merr != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_destroy(rk);
    return Fail(std::string(kNewFailed) + rd_kafka_err2str(merr));
  }
  rd_kafka_metadata_destroy(md);
  // Set only after every check has passed. On the earlier error returns it is still null, so the
  // destructor's Close does nothing and the client is not destroyed twice.
  p->producer_ = rk;
  // The thread holds a raw pointer because a shared_ptr would keep the producer alive and its
  // destructor would never run. It gets rk as an argument because Close clears producer_ while
  // polling must go on.
  p->reports_ = std::thread([raw = p.get(), rk] { raw->ReportLoop(rk); });
  return p;
}

AsyncProducer::~AsyncProducer() { Close(); }

// Each poll waits at most 100 ms for an event, which bounds how long an idle thread takes to
// notice chClose_.
void AsyncProducer::ReportLoop(rd_kafka_t* rk) {
  while (!chClose_.load()) rd_kafka_poll(rk, 100);
}

void AsyncProducer::Close() {
  rd_kafka_t* rk = nullptr;
  {
    std::lock_guard lock(mu_);
    // The exchange lets just one caller go on; a second Close finds null and returns. Waiting for
    // the mutex also means no rd_kafka_producev call is still running on rk.
    rk = std::exchange(producer_, nullptr);
  }
  if (rk == nullptr) return;
  // The report thread keeps serving reports while the queue drains.
  auto deadline = std::chrono::steady_clock::now() + flushTimeout_;
  // The length also counts records whose report has not been served yet, so chClose_ may be set
  // only after this loop.
  while (rd_kafka_outq_len(rk) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (int left = rd_kafka_outq_len(rk); left > 0) {
    logging::Error("kafka producer closed with undelivered records", {{"count", left}});
  }
  chClose_ = true;
  if (reports_.joinable()) {
    if (reports_.get_id() == std::this_thread::get_id()) {
      reports_.detach();
    } else {
      // The join ensures that no poll is using rk when it is destroyed below.
      reports_.join();
    }
  }
  rd_kafka_destroy(rk);
}

// Queued also covers a record that librdkafka refused at once: its outcome has gone to onError_,
// so the caller must not retry it.
AsyncProducer::Enqueue AsyncProducer::TryEnqueue(const std::string& topic,
                                                 const std::string& message,
                                                 const std::string* key) {
  rd_kafka_resp_err_t err;
  {
    std::lock_guard lock(mu_);
    if (producer_ == nullptr) return Enqueue::Closed;
    // The copy flag makes librdkafka take its own copy of the payload, so the caller's strings may
    // go as soon as this returns. The mutex stays held so that Close cannot destroy the client
    // during the call.
    err = rd_kafka_producev(
        producer_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(message.data()), message.size()),
        RD_KAFKA_V_KEY(key ? key->data() : nullptr, key ? key->size() : 0), RD_KAFKA_V_END);
  }
  if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) return Enqueue::Full;
  // mu_ is already released here, so a callback that sends again does not lock it twice.
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR && onError_) {
    onError_(ProducerError{ProducerMessage{topic, key ? *key : std::string(), message},
                           rd_kafka_err2str(err)});
  }
  return Enqueue::Queued;
}

// The coroutine holds only this, so the caller must keep the producer alive until it finishes.
asio::awaitable<runtime::Status> AsyncProducer::SendMessage(std::string topic, std::string message,
                                                            std::vector<std::string> keys) {
  // keys is a by-value parameter kept in the coroutine frame, so this pointer stays valid across
  // the waits below.
  const std::string* key = keys.empty() ? nullptr : &keys.front();
  // There is no limit on the retries. A Close during the wait ends the loop, because the next
  // attempt returns Closed.
  for (;;) {
    Enqueue e = TryEnqueue(topic, message, key);
    if (e == Enqueue::Queued) co_return runtime::Ok();
    if (e == Enqueue::Closed) co_return Fail("please new producer first");
    // The local queue is full: wait for the report thread to make room.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Runs inside rd_kafka_poll. The message belongs to librdkafka and is valid only during this call,
// so its fields are copied.
void AsyncProducer::OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* self = static_cast<AsyncProducer*>(opaque);
  ProducerMessage msg;
  msg.topic = m->rkt ? rd_kafka_topic_name(m->rkt) : "";
  if (m->key) msg.key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload) msg.value.assign(static_cast<const char*>(m->payload), m->len);
  msg.partition = m->partition;
  msg.offset = m->offset;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (self->onError_) self->onError_(ProducerError{std::move(msg), rd_kafka_err2str(m->err)});
  } else if (self->onSuccess_) {
    self->onSuccess_(msg);
  }
}

// p is a reference, so the caller's shared_ptr must stay alive until the awaitable has finished.
asio::awaitable<runtime::Status> SendMessage(const std::shared_ptr<AsyncProducer>& p,
                                             std::string topic, std::string message,
                                             std::vector<std::string> keys) {
  if (!p) co_return runtime::Ok();
  co_return co_await p->SendMessage(std::move(topic), std::move(message), std::move(keys));
}

void LogDelivered(const ProducerMessage& msg) {
  logging::SDebugf("produce kafka msg: {}", msg.value);
}

// This can run on a sender's thread as well as the report thread, since TryEnqueue calls the error
// callback directly.
void LogFailed(const ProducerError& err) {
  logging::SErrorf("produce kafka msg error: {}", err.Error());
}

}  // namespace kafka
