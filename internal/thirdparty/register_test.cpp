#include "internal/thirdparty/register.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "configs/thirdparty.h"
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

}  // namespace
}  // namespace thirdparty
