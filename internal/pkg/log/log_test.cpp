#include "internal/pkg/log/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <regex>

#include "internal/pkg/log/rotating_sink.h"

#include <spdlog/logger.h>

namespace logging {
namespace {

TEST(Level, ParseTable) {
  struct Case {
    std::string_view in;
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
      EXPECT_EQ(got.error().message(), "unrecognized level: \"" + std::string(c.in) + "\"");
    }
  }
}

TEST(Format, TimeAndCaller) {
  // 2024-03-09T09:05:02.123Z == 1709975102123 ms
  EXPECT_EQ(FormatTime(1709975102123, 8 * 3600), "2024-03-09T17:05:02.123+0800");
  EXPECT_EQ(FormatTime(1709975102123, 0), "2024-03-09T09:05:02.123Z");
  EXPECT_EQ(FormatTime(1709975102005, -(3 * 3600 + 30 * 60)), "2024-03-09T05:35:02.005-0330");
  EXPECT_EQ(CallerOf("/a/b/gprotocol/socket.cpp", 42), "gprotocol/socket.cpp:42");
  EXPECT_EQ(CallerOf("socket.cpp", 7), "socket.cpp:7");
}

TEST(Format, JsonStringEscapes) {
  std::string out;
  AppendJsonString(out, "a\"b\\c\n\t\x01\x7f 中 \xff");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f 中 \\ufffd\"");
}

TEST(Line, FieldsAndLevels) {
  ASSERT_TRUE(Init("", "info"));
  Capture cap;
  Info("hello", {{"rid", 12345u}, {"guid", "ab-cd"}, {"ok", true}, {"pwd", Secret("hunter2")}});
  Info("bare");
  Debug("hidden");
  SInfof("n={} s={}", 5, "x");
  SInfo("a", 1, 2, "b", 3.5);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\tlog/log_test\.cpp:\d+\t)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, head)) << l;
  EXPECT_TRUE(lines[0].ends_with("\thello\t{\"rid\":12345,\"guid\":\"ab-cd\",\"ok\":true,\"pwd\":\"***\"}"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tbare")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\tn=5 s=x"));
  EXPECT_TRUE(lines[3].ends_with("\ta1 2b3.5")) << lines[3];
  EXPECT_EQ(cap.Text().find("hunter2"), std::string::npos);
}

TEST(Line, SetLevelAtRunTime) {
  ASSERT_TRUE(Init("", "info"));
  Capture cap;
  ASSERT_TRUE(SetLevel("warn"));
  Info("gone");
  Warn("kept");
  EXPECT_FALSE(SetLevel("loud"));
  EXPECT_EQ(GetLevel(), Level::Warn);
  ASSERT_TRUE(SetLevel("Debug"));
  Debug("shown");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tWARN\t"), std::string::npos);
  EXPECT_NE(lines[1].find("\tDEBUG\t"), std::string::npos);
  ASSERT_TRUE(SetLevel("info"));
}

TEST(RotatingSink, RotatesCompressesAndKeepsThree) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("logrot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "login.log").string();
  {
    auto sink = std::make_shared<RotatingGzipSink>(path, RotationPolicy{1000, 3, 7});
    spdlog::logger lg("t", sink);
    std::string line(300, 'x');
    for (int i = 0; i < 30; ++i) {
      lg.info(line);
      if (i % 4 == 3) {
        sink->WaitIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct stamps
      }
    }
    lg.flush();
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
      EXPECT_EQ(name, "login.log");
    }
  }
  EXPECT_EQ(gz, 3);
  EXPECT_LE(fs::file_size(path), 1000u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace logging
