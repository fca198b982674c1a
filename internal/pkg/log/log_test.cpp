/*
 * Checks the logger from its text helpers up to the sinks that write files. The parsing and
 * formatting tests compare returned text; the line tests log through the process-wide logger while
 * a Capture collects the entries, so they share one level, and the test that moves it puts it
 * back. The LineSink tests put a callback where the output would be and read its results after a
 * Flush or the destructor. The rotation tests write real files in a temporary folder named after
 * the process id and read them back.
 */
#include "internal/pkg/log/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/pkg/log/line_sink.h"
#include "internal/pkg/log/rotating_sink.h"

#include <spdlog/logger.h>

namespace logging {
namespace {

TEST(Level, ParseTable) {
  struct Case {
    std::string_view in;
    // nullopt marks a name that must be refused. The empty name is not one of them: it parses as
    // Info.
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::Debug}, {"Debug", Level::Debug}, {"INFO", Level::Info},
      {"", Level::Info},       {"warn", Level::Warn},   {"error", Level::Error},
      {"dpanic", Level::DPanic}, {"panic", Level::Panic}, {"FATAL", Level::Fatal},
      {"verbose", std::nullopt}, {"warning", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // The message quotes the name as it was given, so a wrong setting can be recognised from the
      // error alone.
      EXPECT_EQ(got.error().message(), "unrecognized level: \"" + std::string(c.in) + "\"");
    }
  }
}

TEST(Format, TimeAndCaller) {
  // 2024-03-09T09:05:02.123Z == 1709975102123 ms
  EXPECT_EQ(FormatTime(1709975102123, 8 * 3600), "2024-03-09T17:05:02.123+0800");
  // A zero offset prints as Z, not as +0000.
  EXPECT_EQ(FormatTime(1709975102123, 0), "2024-03-09T09:05:02.123Z");
  // The offset is -12600 s, so 09:05 UTC becomes 05:35 local and the suffix -0330; 5 ms is padded
  // to 005.
  EXPECT_EQ(FormatTime(1709975102005, -(3 * 3600 + 30 * 60)), "2024-03-09T05:35:02.005-0330");
  // The last folder and the file name are kept; a path without a folder stays as it is.
  EXPECT_EQ(CallerOf("/a/b/gprotocol/socket.cpp", 42), "gprotocol/socket.cpp:42");
  EXPECT_EQ(CallerOf("socket.cpp", 7), "socket.cpp:7");
}

TEST(Format, JsonStringEscapes) {
  std::string out;
  AppendJsonString(out, "a\"b\\c\n\t\x01\x7f 中 \xff");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f 中 \\ufffd\"");
}

// Plain runs are found eight bytes at a time: every escape at every offset of a longer
// text, and the bytes next to the plain range.
TEST(Format, JsonStringEscapesAtEveryOffset) {
  const struct {
    // The zero byte needs its explicit length of 1, as a view made from the bare literal would end
    // before it. Space and ~ are the two ends of the plain range and must come out unescaped.
    std::string_view in, out;
  } kCases[] = {{"\"", "\\\""},      {"\\", "\\\\"},     {"\n", "\\n"},
                {"\t", "\\t"},        {{"\0", 1}, "\\u0000"}, {"\x1f", "\\u001f"},
                {"\x7f", "\\u007f"},  {"\xff", "\\ufffd"},   {"\xc3\xa9", "\xc3\xa9"},
                {" ", " "},            {"~", "~"}};
  const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
  for (const auto& c : kCases) {
    // The plain text has 48 characters, so offsets 0 to 40 put the escape at each position of an
    // eight-byte block and still leave at least eight plain bytes after it.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text = plain.substr(0, at) + std::string(c.in) + plain.substr(at);
      std::string out;
      AppendJsonString(out, text);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + std::string(c.out) + plain.substr(at) + "\"")
          << "offset " << at;
    }
  }
}

