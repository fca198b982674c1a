// No configured secret of any adapter reaches an error, a reply text, a Result or the log,
// whatever the channel answers.
#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/stores.h"
#include "internal/thirdparty/testkit/md5.h"
#include "internal/thirdparty/testkit/testkit.h"
#include "tests/support/test_keys.h"

namespace thirdparty::testkit {
namespace {

// A player-sign section whose application 0 (the sweep's requests) signs with the test key.
std::string PlayerSignSection(std::string_view appKey) {
  // The three rows built on this section list k.pkcs8Base64 among their secrets, so the private
  // key has to go into the text in exactly that encoding. With another encoding of the same key
  // the sweep would search for a string that was not configured.
  const auto& k = testsupport::TestRSAKey::Shared();
  // appKey is pasted in as it comes, so the row decides how the YAML key is written: the hwjos row
  // passes the quote marks along and gets a quoted 0, the other two get a bare one. The two-space
  // indent puts the application under apps. The base64 alphabet has no comma, colon or brace, so
  // both keys can stand unquoted inside the flow map. The {fake} marker is not filled in here and
  // goes out as it stands.
  return "api_url: {fake}/check\nmethod_check_player_sign: m\napps:\n  " + std::string(appKey) +
         ": {app_id: a, cp_id: c, pub_key: " + k.pkixBase64 + ", pri_key: " + k.pkcs8Base64 + "}\n";
}

// Shared by the huaweih5, hwjos and hwquickgame rows. Both queries carry the same playerSSign
// text, and those rows repeat it in their secrets; change it in one place only and the sweep looks
// for a text that no request contains. The second query adds an openid and leaves out ts and
// playerLevel, so the rows are tried with both shapes of request.
const std::vector<std::string> kPlayerSignQueries = {
    "playerId=p1&ts=1&playerLevel=2&playerSSign=hw-sweep-player-sign",
    "openid=o1&playerId=p1&playerSSign=hw-sweep-player-sign"};

// The application records of the keys that read their secret there.
class SweepInfos : public AppInfoSource {
  // The key is ignored and the lookup succeeds for whichever one is asked, so no row can stop at a
  // missing record. That matters for wechat: its section holds only URLs, and the application
  // secret it must keep hidden comes from this record.
  boost::asio::awaitable<runtime::Result<std::shared_ptr<AppInfo>>> GetAppInfo(
      std::string) override {
    // Each call makes a new record, so a caller that changes the one it got cannot alter what a
    // later row receives. The AppSecret text has to stay the same as the one in the wechat row's
    // secrets, or that row would no longer look for the value the adapter was given.
    co_return std::make_shared<AppInfo>(
        AppInfo{.AppKey = "sweep-app-key", .AppSecret = "sweep-app-secret"});
  }
  // The second stage of a lookup, which may complete the record of the first. The ids and the key
  // are unnamed because this source has nothing to add for any of them.
  boost::asio::awaitable<std::shared_ptr<AppInfo>> GetAppInfoFromMysql(
      std::string, std::shared_ptr<AppInfo> in, std::uint32_t, std::uint32_t) override {
    // The record comes back unchanged, and a null one stays null. A caller that passes on what
    // GetAppInfo returned therefore goes ahead with the same key and secret.
    co_return in;
  }
};

// A ximi signature block over a record, made with the test key.
std::string XimiSign() {
  // The result is spliced straight into a query string by the ximi row; hex digits need no
  // percent-encoding there. That row configures the public half of the same test key, so the block
  // matches its section. Uid is 5 in the record and uid=5 in the row's first query, and the two
  // should be changed together.
  return HexLower(testsupport::PrivateEncryptRSA(testsupport::TestRSAKey::Shared().pkcs8Der,
                                                 R"({"Chanelid":7,"Uid":5,"Token":"t"})"));
}

// A row gives an adapter's key, its YAML section, the texts that must not show, and the queries to
// send. Only what is in secrets is searched for, so a new secret in a section has to be added
// there too, as do tokens that arrive in a query. Several queries in a row lead to different
// branches, such as jl with a matching sign and a bad one. In the meituan and vodidavi rows the
// 80-character openid contains the 64-character key text, so echoing that openid whole would count
// as showing the key.
TEST(SecretSweep, NoConfiguredSecretShows) {
  // The rows use different encodings of this one key: samsang configures the PKCS#1 text and the
  // three player-sign rows the PKCS#8 text. These are different strings, so each row has to list
  // the encoding that its own section holds. The ximi row configures only the public half and
  // lists no key.
  const auto& k = testsupport::TestRSAKey::Shared();
  // This has to come before the sweep, since adapters ask the source while a request is being
  // verified. The source is set for the whole process rather than per row, which is why one object
  // that answers every key serves the entire table.
  SetAppInfoSource(std::make_shared<SweepInfos>());
  // One row per channel key with a secret in its section, sorted by key.
  RunSecretSweep({
      {.key = "baidu",
       .section = "baidu_login_state_url: {fake}/s\n"
                  "apps:\n  0: {id: bd1, key: bd-sweep-key, secret: bd-sweep-secret}\n",
       .secrets = {"bd-sweep-key", "bd-sweep-secret", "bd-sweep-token"},
       .queries = {"access_token=bd-sweep-token"}},
      {.key = "baidunet",
       .section = "baidunet_login_state_url: {fake}/s\n"
                  "apps:\n  0: {id: bn1, key: bn-sweep-key, secret: bn-sweep-secret}\n",
       .secrets = {"bn-sweep-key", "bn-sweep-secret", "bn-sweep-token"},
       .queries = {"access_token=bn-sweep-token"}},
      {.key = "bilibili",
       .section = "apps:\n  1001: {key: bili-sweep-key, secret: bili-sweep-secret}\n",
       .secrets = {"bili-sweep-key", "bili-sweep-secret"},
       .queries = {"openid=b1", ""}},
      {.key = "chigua",
       .section = "app_id: a1\napp_key: cg-sweep-key\nverify_url: {fake}/v\n",
       .secrets = {"cg-sweep-key", "cg-sweep-token"},
       .queries = {"uid=u1&token=cg-sweep-token"}},
      {.key = "dd",
       .section = "userinfo_url: {fake}/index.php\nkey: dd-key\nsecret: dd-sweep-secret\n",
       .secrets = {"dd-sweep-secret", "dd-sweep-token"},
       .queries = {"openid=o1&token=dd-sweep-token"}},
      {.key = "douyin",
       .section = "verify_user_url: {fake}/v\napps:\n  0: {id: 1, secret: dy-sweep-secret}\n",
       .secrets = {"dy-sweep-secret", "dy-sweep-token"},
       .queries = {"access_token=dy-sweep-token"}},
      {.key = "douyinh5",
       .section = "app_id: tt1\nsecret: dy-sweep-secret\njscode2session_url: {fake}/s\n",
       .secrets = {"dy-sweep-secret"},
       .queries = {"code=c1", "code=c1&anonymous_code=a1", "openid=o1"}},
      {.key = "gold",
       .section = "verify_session_url: {fake}/v\napps:\n  0: {id: g1, key: gold-sweep-key, secret: "
                  "gold-sweep-secret}\n",
       .secrets = {"gold-sweep-key", "gold-sweep-secret", "gold-sweep-session"},
       .queries = {"session=gold-sweep-session&uid=u1"}},
      {.key = "h5",
       .section = "url: {fake}\npath: /u\napp_id: h5app\nsecret: h5-sweep-secret\n",
       .secrets = {"h5-sweep-secret", "h5-sweep-token"},
       .queries = {"openId=o1&accessToken=h5-sweep-token"}},
      {.key = "huaweih5",
       .section = PlayerSignSection("0"),
       .secrets = {k.pkcs8Base64, "hw-sweep-player-sign"},
       .queries = kPlayerSignQueries},
      {.key = "hwjos",
       .section = PlayerSignSection("\"0\""),
       .secrets = {k.pkcs8Base64, "hw-sweep-player-sign"},
       .queries = kPlayerSignQueries},
      {.key = "hwquickgame",
       .section = PlayerSignSection("0"),
       .secrets = {k.pkcs8Base64, "hw-sweep-player-sign"},
       .queries = kPlayerSignQueries},
      {.key = "jd",
       .section = "version: \"1\"\nvender_id: v1\nkey: jd-sweep-key\ncheck_pin_url: {fake}/c\n",
       .secrets = {"jd-sweep-key", "jd-sweep-ticket"},
       .queries = {"ticket=jd-sweep-ticket"}},
      {.key = "jl",
       .section = "third_id: tp\napp_key: jl-sweep-key\nuserinfo_url: {g1: {fake}/g1}\n",
       .secrets = {"jl-sweep-key"},
       .queries = {"uid=u1&game_id=g1&sign=" +
                       Md5Hex("appkey=jl-sweep-key&game_id=g1&is_test=0&uid=u1"),
                   "uid=u1&game_id=g1&sign=bad"}},
      {.key = "kayou",
       .section = "appinfos:\n  release: {pro_url: \"{fake}/k\", appid: a1, secret: "
                  "ky-sweep-secret}\n",
       .secrets = {"ky-sweep-secret"},
       .queries = {"fid=f1", "fid=f1&channel=debug"}},
      {.key = "kuaishoumul",
       .section = "user_info_url: {fake}/u\napps:\n  0-0: {appid: ks-sweep-app}\n",
       .secrets = {"ks-sweep-token"},
       .queries = {"game_id=g1&game_token=ks-sweep-token"}},
      {.key = "laiyouxi",
       .section = "release: {pro_url: \"{fake}/l\", app_id: a1, secret: lyx-sweep-secret}\n",
       .secrets = {"lyx-sweep-secret", "lyx-sweep-token"},
       .queries = {"uid=u1&usertoken=lyx-sweep-token"}},
      {.key = "letu",
       .section = "userinfo_url: \"{fake}/u\"\n",
       .secrets = {"letu-sweep-token"},
       .queries = {"openid=o1&token=letu-sweep-token"}},
      {.key = "lh",
       .section = "lh: {userinfo_url: {fake}/u, key: lh-sweep-key, secret: lh-sweep-secret}\n"
                  "qy: {userinfo_url: {fake}/q, key: qy-sweep-key, secret: qy-sweep-secret}\n",
       .secrets = {"lh-sweep-secret", "qy-sweep-secret", "lh-sweep-token"},
       .queries = {"accessToken=lh-sweep-token", "accessToken=lh-sweep-token&channel=qy"}},
      {.key = "liantongh5",
       .section = "app_id: ua1\nlogin_key: lt-sweep-key\nverify_user_url: \"{fake}/v?g=1\"\n"
                  "role_callback_url: {fake}/role\n",
       .secrets = {"lt-sweep-key", "lt-sweep-token"},
       .queries = {"time=1&u_token=lt-sweep-token", "openid=o1"}},
      {.key = "login360",
       .section = "verify_login_url: \"{fake}/u?access_token=%s\"\n",
       .secrets = {"q360-sweep-token"},
       .queries = {"access_token=q360-sweep-token", "openid=o1"}},
      {.key = "meituan",
       .section = "jscode2session_url: {fake}/j\naes_key_32B_hex: " + std::string(64, 'd') +
                  "\napps:\n  0: {app_id: mt-app, secret: mt-sweep-secret}\n",
       .secrets = {std::string(64, 'd'), "mt-sweep-secret", "mt-sweep-code"},
       .queries = {"code=mt-sweep-code", "openid=" + std::string(80, 'd')}},
      {.key = "meizu",
       .section = "check_session_url: {fake}/c\n"
                  "apps:\n  0: {id: mz1, key: mz-sweep-key, secret: mz-sweep-secret}\n",
       .secrets = {"mz-sweep-key", "mz-sweep-secret", "mz-sweep-session"},
       .queries = {"uid=u1&session=mz-sweep-session&name=n", "uid=u1"}},
      {.key = "mih5",
       .section = "api_url: {fake}/v\napps:\n  0: {id: h1, key: mih5-sweep-key, secret: "
                  "mih5-sweep-secret}\n",
       .secrets = {"mih5-sweep-key", "mih5-sweep-secret", "mih5-sweep-session"},
       .queries = {"session=mih5-sweep-session&uid=u1"}},
      {.key = "miweb",
       .section = "api_url: {fake}/v\napps:\n  0: {game_id: g1, secret_key: miweb-sweep-secret, "
                  "app_id: w1}\n",
       .secrets = {"miweb-sweep-secret", "miweb-sweep-token", "miweb-sweep-session"},
       .queries = {"token=miweb-sweep-token&session=miweb-sweep-session&uid=1"}},
      {.key = "moston",
       .section = "access_token_url: {fake}/t?key=%s&secret=%s&code=%s\n"
                  "userinfo_url: {fake}/u?access_token=%s&open_id=%s\n"
                  "key: ms-sweep-key\nsecret: ms-sweep-secret\n",
       .secrets = {"ms-sweep-key", "ms-sweep-secret", "ms-sweep-code"},
       .queries = {"code=ms-sweep-code", "openid=o1", ""}},
      {.key = "oppo",
       .section = "user_info_url: {fake}/u\npub_key: pk\napps:\n  0: {id: i1, key: oppo-sweep-key, "
                  "secret: oppo-sweep-secret}\n",
       .secrets = {"oppo-sweep-secret", "oppo-sweep-token"},
       .queries = {"token=oppo-sweep-token&ssoid=s1"}},
      {.key = "oppomini",
       .section = "userinfo_url: {fake}/u\napps:\n  0: {pkg_name: p, key: om-sweep-key, secret: "
                  "om-sweep-secret}\n",
       .secrets = {"om-sweep-key", "om-sweep-secret", "om-sweep-token"},
       .queries = {"token=om-sweep-token"}},
      {.key = "qihu360",
       .section = "auth_url: \"{fake}/a?token=%s&app=%d\"\n"
                  "apps:\n  0: {id: l1, key: ln-sweep-key, secret: ln-sweep-secret}\n",
       .secrets = {"ln-sweep-key", "ln-sweep-secret", "ln-sweep-token"},
       .queries = {"token=ln-sweep-token"}},
      {.key = "qq",
       .section = "code2session_url: {fake}/s?appid=%s&secret=%s&js_code=%s\n"
                  "apps:\n  0: {id: q1, secret: qq-sweep-secret}\n",
       .secrets = {"qq-sweep-secret", "qq-sweep-code"},
       .queries = {"code=qq-sweep-code&appid=a", "code=qq-sweep-code&appid=a&encryptedData=YWJj&iv=ZGVm",
                   "openid=o1", "code=c1"}},
      {.key = "samsang",
       .section =
           "token_info_url: \"{fake}/t?a=%d&t=%s&s=%s\"\napps:\n  0: {app_id: s1, pub_key: " +
           k.pkixBase64 + ", pri_key: " + k.pkcs1Base64 + "}\n",
       .secrets = {k.pkcs1Base64, "ss-sweep-token"},
       .queries = {"is_newsx=1&token=ss-sweep-token",
                   "iapppayUserid=1&samGlobalID=g&tokenMsg=ss-sweep-token"}},
      {.key = "tessim",
       .section = "7:\n  1: tessim-app-key-16\n",
       .secrets = {"tessim-app-key-16"},
       .queries = {"openid=", "openid=not-sealed"}},
      {.key = "toutiao",
       .section = "check_user_url: {fake}/c\n"
                  "apps:\n  0: {client_key: ck, client_secret: tt-sweep-secret, pay_key: tt-sweep-pay}\n",
       .secrets = {"tt-sweep-secret", "tt-sweep-pay", "tt-sweep-token"},
       .queries = {"uid=u1&token=tt-sweep-token"}},
      {.key = "vivo",
       .section = "verify_login_url: {fake}/v\n",
       .secrets = {"vivo-sweep-token"},
       .queries = {"authtoken=vivo-sweep-token&username=u", "openid=o1", "authtoken=t"}},
      {.key = "vodidavi",
       .section = "aes_key_32B_hex: " + std::string(64, 'c') +
                  "\nendpoint: \"{fake}\"\nid: vd-sweep-id\nsecret: vd-sweep-secret\n",
       .secrets = {std::string(64, 'c'), "vd-sweep-secret", "vd-sweep-token"},
       .queries = {"access_token=vd-sweep-token", "openid=" + std::string(80, 'c')}},
      {.key = "wechat",
       .section = "oauth2_url: {fake}/o?appid=%s&secret=%s&code=%s\n"
                  "userinfo_url: {fake}/u?access_token=%s&openid=%s\n"
                  "jscode2session_url: {fake}/j?appid=%s&secret=%s&js_code=%s\n",
       .secrets = {"sweep-app-secret", "wx-sweep-code"},
       .queries = {"wechat_id=wx1&code=wx-sweep-code", "wechat_id=wx1&code=c1&openid=o1",
                   "wechat_id=wx1&openid=o1", "code=c1"}},
      {.key = "wechath5",
       .section = "userinfo_url: {fake}/user\n",
       .secrets = {"wx-sweep-token"},
       .queries = {"accessToken=wx-sweep-token", ""}},
      {.key = "xiaomi",
       .section = "verify_session_url: {fake}/v\napps:\n  0: {id: x1, key: xiaomi-sweep-key, "
                  "secret: xiaomi-sweep-secret}\n",
       .secrets = {"xiaomi-sweep-key", "xiaomi-sweep-secret", "xiaomi-sweep-session"},
       .queries = {"session=xiaomi-sweep-session&uid=u1", "session=s&uid="}},
      {.key = "ximi",
       .section = "get_userinfo_url: \"{fake}/o?d=%s\"\n"
                  "get_userinfo_url_new: \"{fake}/n?u=%d&c=%d&s=%s\"\npub_key: " +
                  k.pkixBase64 + "\n",
       .secrets = {"xm-sweep-token"},
       .queries = {"sign=" + XimiSign() + "&uid=5&usertoken=xm-sweep-token",
                   "isnew=1&sign=" + XimiSign()}},
  });
  // Takes the sweep's records away again, so that a later test in the same program does not find
  // them. A fatal assertion inside RunSecretSweep returns only from that function, so this line is
  // still reached after such a failure.
  SetAppInfoSource(nullptr);
}

}  // namespace
}  // namespace thirdparty::testkit
