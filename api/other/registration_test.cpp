/*
 * Checks the registration builders, the encoded body and the reply decoder byte by byte, without a
 * database server. The fixture installs a small configuration and a one-word filter for the whole
 * suite, and its tests build requests on the same node values, so the expected bytes follow from
 * those settings. The refusal test fills bare parameters instead, and the reply test needs no
 * fixture because decoding reads no configuration.
 */
#include "api/other/registration.h"

#include <gtest/gtest.h>

#include <memory>

#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/pkg/utils/wordfilter.h"

namespace api::other {
namespace {

// Global because the word source is given as a plain function, which can't capture the filter.
std::shared_ptr<const pkgutils::WordFilter> gWords;
std::shared_ptr<const pkgutils::WordFilter> Words() { return gWords; }

class Registration : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The assertions stop the setup if a
  // configuration is not accepted.
  static void SetUpTestSuite() {
    configs::EnvOpt o;
    // Shares no bit with the client type 0x0003 of the requests, so both parts show in the joined
    // value.
    o.Brand.Client = 0x0100;
    configs::EntityRegGive give;
    // Listed in descending id, so the ascending order expected in the body is really tested; the
    // negative count shows that the sign is kept over 64 bits.
    give.Ext = {{30, -5}, {7, 1000}};
    o.RegGive = give;
    ASSERT_TRUE(configs::Install(o));
    ASSERT_TRUE(configs::InitThirdPartyText("userfrom:\n  brand: 9\n", "t.yaml"));
    auto w = std::make_shared<pkgutils::WordFilter>();
    w->AddWord("bad");
    gWords = w;
    pkgutils::SetBadWordSource(&Words);
  }
  // Takes the filter out again, so that suites run later in the same process don't see the word
  // "bad".
  static void TearDownTestSuite() { pkgutils::SetBadWordSource(nullptr); }

  // The numbers are easy to find in the bytes: 1001 is 0x03E9, 31 is 0x1F, 77 is 0x4D and the
  // address is 127.0.0.1.
  static thirdparty::Params Request(std::initializer_list<std::pair<std::string, std::string>> kv) {
    thirdparty::Params p;
    p.NodeContext.AppID = 1001;
    p.NodeContext.ChannelID = 31;
    p.NodeContext.ClientType = 0x0003;
    p.NodeContext.Version = 77;
    p.NodeContext.IP = 0x7F000001;
    for (const auto& [k, v] : kv) p.Set(k, v);
    return p;
  }
};

// Does no bounds check: `at + n` must lie within the body, so the size is asserted before this is
// used.
std::string Field(const gprotocol::Bytes& b, std::size_t at, std::size_t n) {
  return std::string(b.begin() + at, b.begin() + at + n);
}

// Fixes the reply and the error text of each refusal. Some cases lack later parameters too and so
// also fix the order of the checks.
TEST_F(Registration, AccountBuilderRefusals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> kv;
    std::string text, err;
  };
  const std::string full = "password=x";
  const std::vector<Case> cases = {
      {{{"username", "alice"}}, "return {status=120,msg=\"系统错误，请稍后重试120\"}",
       "param(type) is required"},
      {{{"type", "  "}, {"username", "alice"}}, "return {status=120,msg=\"系统错误，请稍后重试120\"}",
       "param(type) is required"},
      {{{"type", "username"}, {"username", " "}, {"password", "p"}, {"udid", "d"}},
       "return {status=119,msg=\"用户名不能为空\"}", "param(username) is required"},
      {{{"type", "username"}, {"username", "alice"}, {"udid", "d"}},
       "return {status=119,msg=\"密码不能为空\"}", "param(password) is required"},
      {{{"type", "username"}, {"username", "alice"}, {"password", "p"}},
       "return {status=119,msg=\"设备码不能为空\"}", "param(udid) is required"},
      {{{"type", "username"}, {"username", "mybadname"}, {"password", "p"}, {"udid", "d"}},
       "return {status=10000,msg=\"用户名非法, 包含敏感词bad\"}", "param(username) is invalid"},
      // Only the exact "true" skips the check.
      {{{"type", "username"}, {"username", "mybadname"}, {"skipBadWord", "TRUE"}, {"password", "p"},
        {"udid", "d"}},
       "return {status=10000,msg=\"用户名非法, 包含敏感词bad\"}", "param(username) is invalid"},
      // A zero byte does not hide the rest from the check: the value ends there.
      {{{"type", "username"}, {"username", std::string("ok\0x", 4)}, {"password", std::string("\0p", 2)},
        {"udid", "d"}},
       "return {status=119,msg=\"密码不能为空\"}", "param(password) is required"},
      // Letters then 138 and eight digits are not a phone number: checked.
      {{{"type", "username"}, {"username", "bad13812345678"}, {"password", "p"}, {"udid", "d"}},
       "return {status=10000,msg=\"用户名非法, 包含敏感词bad\"}", "param(username) is invalid"},
  };
  for (const auto& k : cases) {
    // No node values are needed, because a refusal returns before the builder reads them.
    thirdparty::Params p;
    for (const auto& [key, v] : k.kv) p.Set(key, v);
    auto r = NewMsgRouteRegisterAccount(p);
    SCOPED_TRACE(k.err);
    EXPECT_FALSE(r.record.has_value());
    EXPECT_EQ(r.text, k.text);
    // Fatal, as the next line dereferences the error.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), k.err);
  }
}