TEST(Line, FieldsAndLevels) {
  ASSERT_TRUE(Init("", "info"));
  Capture cap;
  // 12345u prints bare and the strings are quoted, while the value wrapped in Secret must show as
  // ***.
  Info("hello", {{"rid", 12345u}, {"guid", "ab-cd"}, {"ok", true}, {"pwd", Secret("hunter2")}});
  Info("bare");
  Debug("hidden");
  SInfof("n={} s={}", 5, "x");
  // A space goes between two neighbouring operands when neither is a string: "a", 1, 2, "b", 3.5
  // gives "a1 2b3.5".
  SInfo("a", 1, 2, "b", 3.5);
  auto lines = cap.Lines();
  // Five calls give four lines, because Debug is below the info level.
  ASSERT_EQ(lines.size(), 4u);
  // The zone may be Z or a numeric offset, since the test does not fix the machine's local zone.
  std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\tlog/log_test\.cpp:\d+\t)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, head)) << l;
  EXPECT_TRUE(lines[0].ends_with("\thello\t{\"rid\":12345,\"guid\":\"ab-cd\",\"ok\":true,\"pwd\":\"***\"}"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tbare")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\tn=5 s=x"));
  EXPECT_TRUE(lines[3].ends_with("\ta1 2b3.5")) << lines[3];
  // Searches the whole captured text and not just the first line, so the secret may not turn up
  // anywhere.
  EXPECT_EQ(cap.Text().find("hunter2"), std::string::npos);
}

// The time of a line is the clock's at the write, in FormatTime's form and the local zone
// (the text before the milliseconds is made once a second); numbers print as decimals.
TEST(Line, TimeIsTheClocksAndNumbersAreDecimal) {
  ASSERT_TRUE(Init("", "info"));
  Capture cap;
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Holds the clock readings just before and just after each call; the line's own time must lie
  // between them.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = nowMs();
    // The largest unsigned 64-bit value would print as -1 if it passed through a signed type on
    // the way.
    Info("tick", {{"neg", -5}, {"big", std::numeric_limits<std::uint64_t>::max()}, {"zero", 0}});
    spans.emplace_back(before, nowMs());
  }
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), spans.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string stamp = lines[i].substr(0, lines[i].find('\t'));
    bool found = false;
    // The exact millisecond of the write is unknown, so each one in the span is formatted and one
    // must match. The offset is worked out again for each candidate, as it belongs to the moment
    // and not to the process.
    for (std::int64_t t = spans[i].first; t <= spans[i].second && !found; ++t) {
      std::time_t secs = static_cast<std::time_t>(t / 1000);
      std::tm tm{};
      localtime_r(&secs, &tm);
      found = stamp == FormatTime(t, tm.tm_gmtoff);
    }
    EXPECT_TRUE(found) << stamp;
    EXPECT_TRUE(lines[i].ends_with("\ttick\t{\"neg\":-5,\"big\":18446744073709551615,\"zero\":0}"))
        << lines[i];
  }
}

TEST(Line, LazyFieldsBuiltOnlyWhenTheLevelIsOn) {
  Capture cap;
  int built = 0;
  // Counts its own calls and puts the count in the field, so the output also shows which call
  // built which line.
  auto fields = [&] {
    ++built;
    return FieldList{{"n", built}};
  };
  Debug("hidden", fields);
  Info("shown", fields);
  Log(Level::Warn, "warned", fields);
  // Three calls but two builds: the hidden Debug must not run the callable. This needs debug to be
  // off on entry, as the test sets no level itself.
  EXPECT_EQ(built, 2);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("\tshown\t{\"n\":1}")) << lines[0];
  // The caller must still be this file when the fields come from a callable.
  EXPECT_NE(lines[0].find("log/log_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\twarned\t{\"n\":2}")) << lines[1];
}

TEST(Line, SetLevelAtRunTime) {
  ASSERT_TRUE(Init("", "info"));
  Capture cap;
  ASSERT_TRUE(SetLevel("warn"));
  Info("gone");
  Warn("kept");
  // A refused name leaves the level as it was, here Warn.
  EXPECT_FALSE(SetLevel("loud"));
  EXPECT_EQ(GetLevel(), Level::Warn);
  ASSERT_TRUE(SetLevel("Debug"));
  Debug("shown");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tWARN\t"), std::string::npos);
  EXPECT_NE(lines[1].find("\tDEBUG\t"), std::string::npos);
  // The level belongs to the process, so it goes back to info for tests that expect debug to be
  // off.
  ASSERT_TRUE(SetLevel("info"));
}

// Only a fatal entry carries the stack: the line as usual, then one frame per line.
void FatalHere() { Log(Level::Fatal, "going down", {{"why", "test"}}); }
constexpr unsigned kFatalLine = __LINE__ - 1;

