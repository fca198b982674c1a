#include "internal/thirdparty/register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "configs/thirdparty.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {
namespace {

// Every channel key of the system: one per line, sorted.
const std::vector<std::string> kKeys = {
    "apple",
    "baidu",
    "baidunet",
    "bdmg",
    "bilibili",
    "chigua",
    "dd",
    "douyin",
    "douyinh5",
    "facebook",
    "gold",
    "h5",
    "huawei",
    "huaweih5",
    "hwjos",
    "hwquickgame",
    "hxds",
    "jd",
    "jl",
    "kayou",
    "kuaigame",
    "kuaishoumul",
    "laiyouxi",
    "letu",
    "lh",
    "liantongh5",
    "login360",
    "meituan",
    "meizu",
    "mih5",
    "miweb",
    "moston",
    "oppo",
    "oppomini",
    "qihu360",
    "qq",
    "samsang",
    "tessim",
    "toutiao",
    "ttg",
    "vivo",
    "vivoh5",
    "vodidavi",
    "wechat",
    "wechath5",
    "xd",
    "xiaomi",
    "ximi",
    "ysdk",
};

TEST(RegisterAll, EveryKeyHasAdapterAndCallback) {
  RegisterAll();
  EXPECT_EQ(Keys(), kKeys);
  // Every registered adapter also receives its section.
  EXPECT_EQ(configs::ConfigCallbackKeys(), kKeys);
  for (const auto& k : kKeys) {
    auto w = Get(k);
    ASSERT_NE(w, nullptr) << k;
    EXPECT_EQ(w->userFrom(), k);
    EXPECT_EQ(w->prometheusMethod(), "tp_verify_" + k);
  }
  ResetForTest();
  configs::ResetThirdPartyForTest();
}

// Every section of the sample thirdparty.yaml is one its adapter accepts, except those whose
// sample key is a placeholder the adapter refuses on purpose (no usable key ships).
TEST(RegisterAll, SampleSectionsAreAccepted) {
  const char* src = std::getenv("LOGINSVR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/configs/examples/thirdparty.yaml");
  ASSERT_TRUE(in) << src;
  std::stringstream text;
  text << in.rdbuf();
  RegisterAll();
  logging::Capture log;
  ASSERT_TRUE(configs::InitThirdPartyText(text.str(), "thirdparty.yaml"));
  std::vector<std::string> refused;
  for (const auto& line : log.Lines()) {
    const auto at = line.find("init_third_party error");
    const auto key = line.find("\"key\":\"", at);
    if (at == std::string::npos || key == std::string::npos) continue;
    const auto from = key + 7;
    refused.push_back(line.substr(from, line.find('"', from) - from));
  }
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"meituan", "vodidavi"})) << log.Text();
  ResetForTest();
  configs::ResetThirdPartyForTest();
}

}  // namespace
}  // namespace thirdparty
