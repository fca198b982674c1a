// A Kafka mock cluster that the user-event records of the login server under test go to
// while a RecordSink lives (topic "events"); the records are kept in arrival order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "internal/env/env.h"
#include "internal/pkg/kafka/producer.h"
#include "tests/support/kafka_mock.h"

namespace logintest {

// A Kafka mock cluster the user-event records go to while it lives.
class RecordSink {
 public:
  RecordSink() {
    auto producer = kafka::AsyncProducer::NewAsyncHashProducer(
        {cluster_.bootstraps()}, std::chrono::seconds(10),
        [this](const kafka::ProducerMessage& m) {
          std::lock_guard lock(mu_);
          values_.push_back(m.value);
        },
        nullptr);
    EXPECT_TRUE(producer);
    producer_ = *producer;
    env::Env e = Stores();
    e.kafkaProducer = producer_;
    env::SetForTest(e);
    saved_ = configs::Get();
    configs::EnvOpt o = saved_;
    o.KafkaOpt = configs::EntityKafka{"events", "", {}};
    EXPECT_TRUE(configs::Install(std::move(o)));
  }
  ~RecordSink() {
    (void)configs::Install(saved_);
    env::SetForTest(Stores());
    producer_->Close();
    producer_.reset();
  }
  std::vector<std::string> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  // The stores in use, without a Kafka producer.
  static env::Env Stores() {
    env::Env e;
    e.businessRedisConn = env::GetBusinessRedisConn();
    e.wechatAppInfoRedisConn = env::GetWechatAppInfoRedisConn();
    e.sqlDB = env::GetSqlDB();
    return e;
  }

  testsupport::KafkaMock cluster_{"events"};
  std::shared_ptr<kafka::AsyncProducer> producer_;
  configs::EnvOpt saved_;
  mutable std::mutex mu_;
  std::vector<std::string> values_;
};

}  // namespace logintest
