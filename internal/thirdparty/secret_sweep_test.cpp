// No configured secret of any adapter reaches an error, a reply text, a Result or the log,
// whatever the channel answers.
#include <gtest/gtest.h>

#include "internal/thirdparty/testkit/testkit.h"

namespace thirdparty::testkit {
namespace {

TEST(SecretSweep, NoConfiguredSecretShows) {
  // One row per channel key with a secret in its section, sorted by key.
  RunSecretSweep({
      {.key = "bilibili",
       .section = "apps:\n  1001: {key: bili-sweep-key, secret: bili-sweep-secret}\n",
       .secrets = {"bili-sweep-key", "bili-sweep-secret"},
       .queries = {"openid=b1", ""}},
      {.key = "douyinh5",
       .section = "app_id: tt1\nsecret: dy-sweep-secret\njscode2session_url: {fake}/s\n",
       .secrets = {"dy-sweep-secret"},
       .queries = {"code=c1", "code=c1&anonymous_code=a1", "openid=o1"}},
      {.key = "tessim",
       .section = "7:\n  1: tessim-app-key-16\n",
       .secrets = {"tessim-app-key-16"},
       .queries = {"openid=", "openid=not-sealed"}},
      {.key = "wechath5",
       .section = "userinfo_url: {fake}/user\n",
       .secrets = {"wx-sweep-token"},
       .queries = {"accessToken=wx-sweep-token", ""}},
  });
}

}  // namespace
}  // namespace thirdparty::testkit
