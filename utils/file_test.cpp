/*
 * Checks path cleaning by table, and the lookup and reading of files against the real file system
 * and the test's own executable. The hardware address depends on the host, so only its possible
 * sizes are checked.
 */
#include "utils/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./a.yaml", "a.yaml"},
      {"/a/./b//c", "/a/b/c"},
      {"/a/../../b", "/b"},
      {"a/../..", ".."},
      {"/..", "/"},
      {"a/b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CleanPath(c.in), c.out) << c.in;
}

TEST(GetConfPath, BesideTheExecutable) {
  const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path got = utils::GetConfPath("loginsvr.yaml");
  EXPECT_EQ(got.filename(), "loginsvr.yaml");
  // Compared as directories, not as text: the result comes from argv[0], which may be relative or
  // pass through a link, while `exeDir` is canonical.
  EXPECT_TRUE(fs::equivalent(got.parent_path(), exeDir)) << got;
  // Short and nested names land in the same directory.
  EXPECT_EQ(utils::GetConfPath("ab"), (got.parent_path() / "ab").string());
  EXPECT_EQ(utils::GetConfPath("conf/../x.yaml"), (got.parent_path() / "x.yaml").string());
  EXPECT_EQ(utils::GetConfPath("/etc/loginsvr.yaml"), "/etc/loginsvr.yaml");
  EXPECT_EQ(utils::GetConfPath("C:/x.yaml"), "C:/x.yaml");
}

TEST(ReadTextFile, ContentAndPathLine) {
  // The process id in the name keeps test runs at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("utils_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "x.txt";
  {
    // The inner block closes the stream, so the content is written out before it is read back.
    std::ofstream out(file, std::ios::binary);
    // The explicit length carries the text past its zero byte, which reading must preserve.
    out << std::string("a: 1\n\0b\n", 7);
  }
  testing::internal::CaptureStdout();
  const std::string got = utils::ReadTextFile(file.string());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, std::string("a: 1\n\0b\n", 7));
  EXPECT_EQ(printed, "path: " + file.string() + "\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(utils::ReadTextFile((dir / "missing").string()), "");
  // Ends the capture begun above; the printed path itself does not matter here.
  testing::internal::GetCapturedStdout();
  fs::remove_all(dir);
}

TEST(GetLocalMacAddr, ListsInterfaces) {
  auto mac = utils::GetLocalMacAddr();
  ASSERT_TRUE(mac) << mac.error().message();
  // The first interface is usually loopback, which has no hardware address.
  EXPECT_TRUE(mac->empty() || mac->size() == 6) << mac->size();
}

}  // namespace