// kFatalLine is computed from the line directly above it, so FatalHere has to stay on one line
// with nothing between the two.
TEST(Line, StackTraceFollowsFatalOnly) {
  Capture cap;
  Error("not fatal", {{"k", 1}});
  // Logging at Panic or Fatal returns to the caller here; the checks below depend on that.
  Log(Level::Panic, "panic level", {});
  FatalHere();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Lines() gives one element per entry, so a newline inside an element means that a stack trace
  // follows the message.
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find('\n'), std::string::npos) << lines[1];
  const std::string& fatal = lines[2];
  auto nl = fatal.find('\n');
  ASSERT_NE(nl, std::string::npos) << fatal;
  EXPECT_TRUE(fatal.substr(0, nl).ends_with("\tFATAL\tlog/log_test.cpp:" +
                                            std::to_string(kFatalLine) +
                                            "\tgoing down\t{\"why\":\"test\"}"))
      << fatal;
  std::string trace = fatal.substr(nl + 1);
  // Frames are numbered from 0; two of them show that a stack was walked and not just the current
  // function.
  EXPECT_NE(trace.find("0# "), std::string::npos) << trace;
  EXPECT_NE(trace.find("1# "), std::string::npos) << trace;
}

TEST(RotatingSink, RotatesCompressesAndKeepsThree) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("logrot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "login.log").string();
  {
    // Files of at most 1000 bytes, three backups, seven days.
    auto sink = std::make_shared<RotatingGzipSink>(path, RotationPolicy{1000, 3, 7});
    spdlog::logger lg("t", sink);
    std::string line(300, 'x');
    for (int i = 0; i < 30; ++i) {
      lg.info(line);
      // Pausing every fourth line lets compression and pruning run between rotations as well as at
      // the end.
      if (i % 4 == 3) {
        sink->WaitIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct stamps
      }
    }
    lg.flush();
    // Pruning happens on the compressor thread, so without this wait the folder could still change
    // while it is listed. Leaving the block then closes the log file before its size is read.
    sink->WaitIdle();
  }
  int gz = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".log.gz")) {
      ++gz;
      EXPECT_EQ(fs::status(e).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      gzFile f = gzopen(e.path().c_str(), "rb");
      char buf[64];
      EXPECT_GT(gzread(f, buf, sizeof buf), 0);
      gzclose(f);
    } else {
      // An uncompressed backup left behind would fail here.
      EXPECT_EQ(name, "login.log");
    }
  }
  // Thirty lines of over 300 bytes need at least ten files of 1000 bytes, so there are more than
  // three rotations and the older backups must have been pruned.
  EXPECT_EQ(gz, 3);
  EXPECT_LE(fs::file_size(path), 1000u);
  fs::remove_all(dir);
}

// Many times the queue's capacity, from several threads at once: every line arrives
// whole, each thread's lines in the order it put them.
TEST(LineSink, BurstLargerThanTheQueueLosesNothingAndKeepsOrder) {
  std::string written;
  std::size_t batches = 0;
  constexpr int kThreads = 4, kLines = 5000;
  {
    // The callback changes written and batches without a lock, so they are read after the joins
    // and the Flush, or after the destructor.
    LineSink sink(
        [&](int, std::string_view lines) {
          written.append(lines);
          ++batches;
        },
        LineSink::Options{256, std::chrono::milliseconds(50)});
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&sink, t] {
        // The tail grows from 0 to 39 characters, so lines of many lengths meet the end of the
        // queue. Thread 2 with i = 41 puts "2 41 x".
        for (int i = 0; i < kLines; ++i) sink.Put(fmt::format("{} {} {}\n", t, i, std::string(i % 40, 'x')));
      });
    }
    for (auto& p : producers) p.join();
    sink.Flush();
    std::istringstream in(written);
    std::string line;
    // The next number expected from each thread; a lost, repeated or swapped line breaks the
    // equality below.
    int next[kThreads] = {};
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(i, next[t]) << "thread " << t;
      // Comparing the full text catches a line that was cut or mixed with another thread's.
      ASSERT_EQ(line, fmt::format("{} {} {}", t, i, std::string(i % 40, 'x')));
      ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
    EXPECT_GT(batches, 1u);
    // What is put after a flush is written by the destructor.
    sink.Put("last\n");
  }
  // The newline before "last" shows that it starts a line of its own.
  EXPECT_TRUE(written.ends_with("\nlast\n"));
}

TEST(LineSink, LineLargerThanTheQueueIsTakenWhole) {
  std::vector<std::size_t> sizes;
  LineSink sink([&](int, std::string_view lines) { sizes.push_back(lines.size()); },
                LineSink::Options{64, std::chrono::milliseconds(50)});
  sink.Put("a\n");
  // 1001 bytes against a queue of 64: the line must neither block for ever nor be shortened.
  sink.Put(std::string(1000, 'b') + "\n");
  sink.Put("c\n");
  sink.Flush();
  std::size_t total = 0;
  for (auto n : sizes) total += n;
  // Only the byte total is checked, as the number of writes is left to the sink.
  EXPECT_EQ(total, 2u + 1001u + 2u);
}

