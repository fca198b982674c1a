/*
 * Drives the adapters through one table in which a row gives a key, a query string and the
 * expected fields or error. One harness, configured once from kUserFrom, serves all rows, so they
 * share its settings and its log. A row states just the fields it is about. After the table the
 * test reads back the section that BiliBili stored and requires the log to be empty.
 */
#include "internal/thirdparty/clientstated/clientstated.h"

#include <gtest/gtest.h>

#include "internal/thirdparty/testkit/testkit.h"
#include "utils/codec.h"

namespace thirdparty::clientstated {
namespace {

using testkit::Want;
using utils::Md5Sum;

// The four userfrom numbers all differ, so a lookup under the wrong key shows up as a wrong
// number: vivoh5 has 44 of its own, yet its row expects vivo's 22. The wechat row expects 33, the
// entry of ysdk.
constexpr char kUserFrom[] = R"(userfrom:
  qq: 11
  vivo: 22
  ysdk: 33
  vivoh5: 44
bilibili:
  verify_url: https://bili.example.test/verify
  apps:
    1001: {app_id: 7, merchant_id: 8, server_id: 9, key: k, secret: bili-secret}
)";

std::string Upper(std::string s) {
  // The cast keeps negative char values away from toupper, for which they are undefined. The
  // result is the expected nickname of a ysdk login without one.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ClientStated, KeysAndParametersToResultOrRefusal) {
  testkit::AdapterHarness h;
  // Without a loaded configuration the rows would fail for reasons of their own, so the test stops
  // here.
  ASSERT_TRUE(h.Configure(kUserFrom));
  // Drops whatever configuring may have logged, so the check at the end covers the logins alone.
  h.ClearLog();
  // The apple row needs the hash twice: this value is the OpenID, and the MD5 of its text is both
  // UserName and fallback nickname.
  const std::string appleOpen = Md5Sum("abc");
  // Many rows sit on either side of a rule. For hxds, 0 is refused and 00 accepted; for ysdk,
  // sex=01 gives 0 because the text is compared with 1, not the number. Keys in the wrong case,
  // such as playerid or userid, must count as missing. Where two checks could fail, the empty
  // query fixes which message comes first: open_id before token for ttg, from before openid for
  // ysdk. An expected OpenID of "" records that bdmg, ttg, xd and ysdk leave that field unset.
  testkit::RunRows(h, {
      {.name = "apple", .key = "apple", .query = "uid=abc",
       .want = {.UserName = Md5Sum(appleOpen), .OpenID = appleOpen, .Sex = 1,
                .NickName = Md5Sum(appleOpen), .UserFrom = 0}},
      {.name = "apple nickname", .key = "apple", .query = "uid=abc&nickname=n%20k",
       .want = {.NickName = "n k"}},
      {.name = "apple no uid", .key = "apple", .query = "uid=",
       .want = {.Err = "param(uid) is required", .Msg = ""}},
      {.name = "bdmg gender 1", .key = "bdmg", .query = "openid=o1&gender=1&avatarurl=a",
       .want = {.UserName = "bm" + Md5Sum("o1"), .OpenID = "", .Sex = 1,
                .AvatarURL = "a", .NickName = "bm" + Md5Sum("o1")}},
      {.name = "bdmg gender 2", .key = "bdmg", .query = "openid=o1&gender=2", .want = {.Sex = 0}},
      {.name = "bdmg no openid", .key = "bdmg", .query = "gender=1",
       .want = {.Err = "param(openid) is required"}},
      {.name = "bilibili nine letters keep eight", .key = "bilibili",
       .query = "openid=b1&username=abcdefghi",
       .want = {.UserName = "biligameb1", .OpenID = "b1", .Sex = 0, .AvatarURL = "",
                .NickName = "abcdefgh"}},
      {.name = "bilibili nickname from the account name", .key = "bilibili", .query = "openid=b1",
       .want = {.NickName = "biligame"}},
      {.name = "bilibili no openid", .key = "bilibili", .query = "",
       .want = {.Err = "param(openid) is required"}},
      {.name = "facebook", .key = "facebook", .query = "fid=f1&userName=F",
       .want = {.UserName = "fb-f1", .OpenID = "f1", .Sex = 1, .NickName = "F"}},
      {.name = "facebook no fid", .key = "facebook", .query = "username=F",
       .want = {.Err = "params(fid) is required"}},
      {.name = "huawei", .key = "huawei", .query = "playerId=p1",
       .want = {.UserName = "hwp1", .OpenID = "p1", .Sex = 1, .NickName = "hwp1"}},
      {.name = "huawei display name", .key = "huawei", .query = "playerId=p1&displayName=D",
       .want = {.NickName = "D"}},
      {.name = "huawei no player", .key = "huawei", .query = "playerid=p1",
       .want = {.Err = "param(playerId) is required"}},
      {.name = "hxds 0 refused", .key = "hxds", .query = "uid=0",
       .want = {.Err = "illegal param(uid): 0", .Msg = ""}},
      {.name = "hxds 00 accepted", .key = "hxds", .query = "uid=00&uname=U",
       .want = {.UserName = "hxds00", .OpenID = "00", .Sex = 1, .NickName = "U"}},
      {.name = "hxds no uid", .key = "hxds", .query = "", .want = {.Err = "param(uid) is required"}},
      {.name = "kuaigame", .key = "kuaigame", .query = "userID=k1&avatarUrl=a",
       .want = {.UserName = "k1", .OpenID = "k1", .Sex = 0, .AvatarURL = "a", .NickName = ""}},
      {.name = "kuaigame no user", .key = "kuaigame", .query = "userid=k1",
       .want = {.Err = "param(userID) is required"}},
      {.name = "ttg", .key = "ttg", .query = "open_id=t1&token=x&avatar=a",
       .want = {.UserName = "ttg" + Md5Sum("t1"), .OpenID = "", .Sex = 0, .AvatarURL = "a",
                .NickName = "ttg" + Md5Sum("t1")}},
      {.name = "ttg empty token", .key = "ttg", .query = "open_id=t1&token=",
       .want = {.Err = "param(token) is required"}},
      {.name = "ttg no open id first", .key = "ttg", .query = "",
       .want = {.Err = "param(open_id) is required"}},
      {.name = "vivoh5 takes the vivo channel", .key = "vivoh5", .query = "openid=v1&avatar=a",
       .want = {.UserName = "vv" + Md5Sum("v1"), .OpenID = Md5Sum("v1"), .Sex = 1,
                .AvatarURL = "a", .UserFrom = 22}},
      {.name = "vivoh5 no openid", .key = "vivoh5", .query = "",
       .want = {.Err = "param(openid) is required"}},
      {.name = "xd sex x", .key = "xd", .query = "xduid=x1&sex=x&avater_url=a",
       .want = {.UserName = "xd" + Md5Sum("x1"), .OpenID = "", .Sex = 1, .AvatarURL = "a"}},
      {.name = "xd sex 2", .key = "xd", .query = "xduid=x1&sex=2&nick_name=N",
       .want = {.Sex = 0, .NickName = "N"}},
      {.name = "xd no uid", .key = "xd", .query = "sex=2",
       .want = {.Err = "param(xduid) is required"}},
      {.name = "ysdk qq", .key = "ysdk", .query = "from=qq&openid=q1&sex=1",
       .want = {.UserName = "qq" + Md5Sum("q1"), .OpenID = "", .Sex = 1,
                .NickName = Upper(Md5Sum("q1")), .UserFrom = 11}},
      {.name = "ysdk wechat", .key = "ysdk", .query = "from=wechat&openid=w1&sex=01&nickname=N",
       .want = {.UserName = "wx" + Md5Sum("w1"), .Sex = 0, .NickName = "N", .UserFrom = 33}},
      {.name = "ysdk QQ", .key = "ysdk", .query = "from=QQ&openid=q1",
       .want = {.Err = "illegal param(from): QQ"}},
      {.name = "ysdk from before openid", .key = "ysdk", .query = "",
       .want = {.Err = "illegal param(from): "}},
      {.name = "ysdk no openid", .key = "ysdk", .query = "from=qq",
       .want = {.Err = "param(openid) is required"}},
  });
  // The bilibili section is read although the login does not use it.
  auto bili = std::dynamic_pointer_cast<BiliBili>(Get("bilibili")->adapter());
  // The cast gives null if the key holds an adapter of another class, and the lines below
  // dereference the pointer, so this has to be an ASSERT.
  ASSERT_NE(bili, nullptr);
  EXPECT_EQ(bili->conf().VerifyUrl, "https://bili.example.test/verify");
  // at() throws if 1001 was not read, which GoogleTest reports as a failure; operator[] is no
  // option on the const map that conf() returns.
  EXPECT_EQ(bili->conf().Apps.at(1001).ServerID, 9);
  // Both fields are compared with the values in kUserFrom, so a key bound to the wrong member of
  // EntityApp would show here.
  EXPECT_EQ(bili->conf().Apps.at(1001).Secret, "bili-secret");
  // These adapters write no log lines.
  EXPECT_EQ(h.LogText(), "");
}

}  // namespace
}  // namespace thirdparty::clientstated