TEST_F(Registration, AccountBuilderRecords) {
  struct Case {
    std::string username, skip, nickname, wantNickname;
  };
  // "a bad guy" passes two steps: the filter gives "a *** guy", nine characters, and the
  // shortening keeps "a *", adds a star and ends with " guy". "ABCDEFG" has exactly seven
  // characters, so it is lower-cased but not shortened. The empty nickname becomes the start of
  // the MD5 of "alice".
  const std::vector<Case> cases = {
      {"alice", "", "abcdefgh", "abc*efgh"},
      {"alice", "", "ABCDEFG", "abcdefg"},
      {"alice", "", "", "6384e2b2184b"},
      {"alice", "", "a bad guy", "a ** guy"},
      {"mybadname", "true", "x", "x"},
      {"13812345678", "", "x", "x"},        // a phone number is not checked
      {"bad15912345678", "", "x", "x"},     // the later alternatives match anywhere
      {"bad16212345678", "", "x", "x"},     // 162 is a mobile prefix for registrations
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.username + " " + k.nickname);
    // The spaces around the name check the trimming, as the record must hold the name without
    // them.
    auto p = Request({{"type", "username"}, {"username", " " + k.username + " "},
                      {"skipBadWord", k.skip}, {"password", "Secret12"}, {"udid", "dev-1"},
                      {"nickname", k.nickname}});
    auto r = NewMsgRouteRegisterAccount(p);
    ASSERT_TRUE(r.record) << r.text;
    EXPECT_EQ(r.record->NicknameText(), k.wantNickname);
    EXPECT_EQ(r.record->NameText(), k.username);
  }

  // Both texts are longer than their fields: 200 bytes for 128 and 50 for 42. The checks below
  // show that they are cut and don't run into the next field.
  auto p = Request({{"type", "username"}, {"username", std::string(200, 'n')}, {"password", "sEcReT12"},
                    {"udid", std::string(50, 'u')}});
  auto r = NewMsgRouteRegisterAccount(p);
  ASSERT_TRUE(r.record);
  const auto b = r.record->Encode();
  ASSERT_EQ(b.size(), 477u);
  // The request carries version 77, but the account builder leaves the field zero.
  EXPECT_EQ(Field(b, 0, 8), std::string(8, '\0'));        // version
  // The explicit length is needed, since a string made from the bare literal would end at its
  // first zero. 1001 is 0x03E9, low byte first.
  EXPECT_EQ(Field(b, 12, 4), std::string("\xE9\x03\0\0", 4));
  EXPECT_EQ(Field(b, 16, 4), std::string("\x1F\0\0\0", 4));
  EXPECT_EQ(Field(b, 20, 2), std::string("\x03\x01", 2));  // brand client OR the client's
  EXPECT_EQ(Field(b, 22, 2), std::string("\x09\0", 2));    // the "brand" channel id
  EXPECT_EQ(Field(b, 98, 128), std::string(128, 'n'));
  // The digest is of the upper-cased password, so the letter case in the request has no effect on
  // it.
  EXPECT_EQ(Field(b, 226, 16),
            std::string("\xf0\xeb\xde\x3a\x2e\x25\x1c\x5e\x74\x9f\x1f\x00\x86\x5a\xca\x7e", 16));
  EXPECT_EQ(Field(b, 242, 128), std::string(128, '\0'));
  EXPECT_EQ(Field(b, 370, 42), std::string(42, 'u'));
  // The 64 address bytes and the single sex byte after them.
  EXPECT_EQ(Field(b, 412, 65), std::string(65, '\0'));    // no address, sex 0
}

