/*
 * Drives the breakers through whole request sequences on a hand-moved clock and compares the
 * reported state changes, so that time-outs and window edges are hit to the millisecond without
 * sleeping. The fixture loads two rules for one resource, and its helper turns a duration and an
 * error flag into one recorded request. Later tests cover rule validation, the set-up from
 * configuration, the exact log texts and, on the system clock, entries from several threads at
 * once.
 */
#include "internal/pkg/circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "configs/thirdparty.h"
#include "internal/pkg/circuitbreaker/rules.h"
#include "internal/pkg/log/log.h"

namespace circuitbreaker {
namespace {

using namespace std::chrono_literals;

// The start value is a multiple of 10000, so with the fixture's 10000 ms interval a test begins
// exactly on a bucket edge. Time stands still unless Advance is called.
class FakeClock final : public Clock {
 public:
  std::int64_t NowMillis() const override { return now_.load(); }
  void Advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_{1700000000000};
};

// Equality compares snapshot exactly. That works for 0.6 because 3.0 / 5.0 rounds to the same
// double as the literal.
struct Change {
  std::string resource;
  Strategy strategy;
  State prev;
  State to;
  double snapshot;
  friend bool operator==(const Change&, const Change&) = default;
};

// Appends without a lock, so it suits tests that make their requests from one thread. Changes to
// closed and half-open carry no ratio and are stored with 0.
class Recorder final : public StateChangeListener {
 public:
  void OnTransformToClosed(State prev, const Rule& r) override {
    changes.push_back({r.Resource, r.Strategy, prev, State::Closed, 0});
  }
  void OnTransformToHalfOpen(State prev, const Rule& r) override {
    changes.push_back({r.Resource, r.Strategy, prev, State::HalfOpen, 0});
  }
  void OnTransformToOpen(State prev, const Rule& r, double snapshot) override {
    changes.push_back({r.Resource, r.Strategy, prev, State::Open, snapshot});
  }
  std::vector<Change> changes;
};

// The numbers the sequences below rely on: a breaker opens above one half once four requests are
// in the window, which is split into ten buckets of 1000 ms, and refuses for 1000 ms. Slow means
// more than 100 ms.
configs::EntityCircuitBreaker Options() {
  configs::EntityCircuitBreaker o;
  o.RetryTimeout = 1000ms;
  o.MinRequestAccount = 4;
  o.StatInterval = 10000ms;
  o.MaxSlowRequestRatio = 0.5;
  o.MaxAllowRt = 100ms;
  o.MaxErrorRatio = 0.5;
  return o;
}

// The tests rely on the rule order BuildRules gives: index 0 of StatesOf is the slow-request
// breaker, index 1 the error breaker.
class BreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    breakers_.SetStateChangeListener(recorder_);
    ASSERT_TRUE(breakers_.LoadRules(BuildRules(Options(), {"corecb"})));
  }
  // One request taking `ms` milliseconds that fails when `error`.
  bool Request(std::int64_t ms = 0, bool error = false) {
    // The guard is destroyed on return, after the clock has moved, so the recorded response time
    // is exactly ms. A refused request returns early and moves no time.
    auto e = breakers_.Entry("corecb");
    if (!e) return false;
    clock_->Advance(ms);
    if (error) e->SetError();
    return true;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // Must stay below clock_: members are initialised in declaration order, and this one takes the
  // clock.
  Breakers breakers_{clock_};
};

TEST_F(BreakerTest, ResourceWithoutRulesAlwaysPasses) {
  for (int i = 0; i < 100; ++i) {
    auto e = breakers_.Entry("nobody");
    ASSERT_TRUE(e);
    e->SetError();
  }
  EXPECT_TRUE(breakers_.StatesOf("nobody").empty());
  EXPECT_TRUE(recorder_->changes.empty());
}

TEST_F(BreakerTest, ErrorRatioSequence) {
  ASSERT_TRUE(Request(0, false));
  ASSERT_TRUE(Request(0, false));
  ASSERT_TRUE(Request(0, true));
  ASSERT_TRUE(Request(0, true));  // 2 of 4: equal to the ratio, not above it
  EXPECT_TRUE(recorder_->changes.empty());
  ASSERT_TRUE(Request(0, true));  // 3 of 5 = 0.6 opens
  ASSERT_EQ(recorder_->changes.size(), 1u);
  EXPECT_EQ(recorder_->changes[0],
            (Change{"corecb", Strategy::ErrorRatio, State::Closed, State::Open, 0.6}));
  EXPECT_EQ(breakers_.StatesOf("corecb"), (std::vector<State>{State::Closed, State::Open}));

  auto refused = breakers_.Entry("corecb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rule.Strategy, Strategy::ErrorRatio);
  // The breaker opened at some time T, so its retry moment is T + 1000. At T + 999 the entry is
  // still refused; one more millisecond makes now equal to that moment, which is enough.
  clock_->Advance(999);
  EXPECT_FALSE(breakers_.Entry("corecb"));

  clock_->Advance(1);  // retry time-out over: one probe
  auto probe = breakers_.Entry("corecb");
  ASSERT_TRUE(probe);
  EXPECT_EQ(recorder_->changes.back(),
            (Change{"corecb", Strategy::ErrorRatio, State::Open, State::HalfOpen, 0}));
  EXPECT_FALSE(breakers_.Entry("corecb"));  // only one probe at a time
  probe->SetError();
  probe->Exit();
  EXPECT_EQ(recorder_->changes.back(),
            (Change{"corecb", Strategy::ErrorRatio, State::HalfOpen, State::Open, 1.0}));
  EXPECT_FALSE(breakers_.Entry("corecb"));

  // The failed probe started a new time-out from its own exit, so a full 1000 ms has to pass
  // again.
  clock_->Advance(1000);
  ASSERT_TRUE(Request(0, false));  // a good probe closes
  EXPECT_EQ(recorder_->changes.back(),
            (Change{"corecb", Strategy::ErrorRatio, State::HalfOpen, State::Closed, 0}));
  // Closed to open, open to half-open, half-open to open, open to half-open, half-open to closed.
  EXPECT_EQ(recorder_->changes.size(), 5u);

  // The window starts afresh after closing: three errors are below the minimum of four.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Request(0, true));
  // Had the window kept its counts, 4 bad of 7, the first new error would have made it 5 of 8 and
  // opened the breaker again.
  EXPECT_EQ(breakers_.StatesOf("corecb"), (std::vector<State>{State::Closed, State::Closed}));
}

// No request here sets an error, so the error breaker stays closed, yet the resource is refused as
// soon as the slow-request breaker opens. Exactly 100 ms is not slow, so the first four requests
// give 2 of 4, which is not above 0.5.
TEST_F(BreakerTest, SlowRequestRatioSequence) {
  ASSERT_TRUE(Request(100));  // not slower than max_allow_rt
  ASSERT_TRUE(Request(101));
  ASSERT_TRUE(Request(100));
  ASSERT_TRUE(Request(101));
  EXPECT_TRUE(recorder_->changes.empty());
  ASSERT_TRUE(Request(500));  // 3 of 5 slow
  ASSERT_EQ(recorder_->changes.size(), 1u);
  EXPECT_EQ(recorder_->changes[0],
            (Change{"corecb", Strategy::SlowRequestRatio, State::Closed, State::Open, 0.6}));
  EXPECT_FALSE(breakers_.Entry("corecb"));

  clock_->Advance(1000);
  ASSERT_TRUE(Request(150));  // slow probe reopens
  EXPECT_EQ(recorder_->changes.back(),
            (Change{"corecb", Strategy::SlowRequestRatio, State::HalfOpen, State::Open, 1.0}));
  clock_->Advance(1000);
  ASSERT_TRUE(Request(10));
  EXPECT_EQ(recorder_->changes.back(),
            (Change{"corecb", Strategy::SlowRequestRatio, State::HalfOpen, State::Closed, 0}));
}

TEST_F(BreakerTest, OnlyRequestsInsideTheWindowCount) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Request(0, true));
  // Ten buckets of 1000 ms further on is the same slot again, so the next request has to clear the
  // old counts before adding its own. If the three old errors stayed, that request would make 4 of
  // 4 and open the breaker.
  clock_->Advance(10000);  // those three fall out of the window
  ASSERT_TRUE(Request(0, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Request(0, false));
  EXPECT_TRUE(recorder_->changes.empty());  // 1 of 4
  ASSERT_TRUE(Request(0, true));
  ASSERT_TRUE(Request(0, true));  // 3 of 6
  EXPECT_TRUE(recorder_->changes.empty());
  // 4 of 7 is about 0.57, the first ratio above 0.5; the 3 of 6 before it only equals the limit.
  ASSERT_TRUE(Request(0, true));  // 4 of 7
  EXPECT_EQ(recorder_->changes.size(), 1u);
}

TEST_F(BreakerTest, RequestsStartedBeforeOpeningDoNotDecideTheProbe) {
  // Admitted while both breakers are closed, so this guard carries no probe bit.
  auto early = breakers_.Entry("corecb");
  ASSERT_TRUE(early);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Request(0, true));  // opens on the fourth
  EXPECT_EQ(breakers_.StatesOf("corecb")[1], State::Open);
  clock_->Advance(1000);
  auto probe = breakers_.Entry("corecb");
  ASSERT_TRUE(probe);
  // It took 1000 ms and so counts as slow, but 1 slow of 5 leaves the slow-request breaker closed.
  early->Exit();  // finishes during half-open; only counted
  EXPECT_EQ(breakers_.StatesOf("corecb")[1], State::HalfOpen);
  probe->Exit();
  EXPECT_EQ(breakers_.StatesOf("corecb")[1], State::Closed);
}

