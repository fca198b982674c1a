/*
 * These tests build event records from fixed inputs and compare their JSON text with exact
 * strings, so a changed key, order or omission rule shows up at once. The fixture supplies one
 * connection and one time text, which the builders receive as plain arguments and need neither
 * network nor clock for. Further tests cover JSON escaping and the reading of share times. The
 * last test sends a record through a producer and a mock cluster, then compares it with what the
 * builder gives for the same input.
 */
#include "internal/pkg/record/record.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <ctime>

#include "configs/configs.h"
#include "internal/pkg/runtime/io.h"
#include "tests/support/kafka_mock.h"
#include "utils/json.h"

namespace record {
namespace {

namespace asio = boost::asio;

// Runs a coroutine on the shared runtime and blocks the calling thread until it ends; get()
// rethrows whatever the coroutine threw. Call it from the test thread only: on the loop thread
// that has to run the task it would wait forever.
template <class T>
T Await(asio::awaitable<T> task) {
  // Start returns at once when the loops already run, so each call may repeat it.
  runtime::Io().Start();
  return asio::co_spawn(runtime::Io().executor(), std::move(task), asio::use_future).get();
}

// The expected times hold only in the zone set here, because FormatLocal uses the zone of the
// process.
class RecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX counts the offset westwards, so "CST-8" is eight hours ahead of UTC: second 0 reads
    // 1970-01-01 08:00:00.
    setenv("TZ", "CST-8", 1);  // a fixed zone without daylight saving
    // localtime_r need not look at TZ by itself, so the new value is loaded explicitly.
    tzset();
  }
  // DeviceCode is a view of device_, so the returned Conn must not outlive the fixture.
  Conn Ctx() const {
    Conn c;
    c.AppID = 7;
    c.ChannelID = 3;
    // The records show this client type as platform 1.
    c.ClientType = 0x04;  // Android
    c.DeviceCode = device_;
    c.IP = 0x0A000102;
    c.Version = 65538;
    c.IsWebsocket = true;
    return c;
  }
  // Zero-filled to its full 42 bytes, so the text ends at the zero after "dev-1" and the padding
  // must not reach a record.
  std::array<std::uint8_t, 42> device_ = [] {
    std::array<std::uint8_t, 42> d{};
    std::string_view s = "dev-1";
    std::copy(s.begin(), s.end(), d.begin());
    return d;
  }();
  const std::string now_ = "2024-03-05 07:08:09";
};

// Members left at zero or empty are omitted, except the event, which is written even when it is 0.
// The full record pins the key order and the keys that differ from their members, such as "func"
// for Tag and "wechatloginfrom" for WxLoginFrom.
TEST_F(RecordTest, EventAloneAndFieldOrder) {
  EXPECT_EQ(Encode(Msg{}), R"({"event":0})");
  Msg only;
  only.Event = 32;
  EXPECT_EQ(Encode(only), R"({"event":32})");

  Msg all;
  all.UserID = 1;
  all.UserName = "u";
  all.NickName = "n";
  all.UserFrom = 2;
  all.AppID = 3;
  all.ChannelID = 4;
  all.Platform = 5;
  all.LastLoginTime = "l";
  all.RegTime = "r";
  all.PhoneNumber = "p";
  all.Source = "s";
  all.BrandID = 6;
  all.City = "c";
  all.DeviceCode = "d";
  all.RegIP = "i";
  all.WxLoginFrom = 7;
  all.ShareID = 8;
  all.Tag = "t";
  all.ShareAppID = 9;
  all.ShareChannelID = 10;
  all.ProductID = 11;
  all.GameID = 12;
  all.RoomID = 13;
  all.ShareTime = "st";
  all.MaterialID = 14;
  all.Region = 15;
  all.UnionID = "un";
  all.OpenID = "op";
  all.IsNewUser = 1;
  all.ActionTime = "a";
  all.InviteUserID = 16;
  all.HallID = 17;
  all.HallIP = "h";
  all.HallPort = 18;
  all.IsMinGameLogin = true;
  all.Version = 19;
  all.Event = 20;
  EXPECT_EQ(Encode(all),
            R"({"userid":1,"username":"u","nickname":"n","userfrom":2,"appid":3,"channelid":4,)"
            R"("platform":5,"lastlogintime":"l","regtime":"r","phonenumber":"p","source":"s",)"
            R"("brandid":6,"city":"c","devicecode":"d","regip":"i","wechatloginfrom":7,)"
            R"("shareid":8,"func":"t","shareappid":9,"sharechannelid":10,"productid":11,)"
            R"("gameid":12,"roomid":13,"sharetime":"st","materialid":14,"region":15,)"
            R"("unionid":"un","openid":"op","isnewuser":1,"actiontime":"a","inviteuserid":16,)"
            R"("hallid":17,"hallip":"h","hallport":18,"ismingamelogin":true,"version":19,)"
            R"("event":20})");
}

