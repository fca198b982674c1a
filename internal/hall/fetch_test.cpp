/*
 * Runs Fetch against a fake HTTP server and checks the resulting directory or the error text.
 * Configure installs a configuration and calls Init, so a test starts from a fresh process
 * directory; RunFetch then drives the coroutine to its result. The order matters, because Fetch
 * reads its URL from the directory's settings.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "configs/configs.h"
#include "internal/hall/hall.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/http_fake.h"

namespace hall {
namespace {

runtime::Status RunFetch(std::uint32_t id) {
  runtime::Io().Start();
  // get() blocks this thread, so the coroutine has to run elsewhere, on the Io executor.
  return boost::asio::co_spawn(runtime::Io().executor(), Fetch(id), boost::asio::use_future).get();
}

void Configure(std::string url, std::int64_t deployType = 0) {
  configs::EnvOpt opt;
  opt.Hall.IPGroupURL = std::move(url);
  opt.DeployType = deployType;
  ASSERT_TRUE(configs::Install(std::move(opt)));
  Init();
}

TEST(Fetch, LoadsGroupsAndReconnectAddresses) {
  testsupport::HttpFake fake;
  fake.Route("GET", "/groups/42", {.body = R"({"ipWhiteGroup": {"7": ["1.1.1.1", 3]},
      "ipBlackGroup": {"8": []}, "r1": "9.9.9.9", "n": 1})"});
  Configure(fake.BaseUrl() + "/groups/%d");
  // Hall 7 must be online before the fetch, or the document would add its addresses without making
  // it selectable.
  JoinIn(7, "10.0.0.7", 7007);
  ASSERT_TRUE(RunFetch(42));
  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(Default().Group(kWhite).List, std::vector<std::uint32_t>{7});
  // The number 3 in the array is not a string and is skipped.
  EXPECT_EQ(Default().Group(kWhite).Map.at(7).IPs, std::vector<std::string>{"1.1.1.1"});
  // Hall 8 has an empty address array, so it gets no entry.
  EXPECT_TRUE(Default().Group(kBlack).Map.empty());
  EXPECT_EQ(Default().ReconnectIPs(), std::vector<std::string>{"9.9.9.9"});
}

TEST(Fetch, FailuresNameIdAndUrl) {
  testsupport::HttpFake fake;
  fake.Route("GET", "/bad", {.status = 500, .body = "oops"});
  fake.Route("GET", "/text", {.body = "[1]"});
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/bad", "id:5, url:" + fake.BaseUrl() + "/bad, err:500 Internal Server Error"},
      {"/text", "id:5, url:" + fake.BaseUrl() + "/text, err:not a JSON object"},
  };
  for (const auto& c : cases) {
    Configure(fake.BaseUrl() + c.path);
    auto st = RunFetch(5);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(Fetch, DeployTypeOneMakesNoRequest) {
  testsupport::HttpFake fake;
  Configure(fake.BaseUrl() + "/x", 1);
  EXPECT_TRUE(RunFetch(1));
  EXPECT_EQ(fake.RequestCount(), 0u);
}

}  // namespace
}  // namespace hall
