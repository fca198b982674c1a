/*
 * Checks the pure parts of the profile update against fixed expectations: picking nickname and
 * sex, rewriting avatar URLs, building storage keys and encoding the update body. Nothing here
 * fetches a picture or sends a message. Settings reach the tested functions through
 * configs::Install and not as arguments, so a test that depends on them installs its options
 * before the call.
 */
#include "api/other/profile.h"

#include <gtest/gtest.h>

#include "configs/configs.h"
#include "internal/pkg/runtime/utf8.h"

namespace api::other {
namespace {

TEST(Profile, SexAndNicknameByType) {
  configs::EnvOpt o;
  o.Brand.Pfx = "pl";
  ASSERT_TRUE(configs::Install(o));
  struct Case {
    std::string type, code, from;
    std::string channelNick;
    int channelSex;
    std::string stored;
    int storedSex;
    std::string nick;
    int sex, flag;
  };
  // Columns follow Case: request, channel values, stored values, then the expected result. Rows
  // with flag 0 return the stored pair. For "ysdk", channel sex 5 gives 1 and differs from the
  // stored 0, so the flag is 1; channel sex 2 gives 0, which changes nothing.
  const std::vector<Case> cases = {
      {"ysdk", "", "", "", 1, "old", 0, "old", 0, 0},
      {"ysdk", "", "", "old", 5, "old", 0, "old", 1, 1},
      {"ysdk", "", "", "old", 2, "old", 0, "old", 0, 0},
      {"ysdk", "", "", "new", -1, "old", 1, "new", 1, 1},
      {"miweb", "", "", "new", 1, "old", 0, "old", 1, 1},
      {"miweb", "", "", "new", 0, "old", 0, "old", 0, 0},
      {"wechat", "", "", "new", 1, "old", 0, "old", 0, 0},
      {"wechat", "c", "", "new", 1, "old", 0, "new", 1, 1},
      {"wechat", "c", "", "old", 1, "old", 1, "old", 1, 0},
      {"wechat", "", "2", "", 1, "", 0, "pl1234567", 0, 1},
      {"wechat", "c", "2", "", 0, "", 0, "pl1234567", 0, 1},
      {"mobileqq", "", "", "new", 1, "old", 1, "new", 1, 1},
      {"mobileqq", "", "", "", 1, "old", 0, "old", 1, 1},
      {"other", "", "", "new", 1, "old", 0, "old", 0, 0},
      {"other", "", "", "new", 1, "", 0, "new", 0, 1},
      {"other", "", "", "", 1, "", 0, "", 0, 0},
      // A mobile number in the channel's nickname is masked with the open id's digest.
      {"mobileqq", "", "", "me13912345678", 1, "", 1, "me274B0887FC06", 1, 1},
      {"mobileqq", "", "", "me14512345678", 1, "", 1, "me14512345678", 1, 1},
      {"mobileqq", "", "", "0", 1, "", 1, "0", 1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type + " " + k.channelNick + " " + k.stored);
    thirdparty::Params p;
    p.Set("type", k.type);
    // An empty column means the parameter is absent, not present with an empty value.
    if (!k.code.empty()) p.Set("code", k.code);
    if (!k.from.empty()) p.Set("wechat_login_from", k.from);
    thirdparty::Result r;
    r.NickName = k.channelNick;
    r.Sex = k.channelSex;
    // The digest in the masked nickname row depends on this id; changing it changes that
    // expectation.
    r.OpenID = "open-1";
    auto got = checkSexAndNickname(p, r, 1234567, k.stored, k.storedSex);
    EXPECT_EQ(got.nickname, k.nick);
    EXPECT_EQ(got.sex, k.sex);
    EXPECT_EQ(got.flag, k.flag);
  }
}

TEST(Profile, LargeAvatarAndKey) {
  // "/132" stays although it ends in a number, because its only slash is the first character.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"https://x/a/132", "https://x/a/0"},
           {"/132", "/132"},
           {"/", "/"},
           {"x", "x"},
           {"https://x/a/0", "https://x/a/0"},
           {"https://x/a/-4", "https://x/a/-4"},
           {"https://x/a/b", "https://x/a/b"}}) {
    EXPECT_EQ(avatarToHD(in), out) << in;
  }
  configs::EnvOpt o;
  ASSERT_TRUE(configs::Install(o));
  EXPECT_EQ(AvatarKey(1234567, "u"), "img/4567/7b774effe4a349c6dd82ad4f4f21d34c.jpg");
  // A set Document adds a folder before the "4567" one and leaves the file name alone.
  o.AliOss.Document = "doc";
  ASSERT_TRUE(configs::Install(o));
  EXPECT_EQ(AvatarKey(1234567, "u"), "img/doc/4567/7b774effe4a349c6dd82ad4f4f21d34c.jpg");
}

TEST(Profile, UpdateBodies) {
  MsgRouteUpdate r;
  r.UserID = 0x01020304;
  r.AvatarID = -2;
  r.Sex = 1;
  r.AvatarURL = "s";
  r.AvatarURLHD = "h";
  r.Nickname = runtime::Utf8ToUtf16("a\xF0\x9F\x98\x80");  // a surrogate pair
  auto text = [](const gprotocol::Bytes& b) { return std::string(b.begin(), b.end()); };
  // Lengths are given explicitly because the bodies below contain zero bytes, at which a plain C
  // string would end.
  const std::string head = std::string("\x04\x03\x02\x01\xFE\xFF\xFF\xFF", 8);
  r.UpdateFlag = 1;
  EXPECT_EQ(text(EncodeMsgRouteUpdate(r)),
            head + std::string("\x01\x01s\0a\0\x3D\xD8\x00\xDE\0\0\0", 13));
  // Without bit 1 the nickname shrinks to its two-byte terminator, and bit 2 brings in the large
  // URL: 2 + 2 + 2 + 2 = 8 bytes.
  r.UpdateFlag = 6;
  EXPECT_EQ(text(EncodeMsgRouteUpdate(r)), head + std::string("\x06\x01s\0\0\0h\0", 8));
  r.UpdateFlag = 7;
  EXPECT_EQ(text(EncodeMsgRouteUpdate(r)),
            head + std::string("\x07\x01s\0a\0\x3D\xD8\x00\xDE\0\0h\0", 14));
}

}  // namespace
}  // namespace api::other
