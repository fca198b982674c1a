/*
 * Runs the producer against librdkafka's mock cluster and reads the records back, so the tests
 * check what reached the broker and not just what was queued. Await carries each coroutine to the
 * shared Io executor and blocks the test until it ends. Delivery outcomes arrive later on the
 * producer's report thread, so tests that need them wait on a promise. The creation test needs no
 * cluster, because it checks the failures.
 */
#include "internal/pkg/kafka/producer.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>

#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/kafka_mock.h"

namespace kafka {
namespace {

namespace asio = boost::asio;

constexpr int16_t kProduceApiKey = 0;
// More than one partition, otherwise the check that equal keys share a partition would prove
// nothing.
constexpr int kPartitions = 3;

// Blocks the calling thread, so call it from the test thread and not from a coroutine on the Io
// executor, which might then wait for the thread it occupies.
template <class T>
T Await(asio::awaitable<T> task) {
  runtime::Io().Start();
  return asio::co_spawn(runtime::Io().executor(), std::move(task), asio::use_future).get();
}

using testsupport::KafkaMock;

// A real consumer reading every partition from the start until `want` records arrived.
std::vector<testsupport::KafkaRecord> ReadBack(const std::string& bootstraps, const char* topic,
                                               size_t want) {
  return testsupport::ReadTopic(bootstraps, topic, kPartitions, 300,
                                [want](const auto& got) { return got.size() >= want; });
}

TEST(KafkaProducer, DeliversRecordsAndReportsThem) {
  KafkaMock cluster("events", kPartitions);
  logging::Capture cap;
  // LogDelivered writes at debug level, and its line is looked for at the end.
  ASSERT_TRUE(logging::SetLevel("debug").has_value());
  // Declared before p on purpose: locals are destroyed in reverse order, so the callbacks can
  // still use the promise and the counter while p's destructor closes the producer.
  std::promise<void> allDelivered;
  std::atomic<int> delivered{0};
  auto p = AsyncProducer::NewAsyncHashProducer(
      {cluster.bootstraps()}, std::chrono::seconds(10),
      [&](const ProducerMessage& m) {
        LogDelivered(m);
        // The counter reaches 4 once, for the fourth and last record. A second set_value on the
        // same promise would throw.
        if (++delivered == 4) allDelivered.set_value();
      },
      LogFailed);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ((*p)->timeout(), std::chrono::seconds(10));
  EXPECT_TRUE(Await((*p)->SendMessage("events", "{\"event\":32}")).has_value());
  EXPECT_TRUE(Await((*p)->SendMessage("events", "a1", {"user-a"})).has_value());
  // Only the first key is used, so "b1" must come back with "user-b".
  EXPECT_TRUE(Await((*p)->SendMessage("events", "b1", {"user-b", "ignored"})).has_value());
  EXPECT_TRUE(Await((*p)->SendMessage("events", "a2", {"user-a"})).has_value());
  // A true result from SendMessage means only that the record was queued. The time limit turns a
  // lost report into a failure instead of a hang.
  ASSERT_EQ(allDelivered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);

  auto got = ReadBack(cluster.bootstraps(), "events", 4);
  ASSERT_EQ(got.size(), 4u);
  std::map<std::string, testsupport::KafkaRecord> byValue;
  // Records from different partitions come back in no fixed order, so they are looked up by value.
  for (auto& c : got) byValue[c.value] = c;
  ASSERT_EQ(byValue.count("{\"event\":32}"), 1u);
  EXPECT_EQ(byValue["{\"event\":32}"].key, "");
  EXPECT_EQ(byValue["a1"].key, "user-a");
  EXPECT_EQ(byValue["b1"].key, "user-b");
  EXPECT_EQ(byValue["a1"].partition, byValue["a2"].partition);  // one key, one partition
  logging::SetLevel("info");
  EXPECT_NE(cap.Text().find("produce kafka msg: {\"event\":32}"), std::string::npos) << cap.Text();
}

TEST(KafkaProducer, CloseDeliversWhatIsQueued) {
  KafkaMock cluster("events", kPartitions);
  // Both callbacks are empty here; the producer tests each one before calling it.
  auto p = AsyncProducer::NewAsyncHashProducer({cluster.bootstraps()}, std::chrono::seconds(10),
                                               nullptr, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Nothing waits for delivery in this loop, so records may still be queued when Close starts and
  // its drain has to deliver them.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Await((*p)->SendMessage("events", "r" + std::to_string(i))).has_value());
  }
  (*p)->Close();
  EXPECT_EQ(ReadBack(cluster.bootstraps(), "events", 20).size(), 20u);
  auto after = Await((*p)->SendMessage("events", "late"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "please new producer first");
  // An absent producer counts as success, unlike the closed one above.
  EXPECT_TRUE(Await(SendMessage(nullptr, "events", "nowhere")).has_value());
}

TEST(KafkaProducer, RefusedRecordReachesTheErrorCallback) {
  KafkaMock cluster("events", kPartitions);
  // The error is tied to produce requests, so the metadata request during creation still succeeds
  // and the failure hits the record.
  rd_kafka_mock_push_request_errors(cluster.get(), kProduceApiKey, 1,
                                    RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  logging::Capture cap;
  std::promise<std::string> failed;
  auto p = AsyncProducer::NewAsyncHashProducer({cluster.bootstraps()}, std::chrono::seconds(10),
                                               nullptr, [&](const ProducerError& e) {
                                                 // Logged before the promise is set, so the line is
                                                 // already captured when the waiting test wakes up.
                                                 LogFailed(e);
                                                 failed.set_value(e.msg.value);
                                               });
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(Await((*p)->SendMessage("events", "too big")).has_value());
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), "too big");
  EXPECT_NE(cap.Text().find("produce kafka msg error: kafka: Failed to produce message to topic "
                            "events: Broker: Message size too large"),
            std::string::npos)
      << cap.Text();
}

TEST(KafkaProducer, CreationNeedsAnsweringBrokers) {
  struct Case {
    std::vector<std::string> brokers;
    std::string want;
  };
  // The empty list fails before a client is created, so its whole text is known. For the
  // unreachable address the cause comes from librdkafka, and just the prefix is given.
  const Case cases[] = {
      {{},
       "new async producer failed: kafka: invalid configuration (You must provide at least "
       "one broker address)"},
      {{"127.0.0.1:1"}, "new async producer failed: "},
  };
  for (const auto& tc : cases) {
    // The short metadata time-out replaces the default of 10 seconds, which the unreachable
    // address would otherwise use up.
    auto p =
        AsyncProducer::NewAsyncHashProducer(tc.brokers, std::chrono::seconds(10), nullptr, nullptr,
                                            {.metadataTimeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message().starts_with(tc.want)) << p.error().message();
  }
}

}  // namespace
}  // namespace kafka
