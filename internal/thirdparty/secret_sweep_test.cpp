// No configured secret of any adapter reaches an error, a reply text, a Result or the log,
// whatever the channel answers.
#include <gtest/gtest.h>

#include "internal/thirdparty/testkit/testkit.h"

namespace thirdparty::testkit {
namespace {

TEST(SecretSweep, NoConfiguredSecretShows) {
  // One row per channel key with a secret in its section, sorted by key.
  RunSecretSweep({
      {.key = "tessim",
       .section = "7:\n  1: tessim-app-key-16\n",
       .secrets = {"tessim-app-key-16"},
       .queries = {"openid=", "openid=not-sealed"}},
  });
}

}  // namespace
}  // namespace thirdparty::testkit
