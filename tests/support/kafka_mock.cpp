/*
 * Hosts a librdkafka mock cluster inside a producer handle and reads topics back through a
 * separate, real consumer. The bootstrap address is the only link between the two halves:
 * ReadTopic builds and destroys its own client on each call. The cluster lives exactly as long as
 * its KafkaMock.
 */
#include "tests/support/kafka_mock.h"

namespace testsupport {

namespace {
// The Kafka protocol numbers its request types; Produce is 0.
constexpr std::int16_t kProduceApiKey = 0;
}

KafkaMock::KafkaMock(const char* topic, int partitions) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  mc_ = rd_kafka_mock_cluster_new(rk_, 1);
  // With a single broker the replication factor cannot exceed 1.
  rd_kafka_mock_topic_create(mc_, topic, partitions, 1);
}

KafkaMock::~KafkaMock() {
  // The cluster runs on rk_, so it must go first.
  rd_kafka_mock_cluster_destroy(mc_);
  rd_kafka_destroy(rk_);
}

std::string KafkaMock::bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc_); }

void KafkaMock::RefuseProduce(std::size_t n) {
  std::vector<rd_kafka_resp_err_t> errors(n, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  rd_kafka_mock_push_request_errors_array(mc_, kProduceApiKey, errors.size(), errors.data());
}

std::vector<KafkaRecord> ReadTopic(const std::string& bootstraps, const char* topic,
                                   int partitions, int polls,
                                   const std::function<bool(const std::vector<KafkaRecord>&)>& done) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "readback", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_poll_set_consumer(rk);
  auto* parts = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    // Assigning explicit offsets bypasses group balancing and any offset the group has committed.
    rd_kafka_topic_partition_list_add(parts, topic, p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  std::vector<KafkaRecord> out;
  for (int i = 0; i < polls && !done(out); ++i) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    // A timed-out poll still counts: 20 polls wait about 2 s at most.
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Copied before the message is destroyed; a null key and an empty key both become "".
      out.push_back({m->key ? std::string(static_cast<char*>(m->key), m->key_len) : "",
                     std::string(static_cast<char*>(m->payload), m->len), m->partition});
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace testsupport