// With a minimum of 2 and a ratio of 0, recording the failed request twice would give 2 of 2 and
// open the breaker inside the block, so the empty change list shows that it was counted once.
TEST_F(BreakerTest, GuardRecordsOnce) {
  auto o = Options();
  o.MinRequestAccount = 2;
  o.MaxErrorRatio = 0;
  ASSERT_TRUE(breakers_.LoadRules(BuildRules(o, {"corecb"})));
  {
    auto e = breakers_.Entry("corecb");
    ASSERT_TRUE(e);
    e->SetError();
    // The expected still holds a guard after this, but one without a resource, so its destructor
    // records nothing.
    Guard moved = std::move(*e);
    moved.Exit();
    moved.Exit();
  }  // both objects gone: still one request counted
  EXPECT_TRUE(recorder_->changes.empty());
  ASSERT_TRUE(Request(0, false));  // 1 of 2 failed, above 0
  EXPECT_EQ(recorder_->changes.size(), 1u);
}

// The good rule sits on the limits that are still allowed: 1 ms for both durations, a threshold of
// 1 and a response time limit of 0. Each case breaks one field of a copy.
TEST(Validate, Rules) {
  Rule good;
  good.Resource = "corecb";
  good.RetryTimeout = 1ms;
  good.StatInterval = 1ms;
  good.Threshold = 1;
  EXPECT_TRUE(Validate(good));
  struct Case {
    void (*edit)(Rule&);
    std::string_view want;
  } cases[] = {
      {[](Rule& r) { r.Resource.clear(); }, "invalid rule: empty resource name"},
      {[](Rule& r) { r.RetryTimeout = 0ms; },
       "invalid rule for \"corecb\" (SlowRequestRatio): retry timeout must be above 0"},
      {[](Rule& r) { r.StatInterval = 0ms; }, "statistic interval must be above 0"},
      {[](Rule& r) { r.Threshold = 1.5; }, "ratio threshold must be between 0.0 and 1.0"},
      {[](Rule& r) { r.Threshold = -0.1; }, "ratio threshold"},
      {[](Rule& r) {
         r.Strategy = Strategy::ErrorRatio;
         r.Threshold = std::nan("");
       },
       "(ErrorRatio): ratio threshold"},
  };
  for (const auto& c : cases) {
    Rule r = good;
    c.edit(r);
    auto st = Validate(r);
    ASSERT_FALSE(st) << c.want;
    // want may be just a part of the message, so some cases check the full text and others only
    // the piece that tells them apart.
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
}

TEST(InitCircuitbreakers, RulesForEveryKeyAndCore) {
  Breakers b(std::make_shared<FakeClock>());
  auto o = Options();
  // Differs from the slow-request ratio of 0.5, so mixing up the two thresholds would show.
  o.MaxErrorRatio = 0.25;
  ASSERT_TRUE(InitCircuitbreakers(b, o, {"huawei", "wechat"}));
  std::set<std::string> ids;
  for (std::string_view res : {"huawei", "wechat", "corecb"}) {
    auto rules = b.RulesOf(res);
    ASSERT_EQ(rules.size(), 2u) << res;
    EXPECT_EQ(rules[0].Strategy, Strategy::SlowRequestRatio);
    EXPECT_EQ(rules[0].Threshold, 0.5);
    EXPECT_EQ(rules[0].MaxAllowedRt, 100ms);
    EXPECT_EQ(rules[1].Strategy, Strategy::ErrorRatio);
    EXPECT_EQ(rules[1].Threshold, 0.25);
    for (const auto& r : rules) {
      EXPECT_EQ(r.Resource, res);
      EXPECT_EQ(r.RetryTimeout, 1000ms);
      EXPECT_EQ(r.MinRequestAmount, 4u);
      EXPECT_EQ(r.StatInterval, 10000ms);
      // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8,
      // 9, a or b.
      EXPECT_TRUE(std::regex_match(
          r.Id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << r.Id;
      ids.insert(r.Id);
    }
  }
  // Three resources with two rules each; a set of six means that no id is repeated.
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(b.Rules().size(), 6u);
}

TEST(InitCircuitbreakers, FromInstalledConfigurationAndRegisteredKeys) {
  // The configuration and the default breakers are shared by the whole process, so the test clears
  // the configuration before and after itself.
  configs::ResetThirdPartyForTest();
  configs::AddConfigCallback("xiaomi", [](const std::string&) { return runtime::Ok(); });
  configs::EnvOpt opt;
  opt.CircuitBreakerOpt = Options();
  ASSERT_TRUE(configs::Install(opt));
  ASSERT_TRUE(InitCircuitbreakers());  // the key has no section, yet gets its rules
  EXPECT_EQ(Default().RulesOf("xiaomi").size(), 2u);
  EXPECT_EQ(Default().RulesOf("corecb").size(), 2u);
  // Two rules for the registered key and two for the core resource. The exact total holds whatever
  // was loaded before, because LoadRules replaces the whole set.
  EXPECT_EQ(Default().Rules().size(), 4u);
  configs::ResetThirdPartyForTest();
}

TEST(InitCircuitbreakers, InvalidRulesAreLoggedAndNoneLoaded) {
  ASSERT_TRUE(logging::Init("", "info"));
  Breakers b(std::make_shared<FakeClock>());
  // Rules loaded beforehand make the outcome visible: LoadRules alone would keep them on an error,
  // so the empty table checked below comes from InitCircuitbreakers.
  ASSERT_TRUE(b.LoadRules(BuildRules(Options(), {"old"})));
  auto o = Options();
  o.RetryTimeout = 0ms;
  logging::Capture cap;
  EXPECT_TRUE(InitCircuitbreakers(b, o, {"wechat"}));
  EXPECT_TRUE(b.Rules().empty());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("load circuitbreaker rule error: invalid rule for \"wechat\" "
                          "(SlowRequestRatio): retry timeout must be above 0"),
            std::string::npos)
      << lines[0];
  // Without rules the resource passes, so a bad configuration does not block requests.
  EXPECT_TRUE(b.Entry("wechat"));
}

TEST(LogListener, ExactTexts) {
  ASSERT_TRUE(logging::Init("", "info"));
  auto clock = std::make_shared<FakeClock>();
  Breakers b(clock);
  auto o = Options();
  // One request is enough to decide, so a single failure gives a ratio of 1.00. Its 5 ms are below
  // the slow limit, which keeps the other breaker out of the log.
  o.MinRequestAccount = 1;
  ASSERT_TRUE(InitCircuitbreakers(b, o, {"qq"}));
  logging::Capture cap;
  {
    auto e = b.Entry("qq");
    ASSERT_TRUE(e);
    clock->Advance(5);
    e->SetError();
  }  // 1 of 1 failed: Open at 1700000000005
  clock->Advance(1000);
  {
    auto probe = b.Entry("qq");  // Half-Open at 1700000001005
    ASSERT_TRUE(probe);
    clock->Advance(2);
  }  // Closed at 1700000001007
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u) << cap.Text();
  auto message = [](const std::string& line) {
    // time \t LEVEL \t caller \t message
    std::size_t at = 0;
    // Each round moves at past the next tab, so after three rounds it stands at the start of the
    // fourth field.
    for (int i = 0; i < 3; ++i) at = line.find('\t', at) + 1;
    return line.substr(at);
  };
  auto level = [](const std::string& line) {
    auto a = line.find('\t') + 1;
    return line.substr(a, line.find('\t', a) - a);
  };
  EXPECT_EQ(level(lines[0]), "ERROR");
  // rfind with position 0 can match only at the start, so this is a prefix test: the text must
  // begin the message, but more may follow its line break.
  EXPECT_EQ(message(lines[0]).rfind(
                "[qq] rule.steategy: ErrorRatio, From Closed to Open, snapshot: 1.00, time: "
                "1700000000005\n",
                0),
            0u)
      << lines[0];
  EXPECT_EQ(level(lines[1]), "INFO");
  EXPECT_EQ(message(lines[1]).rfind(
                "[qq] rule.steategy: ErrorRatio, From Open to Half-Open, time: 1700000001005\n", 0),
            0u)
      << lines[1];
  EXPECT_EQ(level(lines[2]), "INFO");
  EXPECT_EQ(
      message(lines[2]).rfind(
          "[qq] rule.steategy: ErrorRatio, From HalfOpen to Closed, time: 1700000001007\n", 0),
      0u)
      << lines[2];
}

TEST(Breakers, ConcurrentEntriesKeepCounting) {
  Breakers b;  // the system clock
  auto o = Options();
  // The threads make 8000 requests to the resource with rules, far below this minimum, so errors
  // and slow requests cannot cause a refusal.
  o.MinRequestAccount = 1000000;  // never opens: only the bookkeeping is exercised
  ASSERT_TRUE(b.LoadRules(BuildRules(o, {"corecb"})));
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Odd rounds go through the breakers and their lock, even rounds take the path without
        // rules. SetError can be called unchecked because no entry is refused.
        auto e = b.Entry(i % 2 ? "corecb" : "other");
        if (e) ++passed;
        if (i % 3 == 0) e->SetError();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 2000 entries each, all admitted.
  EXPECT_EQ(passed.load(), 16000);
}

}  // namespace
}  // namespace circuitbreaker