TEST(LineSink, StreamsKeepTheOrderOfPutAcrossThem) {
  std::vector<std::pair<int, std::string>> got;
  {
    LineSink sink(
        [&](int stream, std::string_view lines) {
          // Joins neighbouring writes to one stream, so the test fixes the order between streams
          // and not how lines are batched.
          if (!got.empty() && got.back().first == stream) {
            got.back().second += lines;  // one run may come in several writes
          } else {
            got.emplace_back(stream, lines);
          }
        },
                  LineSink::Options{1 << 16, std::chrono::milliseconds(50)});
    sink.Put("a\n", 1);
    sink.Put("b\n", 1);
    sink.Put("c\n", 2);
    // Returns to stream 1 after stream 2, so it must form a third run and not join "a" and "b".
    sink.Put("d\n", 1);
  }
  std::vector<std::pair<int, std::string>> want{{1, "a\nb\n"}, {2, "c\n"}, {1, "d\n"}};
  EXPECT_EQ(got, want);
}

// Runs of lines written at once rotate between lines, as lines one by one do.
TEST(RotatingSink, RunsOfLinesRotateBetweenLines) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("logrun-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "login.log").string();
  std::string want;
  {
    // Ten backups are allowed and four files are made, so none is pruned and the whole text can be
    // compared.
    auto sink = std::make_shared<RotatingGzipSink>(path, RotationPolicy{1000, 10, 7});
    std::string run;
    for (int i = 0; i < 12; ++i) {
      // Three digits, a space, 295 characters and the newline make 300 bytes.
      std::string line = fmt::format("{:03} {}\n", i, std::string(295, 'x'));
      run += line;
      want += line;
      // Gives runs of 1500, 1500 and 600 bytes. The first is split after 900 bytes, the second
      // first fills up the current file and then rotates twice, and the last fits without a
      // rotation.
      if (i % 5 == 4 || i == 11) {
        sink->Append(run);
        run.clear();
        sink->WaitIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct stamps
      }
    }
    sink->WaitIdle();
  }
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".log.gz")) backups.push_back(e.path());
  }
  // The stamp in the name has a fixed width, so name order is the order of writing.
  std::sort(backups.begin(), backups.end());
  std::string got;
  for (const auto& b : backups) {
    gzFile f = gzopen(b.c_str(), "rb");
    char buf[4096];
    std::string file;
    // gzread gives 0 at the end and a negative number on error; both end the loop.
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) file.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    EXPECT_LE(file.size(), 1000u);
    EXPECT_TRUE(file.ends_with("\n"));
    got += file;
  }
  std::ifstream cur(path);
  got += std::string(std::istreambuf_iterator<char>(cur), {});
  EXPECT_EQ(backups.size(), 3u);  // 300-byte lines, three to a file: 12 lines in 4 files
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

// A file that cannot be opened again at rotation loses the lines meanwhile, not the process;
// writing goes on once it can be opened again.
TEST(RotatingSink, FileThatCannotBeReopenedLosesLinesNotTheProcess) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("logreopen-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::path dir = base / "logs", moved = base / "moved";
  fs::create_directories(dir);
  std::string path = (dir / "login.log").string();
  auto line = [](int i) { return fmt::format("{:03} {}\n", i, std::string(295, 'x')); };
  // Tells whether Append returned normally or threw.
  auto append = [](RotatingGzipSink& sink, const std::string& text) {
    try {
      sink.Append(text);
      return true;
    } catch (...) {  // the writer thread drops what it could not write
      return false;
    }
  };
  {
    RotatingGzipSink sink(path, RotationPolicy{1000, 10, 7});
    // 900 of 1000 bytes are used now, so the next 300-byte line forces a rotation.
    EXPECT_TRUE(append(sink, line(0) + line(1) + line(2)));
    // The folder goes away and a plain file takes its name: no new log file can be made.
    fs::rename(dir, moved);
    { std::ofstream blocker(dir); }
    EXPECT_FALSE(append(sink, line(3)));
    // The failed rotation left the size at 900, so this line makes a new attempt and fails in the
    // same way.
    EXPECT_FALSE(append(sink, line(4)));
    fs::remove(dir);
    fs::rename(moved, dir);
    EXPECT_TRUE(append(sink, line(5)));
    sink.WaitIdle();
  }
  std::ifstream cur(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cur), {}), line(5));
  fs::remove_all(base);
}

}  // namespace
}  // namespace logging
