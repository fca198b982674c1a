/*
 * Runs the dictionary against a fake HTTP server and checks what it loads, when it reloads and
 * what it logs. Each test sets the answer for one path, drives the coroutines on the runtime's
 * executor and blocks its own thread for the result. Most tests set no interval and call
 * UpdateDict by hand; the updater is tested once on the real clock and once on a clock that its
 * own waits move forward. Things that happen in the background are polled for with a time limit,
 * since they run on other threads.
 */
#include "badwords/badwords.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "internal/pkg/runtime/io.h"
#include "tests/support/http_fake.h"

namespace badwords {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpFake;
using testsupport::HttpReply;

// Blocks the calling thread until the coroutine ends, so it belongs on the test's thread and not
// inside a task. The future hands on the result, or rethrows an exception the coroutine let out.
template <class T>
T Await(boost::asio::awaitable<T> task) {
  runtime::Io().Start();
  return boost::asio::co_spawn(runtime::Io().executor(), std::move(task), boost::asio::use_future)
      .get();
}

// Keeps every line, for assertions.
class RecordingLogger : public Logger {
 public:
  void Debug(std::string_view m) override { Add("[DEBUG] ", m); }
  void Error(std::string_view m) override { Add("[ERROR] ", m); }
  void Info(std::string_view m) override { Add("[INFO] ", m); }
  // Returns a copy, so that Has can search the lines while the updater goes on logging from
  // another thread.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view tag, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(tag) + std::string(m));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits (bounded) until `cond` holds.
template <class Cond>
bool Eventually(Cond cond) {
  // Gives up after 1000 sleeps of 10 ms, about 10 s; the condition is then evaluated one last time
  // for the result.
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// The first member of Validate's result is true for text without a listed word. With no filter
// loaded nothing is blocked.
bool Blocks(const Dictionary& d, std::string_view text) {
  auto f = d.Filter();
  return f && !f->Validate(text).first;
}

// These need not be the digests of the served bodies: the dictionary compares header values and
// does not hash what it downloads. The tests only need two that differ.
constexpr std::string_view kMD5a = "1B2M2Y8AsgTpgAmY7PhCfg==";
constexpr std::string_view kMD5b = "kAFQmDzST7DWlj99KOF/cg==";

class DictionaryTest : public ::testing::Test {
 protected:
  // Sets the answer for the dictionary path. The route is entered for GET, and the HEAD checks get
  // their status and headers from it too. An empty `md5` leaves the Content-MD5 header out
  // altogether.
  void Serve(std::string body, std::string_view md5, int status = 200) {
    HttpReply reply{.status = status, .body = std::move(body)};
    if (!md5.empty()) reply.headers = {{"Content-MD5", std::string(md5)}};
    fake.Route("GET", "/dict", reply);
  }
  // With the default interval of 0 the updater that Init spawns returns at once, so the test alone
  // decides when a check happens.
  Config Conf(int interval = 0) {
    Config c;
    c.DictURL = fake.BaseUrl() + "/dict";
    c.CheckInterval = interval;
    c.Logger = logger;
    return c;
  }
  std::size_t Count(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : fake.Requests()) n += r.method == method;
    return n;
  }
  // The updater coroutine works on `dict` through a plain pointer, so the fixture must not be
  // destroyed before the state is back to 0.
  void TearDown() override {
    dict.Stop();
    EXPECT_TRUE(Eventually([&] { return dict.AutoRunning() == 0; }));
  }

  HttpFake fake;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // Declared last and so destroyed first, while the server and the logger still exist.
  Dictionary dict;
};

TEST(DigestHex, DecodesPaddedAndUnpaddedValues) {
  EXPECT_EQ(DigestHex(kMD5a), "d41d8cd98f00b204e9800998ecf8427e");
  // A 16-byte digest takes 22 base64 characters plus two of padding; both forms must give the same
  // 32 hex digits.
  EXPECT_EQ(DigestHex("1B2M2Y8AsgTpgAmY7PhCfg"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(DigestHex(""), "");
}

TEST(AddLines, LineEndsAndLongLines) {
  pkgutils::WordFilter f;
  AddLines(f, "alpha\r\nbeta\n\ngamma\r\n" + std::string(4096, 'x') + "yz\nlast");
  EXPECT_FALSE(f.Validate("xalphax").first);
  EXPECT_FALSE(f.Validate("beta").first);
  EXPECT_FALSE(f.Validate("gamma").first);
  EXPECT_FALSE(f.Validate("yz").first);  // the piece after the first 4096 bytes
  EXPECT_FALSE(f.Validate("last").first);
  // A listed word has to occur whole: "gamm" is only the beginning of "gamma".
  EXPECT_TRUE(f.Validate("gamm").first);
  EXPECT_TRUE(f.Validate("\r").first);  // no carriage return was kept
  // The six are alpha, beta, gamma, the run of 4096 x, yz and last; the blank line adds none.
  EXPECT_EQ(f.WordCount(), 6u);
}

TEST_F(DictionaryTest, InitRefusesBadConfiguration) {
  Config c = Conf();
  c.DictURL = "";
  EXPECT_EQ(Await(dict.Init(c)).error().message(), "dictionary url empty");
  c = Conf();
  c.Logger = nullptr;
  EXPECT_EQ(Await(dict.Init(c)).error().message(), "must be set Logger");
  c = Conf();
  c.DictURL = "http://127.0.0.1:1/dict?token=abc";  // nothing listens on port 1
  auto st = Await(dict.Init(c));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "failed to fetch dict, url: http://127.0.0.1:1/dict, error: "))
      << st.error().message();
  // The query string must not show up in the error text, since it may carry a token.
  EXPECT_EQ(st.error().message().find("abc"), std::string::npos);
  EXPECT_EQ(dict.Filter(), nullptr);
  // Init returned at the failed load, before it would have spawned the updater.
  EXPECT_EQ(dict.AutoRunning(), 0);
}

TEST_F(DictionaryTest, NonOkListIsRefusedAndTheCurrentOneStays) {
  Serve("not found page", kMD5a, 404);
  auto st = Await(dict.Init(Conf()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to fetch dict, url: " + fake.BaseUrl() + "/dict, http status code: 404");
  EXPECT_FALSE(dict.IsOK());

  Serve("bad\n", kMD5a);
  ASSERT_TRUE(Await(dict.Init(Conf())));
  // The check comes first and already fails on the status, so the error is that of CheckModified
  // and no GET is sent.
  Serve("oops", kMD5b, 500);
  EXPECT_EQ(Await(dict.UpdateDict()).error().message(),
            "failed to check modified, url: " + fake.BaseUrl() + "/dict, http status code: 500");
  EXPECT_TRUE(Blocks(dict, "bad"));
}

TEST_F(DictionaryTest, ReloadOnlyWhenTheDigestChanges) {
  Serve("foo\r\nbar\r\n", kMD5a);
  ASSERT_TRUE(Await(dict.Init(Conf())));
  EXPECT_TRUE(logger->Has("[DEBUG] fetch dictionary, url: " + fake.BaseUrl() + "/dict"));
  EXPECT_TRUE(Blocks(dict, "xfoox"));
  EXPECT_TRUE(Blocks(dict, "bar"));
  EXPECT_TRUE(dict.IsOK());
  auto before = dict.Filter();

  ASSERT_TRUE(Await(dict.UpdateDict()));  // same digest: HEAD only
  EXPECT_EQ(Count("GET"), 1u);
  EXPECT_EQ(Count("HEAD"), 1u);
  // The same pointer, not merely equal contents: nothing was rebuilt.
  EXPECT_EQ(dict.Filter(), before);

  Serve("baz\n", kMD5b);
  ASSERT_TRUE(Await(dict.UpdateDict()));
  EXPECT_EQ(Count("GET"), 2u);
  EXPECT_TRUE(Blocks(dict, "baz"));
  EXPECT_FALSE(Blocks(dict, "foo"));
  EXPECT_FALSE(before->Validate("foo").first);  // a reader keeps the filter it loaded

  // No digest on HEAD: every check fails.
  Serve("qux\n", "");
  EXPECT_EQ(Await(dict.UpdateDict()).error().message(),
            "failed to check modified, url: " + fake.BaseUrl() + "/dict, Content-MD5 was empty");
  EXPECT_TRUE(Blocks(dict, "baz"));
}

TEST_F(DictionaryTest, UpdaterReloadsLogsAndStops) {
  Serve("one\n", kMD5a);
  ASSERT_TRUE(Await(dict.Init(Conf(1))));
  ASSERT_TRUE(Eventually([&] { return dict.AutoRunning() == 2; }));
  EXPECT_TRUE(logger->Has("[DEBUG] string automatical update, interval: 1"));
  // A second updater leaves at once.
  Await(dict.AutoUpdate());
  // The refused updater must not have set the state back to 0 on its way out.
  EXPECT_EQ(dict.AutoRunning(), 2);

  Serve("two\n", kMD5b);
  EXPECT_TRUE(Eventually([&] { return Blocks(dict, "two"); }));
  // Status 503 fails the check at the HEAD request, and the loop has to log that and carry on with
  // the old list.
  fake.Route("GET", "/dict", HttpReply{.status = 503});
  EXPECT_TRUE(Eventually([&] {
    return logger->Has(
        "[ERROR] failed to automatical update dictionary, error: failed to check "
        "modified, url: " +
        fake.BaseUrl() + "/dict, http status code: 503");
  }));
  EXPECT_TRUE(Blocks(dict, "two"));

  dict.Stop();
  EXPECT_TRUE(Eventually([&] { return dict.AutoRunning() == 0; }));
  // No waiting is needed here: the updater logs this line before its guard sets the state to 0.
  EXPECT_TRUE(logger->Has("[DEBUG] automatical update stopped"));
}

// A clock the updater's waits move: each wait is recorded with the time it was asked at
// and returns at its deadline, except that the update after the first tick takes 5.5 s.
// From the sixth wait on it holds until the updater stops.
struct FakeTicking {
  std::mutex mu;
  Ticking::TimePoint now = Ticking::TimePoint{} + 1000h;
  struct Wait {
    Ticking::TimePoint at, askedAt;
  };
  std::vector<Wait> waits;

  std::size_t Waits() {
    std::lock_guard lock(mu);
    return waits.size();
  }
  // A static function taking the shared pointer by value, so that the coroutine frame owns the
  // clock. A coroutine lambda's captures would not be kept in the frame.
  static boost::asio::awaitable<void> WaitUntil(std::shared_ptr<FakeTicking> self,
                                                Ticking::TimePoint at) {
    std::size_t n;
    {
      std::lock_guard lock(self->mu);
      self->waits.push_back({at, self->now});
      n = self->waits.size();
      // A deadline already past must not turn the clock back: the second wait asks for 6 s when it
      // is 6.5 s.
      self->now = std::max(self->now, at);
      if (n == 1) self->now += 5500ms;
    }
    if (n > 5) {
      // The lock is released by now, so the test can still read the number of waits. Stopping the
      // updater cancels this timer long before its hour is over.
      boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor, 1h);
      co_await hold.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  static Ticking For(const std::shared_ptr<FakeTicking>& self) {
    return {.now =
                [self] {
                  std::lock_guard lock(self->mu);
                  return self->now;
                },
            .waitUntil = [self](Ticking::TimePoint at) { return WaitUntil(self, at); }};
  }
};

TEST_F(DictionaryTest, UpdateSlowerThanTheIntervalGivesOneCheckAtOnce) {
  Serve("one\n", kMD5a);
  auto clock = std::make_shared<FakeTicking>();
  const Ticking::TimePoint start = clock->now;
  // Has to come before Init, because the updater copies the clock when it starts.
  dict.SetTicking(FakeTicking::For(clock));
  ASSERT_TRUE(Await(dict.Init(Conf(1))));
  // The sixth wait holds, so the count stays at 6 and the recorded waits no longer change.
  ASSERT_TRUE(Eventually([&] { return clock->Waits() == 6; }));
  dict.Stop();
  ASSERT_TRUE(Eventually([&] { return dict.AutoRunning() == 0; }));

  std::lock_guard lock(clock->mu);
  const auto& w = clock->waits;
  EXPECT_EQ(w[0].at, start + 1s);
  // The update ran until start + 6.5 s: the tick of 6 s is due at once, later ones keep
  // to the 1 s grid after it.
  EXPECT_EQ(w[1].at, start + 6s);
  // Asked for at 6.5 s with a deadline of 6 s, so it is due without any waiting.
  EXPECT_LE(w[1].at, w[1].askedAt);
  for (std::size_t i = 2; i < w.size(); ++i) {
    // Index 2 is due at 7 s and index 5 at 10 s.
    EXPECT_EQ(w[i].at, start + std::chrono::seconds(5 + i)) << i;
    EXPECT_GT(w[i].at, w[i].askedAt) << i;
  }
}

TEST_F(DictionaryTest, ProcessDictionaryFeedsTheWordChecks) {
  Serve("badname\n", kMD5a);
  // This is the namespace's Init, not the fixture's dictionary. The process-wide object outlives
  // the test and keeps its list; interval 0 leaves it without an updater.
  ASSERT_TRUE(Await(Init(Conf())));
  EXPECT_FALSE(pkgutils::ValidateBadWord("my badname").first);
  // Each of the seven letters becomes an asterisk and the rest of the text stays.
  EXPECT_EQ(pkgutils::ReplaceBadWord("badname!"), "*******!");
  Serve("other\n", kMD5b);
  ASSERT_TRUE(Await(UpdateDict()));
  EXPECT_TRUE(pkgutils::ValidateBadWord("my badname").first);
  // Spaces between the letters do not hide a listed word.
  EXPECT_FALSE(pkgutils::ValidateBadWord("o t h e r").first);
  ASSERT_NE(Filter(), nullptr);
}

TEST(DefaultLogger, LevelsAndLineFormat) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // At level 1 debug lines are dropped and info lines pass; level 2 below drops info as well, and
  // level 0 lets debug through.
  DefaultLogger l(1, f);
  l.Debugf("hidden {}", 1);
  l.Infof("shown {}", 2);
  l.Errorf("error {}", 3);
  l.SetLevel(2);
  l.Infof("hidden too");
  l.Errorf("still {}", 4);
  l.SetLevel(0);
  l.Debugf("debug {}", 5);
  // A stream open for both writing and reading needs repositioning between the two.
  std::rewind(f);
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
  std::fclose(f);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(" [INFO] shown 2\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [ERROR] error 3\n"));
  EXPECT_TRUE(lines[2].ends_with(" [ERROR] still 4\n"));
  EXPECT_TRUE(lines[3].ends_with(" [DEBUG] debug 5\n"));
  // The sample has two spaces before the tag and the real line one, hence the minus 1. Comparing
  // only length and separators keeps the check independent of the current time.
  EXPECT_EQ(lines[0].size(), std::string("2024/01/02 03:04:05  [INFO] shown 2\n").size() - 1);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
}

TEST(DefaultConfig, IntervalAndLogger) {
  Config c = DefaultConfig(0);
  EXPECT_EQ(c.CheckInterval, 600);
  ASSERT_NE(c.Logger, nullptr);
  c.SetDictURL("http://dict.example/words.txt");
  EXPECT_EQ(c.DictURL, "http://dict.example/words.txt");
}

}  // namespace
}  // namespace badwords
