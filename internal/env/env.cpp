/*
 * Keeps the process's shared clients in one Env and fills it during start-up. A step opens its
 * client, returns the error if that fails, and stores the client only on success, so a failed step
 * leaves the slot as it was. The accessors hand out references into the same Env without locking,
 * which holds only while the steps finish before other tasks begin to read.
 */
#include "internal/env/env.h"

#include "internal/env/internal.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"

namespace env {

namespace asio = boost::asio;
using runtime::Fail;

namespace detail {
// Created on first use, which the language makes safe between threads, and never deleted, so no
// destructor runs at exit.
Env& Instance() {
  static Env* e = new Env();  // lives until exit: tasks may still use it
  return *e;
}
}  // namespace detail

namespace {

using detail::Instance;

// Broker acknowledgement time-out of the user-event producer.
constexpr std::chrono::seconds kKafkaAckTimeout{10};

}  // namespace

// The reference is to the slot itself; copy the pointer to keep the client past a later
// SetForTest.
const std::shared_ptr<redis::Client>& GetBusinessRedisConn() {
  return Instance().businessRedisConn;
}
const std::shared_ptr<redis::Client>& GetWechatAppInfoRedisConn() {
  return Instance().wechatAppInfoRedisConn;
}
const std::shared_ptr<SqlDB>& GetSqlDB() { return Instance().sqlDB; }
const std::shared_ptr<kafka::AsyncProducer>& GetKafkaProducer() { return Instance().kafkaProducer; }
const std::shared_ptr<drovan::Client>& GetDrovanClient() { return Instance().drovanClient; }

// PoolTimeout's count is passed on unconverted, so it must be in seconds. Zero or less for size or
// time-out selects the client's own default.
redis::Options RedisOptions(const configs::EntityRedis& opt) {
  redis::Options o;
  o.addr = opt.Addr;
  o.password = opt.Pass;
  o.db = static_cast<int>(opt.DBName);
  o.poolSize = static_cast<int>(opt.PoolSize);
  o.poolTimeoutSeconds = static_cast<int>(opt.PoolTimeout.count());
  return o;
}

asio::awaitable<runtime::Status> InitWechatAppInfoRedis(const configs::EntityRedis& opt) {
  auto c = co_await redis::Client::Open(RedisOptions(opt), runtime::Io().executor());
  if (!c) co_return Fail("init wechat app info redis clien error: " + c.error().message());
  Instance().wechatAppInfoRedisConn = std::move(*c);
  logging::Debug("init wechat app info redis client");
  co_return runtime::Ok();
}

asio::awaitable<runtime::Status> InitBusinessRedis(const configs::EntityRedis& opt) {
  auto c = co_await redis::Client::Open(RedisOptions(opt), runtime::Io().executor());
  if (!c) co_return Fail("init business redis clien error: " + c.error().message());
  Instance().businessRedisConn = std::move(*c);
  logging::Debug("init business redis client");
  co_return runtime::Ok();
}

runtime::Status InitKafkaProducer(const configs::EntityKafka& opt) {
  auto p = kafka::AsyncProducer::NewAsyncHashProducer(opt.Brokers, kKafkaAckTimeout,
                                                      kafka::LogDelivered, kafka::LogFailed);
  // Passed on without a prefix; Init adds the name of the step.
  if (!p) return Fail(p.error());
  Instance().kafkaProducer = std::move(*p);
  logging::Debug("init kafka producer");
  return runtime::Ok();
}

// Does nothing when no producer was configured. The closed producer stays in its slot, so
// GetKafkaProducer still returns it.
void CloseKafkaProducer() {
  if (const auto& p = Instance().kafkaProducer) p->Close();
}

void SetDrovanClient(std::shared_ptr<drovan::Client> client) {
  Instance().drovanClient = std::move(client);
}

// Replaces the whole Env: a client left empty in e becomes null, not kept.
void SetForTest(Env e) { Instance() = std::move(e); }

}  // namespace env
