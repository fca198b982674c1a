// The clients the whole server shares: business Redis, application Redis, MySQL,
// Kafka producer and the RPC client. Each is opened once by its start-up step
// below (in the order of the start-up sequence) and never changed afterwards, so
// the accessors take no lock. GetSqlDB and GetKafkaProducer are empty when the
// configuration has no such section.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "configs/configs.h"
#include "internal/env/redis/client.h"
#include "internal/pkg/kafka/producer.h"
#include "internal/pkg/runtime/error.h"

namespace drovan {
class Client;
}

namespace env {

class SqlDB;

struct Env {
  std::shared_ptr<redis::Client> businessRedisConn;
  std::shared_ptr<redis::Client> wechatAppInfoRedisConn;
  std::shared_ptr<SqlDB> sqlDB;
  std::shared_ptr<kafka::AsyncProducer> kafkaProducer;
  std::shared_ptr<drovan::Client> drovanClient;
};

const std::shared_ptr<redis::Client>& GetBusinessRedisConn();
const std::shared_ptr<redis::Client>& GetWechatAppInfoRedisConn();
const std::shared_ptr<SqlDB>& GetSqlDB();
const std::shared_ptr<kafka::AsyncProducer>& GetKafkaProducer();
const std::shared_ptr<drovan::Client>& GetDrovanClient();

// ---- Start-up steps: each opens one client and keeps it. They run on the
// start-up task, before any other task uses the accessors.

// Redis client set-up from a section: PING must answer. Errors read
// "init wechat app info redis clien error: <cause>" / "init business redis clien error: <cause>".
boost::asio::awaitable<runtime::Status> InitWechatAppInfoRedis(const configs::EntityRedis& opt);
boost::asio::awaitable<runtime::Status> InitBusinessRedis(const configs::EntityRedis& opt);
// The Kafka producer for `brokers` with the logging delivery callbacks; the error
// is the producer's ("new async producer failed: ...").
runtime::Status InitKafkaProducer(const configs::EntityKafka& opt);
void SetDrovanClient(std::shared_ptr<drovan::Client> client);

// Shutdown: delivers what the Kafka producer still holds (at most 5 s) and closes it.
void CloseKafkaProducer();

// The Redis settings of a section.
redis::Options RedisOptions(const configs::EntityRedis& opt);

// Tests and tools: replaces the shared clients.
void SetForTest(Env e);

}  // namespace env