// Covers the three sources of a channel nickname (given, generated, kept empty or "0") together
// with the mapping of the sex.
TEST_F(Registration, ChannelBuilderNicknameAndSex) {
  struct Case {
    std::string nickname;
    int sex;
    std::string loginFrom, loginType;
    std::string wantResult;  // the rewritten Result.NickName
    std::uint8_t wantSex;
  };
  // 145 is not a listed prefix, so that number stays, while 139 and 147 are replaced by the same
  // twelve digits because the OpenID is the same. The sexes -1 and 5 count as 1, and a login type
  // of "1" turns 2 into 1.
  const std::vector<Case> cases = {
      {"", 0, "", "", "24920DECF83F", 0},
      {"0", 2, "1", "", "24920DECF83F", 0},
      {"0", 1, "2", "", "0", 1},
      {"", -1, "2", "", "", 1},
      {"Tom 13912345678", 5, "", "1", "Tom 274B0887FC06", 1},
      {"Tom 14512345678", 0, "", "x", "Tom 14512345678", 0},
      {"bad 14712345678!", 2, "", "1", "*** 274B0887FC06!", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.nickname);
    auto p = Request({{"udid", "dev"}, {"wechat_login_from", k.loginFrom},
                      {"wechat_login_type", k.loginType}});
    thirdparty::Result res;
    res.NickName = k.nickname;
    res.Sex = k.sex;
    res.OpenID = "open-1";
    res.UserName = "acc";
    res.UserFrom = 35;
    // The fixed second makes the generated nickname the same on each run.
    auto rec = NewMsgRouteRegisterThirdparty(p, res, 1700000000);
    EXPECT_EQ(res.NickName, k.wantResult);
    // The result keeps its letter case and the record is lower-cased, so the expected text is
    // lowered before comparing.
    std::string lower = k.wantResult;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(rec.NicknameText(), lower);
    EXPECT_EQ(rec.Sex, k.wantSex);
  }
}

// Compares the whole channel body, record and trailer, with bytes written out by hand.
TEST_F(Registration, ChannelBodyBytes) {
  // The zero byte ends the device code: "zz" must not reach the record.
  auto p = Request({{"udid", std::string("dev\0zz", 6)}});
  thirdparty::Result res;
  res.NickName = "ÄBC";
  res.UserName = "acc";
  res.UserFrom = 35;
  auto rec = NewMsgRouteRegisterThirdparty(p, res, 1);
  RegisterTrailer t{"union", "open", RegistrationGifts(), "src", "wechat", "city"};
  const auto b = EncodeRegisterBody(rec, t);
  // After the record come one zero byte, "union" and "open" with their closing zeros (6 and 5),
  // two gifts of 12, then "src", "wechat" and "city" with theirs (4, 7 and 5): 529 bytes in all.
  ASSERT_EQ(b.size(), 477u + 1 + 6 + 5 + 24 + 4 + 7 + 5);
  // The channel builder does copy the version: 77 is 0x4D.
  EXPECT_EQ(Field(b, 0, 8), std::string("\x4D\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(Field(b, 22, 4), std::string("\x23\0\x02\0", 4));  // user from, two gifts
  // "Ä" is lowered to U+00E4, one UTF-16 unit, which shows that the case mapping goes beyond
  // ASCII.
  EXPECT_EQ(Field(b, 26, 8), std::string("\xE4\0b\0c\0\0\0", 8));
  EXPECT_EQ(Field(b, 98, 4), std::string("acc\0", 4));
  EXPECT_EQ(Field(b, 370, 4), std::string("dev\0", 4));
  EXPECT_EQ(Field(b, 412, 10), std::string("127.0.0.1\0", 10));
  EXPECT_EQ(b[476], 0);
  // Gifts in ascending prop id, 12 bytes each.
  const std::string trailer = std::string("\0union\0open\0", 12) +
                              std::string("\x07\0\0\0\xE8\x03\0\0\0\0\0\0", 12) +
                              std::string("\x1E\0\0\0\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12) +
                              std::string("src\0wechat\0city\0", 16);
  EXPECT_EQ(Field(b, 477, b.size() - 477), trailer);

  // Without gifts and texts: the record and six zero bytes around the type.
  MsgRouteRegister empty;
  empty.InitPropTypeCount = 5;  // the trailer's gifts decide
  const auto e = EncodeRegisterBody(empty, RegisterTrailer{.Type = "phone"});
  // Six zeros are the one after the record and the ends of five texts; the other five bytes are
  // the letters of "phone".
  EXPECT_EQ(e.size(), 477u + 6 + 5);
  // The 5 set above is gone: the count written is the size of the empty gift list.
  EXPECT_EQ(Field(e, 24, 2), std::string(2, '\0'));
}

TEST(RegistrationReply, ShortAndLongBodies) {
  // Longer than the 135 bytes that are read; the 9 at offset 150 lies beyond them and must not
  // matter.
  gprotocol::Bytes b(200, 0);
  std::memcpy(b.data(), "acc", 3);
  // Low byte first: 0x39, 0x30 and two zeros read as 0x3039, which is 12345.
  b[128] = 0x39;
  b[129] = 0x30;
  b[132] = 35;
  b[134] = 254;
  b[150] = 9;
  auto r = DecodeMsgRouteRegisterReply(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Username, "acc");
  EXPECT_EQ(r->UserID, 0x3039u);
  EXPECT_EQ(r->UserFrom, 35);
  EXPECT_EQ(r->Result, 254);
  // Both sides of the limit: 134 bytes lack the result byte and are refused, 135 are just enough.
  b.resize(134);
  EXPECT_FALSE(DecodeMsgRouteRegisterReply(b));
  b.resize(135);
  EXPECT_TRUE(DecodeMsgRouteRegisterReply(b));
}

}  // namespace
}  // namespace api::other
