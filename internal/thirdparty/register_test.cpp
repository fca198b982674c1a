#include "internal/thirdparty/register.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "configs/thirdparty.h"
#include "internal/pkg/thirdparty/thirdparty.h"

namespace thirdparty {
namespace {

TEST(RegisterAll, EveryKeyHasAdapterAndCallback) {
  RegisterAll();
  const auto keys = Keys();
  EXPECT_TRUE(std::ranges::find(keys, "tessim") != keys.end());
  // Every registered adapter also receives its section.
  EXPECT_EQ(configs::ConfigCallbackKeys(), keys);
  for (const auto& k : keys) {
    auto w = Get(k);
    ASSERT_NE(w, nullptr) << k;
    EXPECT_EQ(w->prometheusMethod(), "tp_verify_" + k);
  }
}

}  // namespace
}  // namespace thirdparty