TEST_F(RecordTest, TextsAreEscapedAndInvalidUtf8Replaced) {
  struct Case {
    std::string in, want;
  };
  // Every invalid byte becomes its own replacement character: the two bytes left of a cut
  // three-byte sequence give two, an encoded surrogate gives three. Angle brackets, the ampersand
  // and U+2028 are valid text but are still written as escapes.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"line\nfeed\ttab\x01", R"("line\nfeed\ttab\u0001")"},
      {"名字", "\"名字\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"cut\xe5\x90", R"("cut\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& tc : cases) {
    std::string out;
    utils::AppendJSONString(out, tc.in);
    EXPECT_EQ(out, tc.want) << tc.in;
  }
}

TEST_F(RecordTest, AllocRoleCutsNamesAtTheirFirstZero) {
  // The u'x' behind the first zero must not appear in the name. The nickname holds UTF-16 units,
  // which the record carries as UTF-8.
  std::array<std::uint16_t, 8> name{u'g', u'u', u'e', u's', u't', 0, u'x', 0};
  std::array<std::uint16_t, 4> nick{0x540D, 0x5B57, 0, 0};
  auto m = AllocRoleMsg(99, name, nick, Ctx(), 2, now_);
  EXPECT_EQ(Encode(m),
            R"({"userid":99,"username":"guest","nickname":"名字","userfrom":1,"appid":7,)"
            R"("channelid":3,"platform":1,"lastlogintime":"2024-03-05 07:08:09",)"
            R"("regtime":"2024-03-05 07:08:09","brandid":2,"city":"0","devicecode":"dev-1",)"
            R"("regip":"10.0.1.2","actiontime":"2024-03-05 07:08:09","event":1})");
}

TEST_F(RecordTest, RegisterCarriesThePhoneOnlyForPhoneAccounts) {
  RawParams raw{{"min_from", {"ad7"}}};
  Params p{Ctx(), &raw};
  auto phone = RegisterMsg("phone", "13800000000", 5, p, now_);
  EXPECT_EQ(Encode(phone),
            R"({"userid":5,"username":"13800000000","appid":7,"channelid":3,"platform":1,)"
            R"("lastlogintime":"2024-03-05 07:08:09","regtime":"2024-03-05 07:08:09",)"
            R"("phonenumber":"13800000000","source":"ad7","devicecode":"dev-1",)"
            R"("actiontime":"2024-03-05 07:08:09","event":2})");
  // The account kind is matched exactly, including case: "Phone" leaves the number out.
  for (const char* other : {"name", "Phone", ""}) {
    EXPECT_EQ(RegisterMsg(other, "13800000000", 5, p, now_).PhoneNumber, "") << other;
  }
}

// This record has neither names nor platform. LoginMsg takes no mini-game argument, yet the flag
// is true here, with a websocket connection.
TEST_F(RecordTest, LoginRecord) {
  auto m = LoginMsg(42, 1001, "10.1.1.1", 8001, Ctx(), now_);
  EXPECT_EQ(Encode(m),
            R"({"userid":42,"appid":7,"channelid":3,"lastlogintime":"2024-03-05 07:08:09",)"
            R"("regtime":"2024-03-05 07:08:09","devicecode":"dev-1",)"
            R"("actiontime":"2024-03-05 07:08:09","hallid":1001,"hallip":"10.1.1.1",)"
            R"("hallport":8001,"ismingamelogin":true,"version":65538,"event":32})");
}

// Gives every sharing parameter a distinct value, so a mix-up of two fields changes the JSON.
// "product_id" is deliberately not a number and must end up as 0, hence omitted.
RawParams SharingParams(std::string invite) {
  RawParams raw{{"min_from", {"src"}},    {"wechat_login_from", {"3"}}, {"share_user_id", {"11"}},
                {"tag", {"t1"}},          {"app_id", {"70"}},           {"channel_id", {"30"}},
                {"product_id", {"x"}},    {"game_id", {"5"}},           {"room_id", {"6"}},
                {"share_time", {"1500"}}, {"material_id", {"8"}},       {"region", {"9"}}};
  // "-" leaves the parameter out altogether, while "" adds it with an empty value; both cases are
  // tested.
  if (invite != "-") raw["invite"] = {invite};
  return raw;
}

// With UserFrom 12 the same parameters leave no trace: no source, brand, sharing fields or
// identity ids, and the new-user flag is dropped although it is passed as true. The mini-game flag
// follows its argument here, since the connection is a websocket in both records.
TEST_F(RecordTest, OutsideChannelLoginCarriesSharingOnlyForChannels35And36) {
  Identity id{"wxabc", "nick", 12, "oid", "uid"};
  auto raw = SharingParams("777");
  Params p{Ctx(), &raw};
  auto plain = LoginByThirdpartyMsg(p, id, 42, 1001, "10.1.1.1", 8001, false, true, 2, now_);
  EXPECT_EQ(Encode(plain),
            R"({"userid":42,"username":"wxabc","nickname":"nick","userfrom":12,"appid":7,)"
            R"("channelid":3,"platform":1,"lastlogintime":"2024-03-05 07:08:09",)"
            R"("regtime":"2024-03-05 07:08:09","devicecode":"dev-1",)"
            R"("actiontime":"2024-03-05 07:08:09","hallid":1001,"hallip":"10.1.1.1",)"
            R"("hallport":8001,"version":65538,"event":48})");

  // Channel 35 adds the sharing fields and the inviter, and the event changes from 48 to 56. The
  // share time of 1500 ms is second 1, thus 08:00:01 in the test zone.
  id.UserFrom = 35;
  auto shared = LoginByThirdpartyMsg(p, id, 42, 1001, "10.1.1.1", 8001, true, false, 2, now_);
  EXPECT_EQ(Encode(shared),
            R"({"userid":42,"username":"wxabc","nickname":"nick","userfrom":35,"appid":7,)"
            R"("channelid":3,"platform":1,"lastlogintime":"2024-03-05 07:08:09",)"
            R"("regtime":"2024-03-05 07:08:09","source":"src","brandid":2,)"
            R"("devicecode":"dev-1","wechatloginfrom":3,"shareid":11,"func":"t1",)"
            R"("shareappid":70,"sharechannelid":30,"gameid":5,"roomid":6,)"
            R"("sharetime":"1970-01-01 08:00:01","materialid":8,"region":9,"unionid":"uid",)"
            R"("openid":"oid","actiontime":"2024-03-05 07:08:09","inviteuserid":777,)"
            R"("hallid":1001,"hallip":"10.1.1.1","hallport":8001,"ismingamelogin":true,)"
            R"("version":65538,"event":56})");
  // Channel 36 also keeps the new-user flag, which channel 12 dropped.
  id.UserFrom = 36;
  EXPECT_EQ(LoginByThirdpartyMsg(p, id, 42, 1, "", 0, false, true, 2, now_).IsNewUser, 1);
}

TEST_F(RecordTest, OutsideChannelRegistrationInvitation) {
  Identity id{"qqabc", "", 20, "oid", ""};
  struct Case {
    std::string invite;  // "-": no parameter
    std::int64_t event;
    std::uint32_t inviter;
  };
  // Any non-empty invite changes the event from 4 to 12, even "abc", which yields no inviter id. A
  // missing and an empty invite count the same.
  const Case cases[] = {{"-", 4, 0}, {"", 4, 0}, {"abc", 12, 0}, {"777", 12, 777}};
  for (const auto& tc : cases) {
    // Params keeps only a pointer to the map, so the map needs a name and must live through the
    // builder call.
    auto raw = SharingParams(tc.invite);
    Params p{Ctx(), &raw};
    auto m = ThirdpartyRegisterMsg(p, id, 9, 1, now_);
    EXPECT_EQ(m.Event, tc.event) << tc.invite;
    EXPECT_EQ(m.InviteUserID, tc.inviter) << tc.invite;
    EXPECT_EQ(m.IsNewUser, 1);
    EXPECT_EQ(m.BrandID, 1);
    EXPECT_EQ(m.ProductID, 0);  // "x" is not a number
  }
  auto raw = SharingParams("-");
  // With a sharing user of 0 the record loses the tag, room, share time, material and region, but
  // keeps the app, channel and game.
  raw["share_user_id"] = {"0"};
  Params p{Ctx(), &raw};
  EXPECT_EQ(Encode(ThirdpartyRegisterMsg(p, id, 9, 1, now_)),
            R"({"userid":9,"username":"qqabc","userfrom":20,"appid":7,"channelid":3,)"
            R"("platform":1,"lastlogintime":"2024-03-05 07:08:09",)"
            R"("regtime":"2024-03-05 07:08:09","source":"src","brandid":1,)"
            R"("devicecode":"dev-1","wechatloginfrom":3,"shareappid":70,)"
            R"("sharechannelid":30,"gameid":5,"openid":"oid","isnewuser":1,)"
            R"("actiontime":"2024-03-05 07:08:09","event":4})");
}

TEST_F(RecordTest, ShareTimeConversion) {
  struct Case {
    std::string in, want;
  };
  // Positive numbers are milliseconds; other input is percent-decoded and read as a local date.
  // "+" is not a space, February 30 is refused, and "-5" is neither a positive number nor a date.
  const Case cases[] = {
      {"", ""},
      {"1500", "1970-01-01 08:00:01"},
      {"1700000000123", FormatLocal(1700000000)},
      {"2024-01-02%2003:04:05", "2024-01-02 03:04:05"},
      {"2024-01-02 3:04:05", "2024-01-02 03:04:05"},
      {"2024-01-02 03:04:05.250", "2024-01-02 03:04:05"},
      {"2024-01-02+03:04:05", "0001-01-01 00:00:00"},
      {"yesterday", "0001-01-01 00:00:00"},
      {"2024-02-30 01:02:03", "0001-01-01 00:00:00"},
      {"2024-01-02%2", "0001-01-01 00:00:00"},
      {"-5", "0001-01-01 00:00:00"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ShareTime(tc.in), tc.want) << tc.in;
}

// ---- Sending through a producer.

TEST_F(RecordTest, WritersSendTheRecordAndNothingWithoutKafka) {
  // The process-wide Login below reads this configuration, which has no Kafka section, so it must
  // succeed without a producer.
  ASSERT_TRUE(configs::Install(configs::EnvOpt{}).has_value());
  auto ctx = Ctx();
  EXPECT_TRUE(Await(Login(1, 2, "h", 3, ctx)).has_value());  // no `kafka` section

  testsupport::KafkaMock cluster("events");
  std::string bootstraps = cluster.bootstraps();
  // A promise accepts one value only, so this test must send exactly one record. It is declared
  // before the producer because the delivery callback refers to it.
  std::promise<std::string> delivered;
  auto producer = kafka::AsyncProducer::NewAsyncHashProducer(
      {bootstraps}, std::chrono::seconds(10),
      [&](const kafka::ProducerMessage& m) { delivered.set_value(m.topic + " " + m.value); },
      nullptr);
  ASSERT_TRUE(producer.has_value()) << producer.error().message();
  // The fixed clock makes the time text predictable: this second is 23:08:09 UTC on March 4, or
  // 07:08:09 on March 5 in the test zone.
  Writer w(*producer, "events", 2,
           [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709593689)); });
  EXPECT_TRUE(Await(w.Login(42, 1001, "10.1.1.1", 8001, ctx)).has_value());
  auto f = delivered.get_future();
  // The wait is bounded and asserted, since get() would block forever if no delivery were
  // reported.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(),
            "events " + Encode(LoginMsg(42, 1001, "10.1.1.1", 8001, ctx, "2024-03-05 07:08:09")));
  (*producer)->Close();
}

}  // namespace
}  // namespace record
