// librdkafka's in-process mock cluster, reached over loopback like real brokers, and a
// real consumer to read back what reached it.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class KafkaMock {
 public:
  explicit KafkaMock(const char* topic, int partitions = 1);
  ~KafkaMock();
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  std::string bootstraps() const;
  rd_kafka_mock_cluster_t* get() { return mc_; }
  // The next `n` produce requests are refused with a retriable error: a producer tries
  // again after its back-off.
  void RefuseProduce(std::size_t n);

 private:
  rd_kafka_t* rk_;
  rd_kafka_mock_cluster_t* mc_;
};

struct KafkaRecord {
  std::string key, value;
  std::int32_t partition;
};

// Every partition of `topic` read from the start, polled 100 ms at a time up to `polls`
// times, until `done` says the records so far are enough.
std::vector<KafkaRecord> ReadTopic(const std::string& bootstraps, const char* topic,
                                   int partitions, int polls,
                                   const std::function<bool(const std::vector<KafkaRecord>&)>& done);

}  // namespace testsupport
