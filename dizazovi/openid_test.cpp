/*
 * Exercises the record's JSON form, the sealing and opening of it, and the key table, using the
 * real cipher. A fixture fixes the clock so that whole records and exact JSON can be compared. The
 * key table belongs to the process and is not emptied between tests, so the tests that enter keys
 * use application ids of their own.
 */
#include "dizazovi/openid.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace dizazovi {
namespace {

std::int64_t FixedClock() { return 1700000000123; }

// The clock override is process-wide too, so TearDown puts the system clock back for whatever test
// runs next.
class OpenIDTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTest(&FixedClock); }
  void TearDown() override { SetClockForTest(nullptr); }
};

TEST_F(OpenIDTest, SealAndOpenWithEveryKeySize) {
  for (std::size_t n : {16u, 24u, 32u}) {
    const std::string app = "rt" + std::to_string(n);
    // n % 26 is 16, 24 and 6, so the three keys are runs of q, y and g.
    ASSERT_TRUE(AddAESKey(app, "7", std::string(n, 'a' + n % 26)).has_value()) << n;
    auto sealed = EncryptOpenIDData("trace-1", app, "7", "virtual", "player<&>", "42");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    auto opened = DecryptOpenIDData(app, "7", *sealed);
    ASSERT_TRUE(opened.has_value()) << n;
    // The comparison covers every field, the time stamp included, and expects the "<&>" that was
    // escaped in the JSON to come back as it was.
    EXPECT_EQ(*opened, (OpenIDData{.TraceID = "trace-1",
                                   .AppID = app,
                                   .ChannelID = "7",
                                   .Method = "virtual",
                                   .OpenID = "player<&>",
                                   .Ext = "42",
                                   .Timestamp = 1700000000123}));
  }
}

TEST_F(OpenIDTest, JSONKeysInOrderEmptyOnesLeftOut) {
  struct Case {
    OpenIDData d;
    std::string want;
  };
  // A zero ts is left out while -1 is written. The last row mixes characters that need escaping,
  // the three bytes of U+2028 and a lone 0xff, which is not valid UTF-8, with a Chinese character
  // that passes unescaped.
  const Case cases[] = {
      {{}, "{}"},
      {{.TraceID = "t",
        .AppID = "1",
        .ChannelID = "2",
        .Method = "virtual",
        .Ext = "9",
        .Timestamp = 5},
       R"({"traceid":"t","appid":"1","channelid":"2","method":"virtual","ext":"9","ts":5})"},
      {{.OpenID = "o", .TokenID = "k", .Timestamp = -1}, R"({"openid":"o","tokenid":"k","ts":-1})"},
      {{.OpenID = "a<b>&\"\\\n\x01\xe2\x80\xa8\xff中"},
       "{\"openid\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\\ufffd中\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalOpenIDData(c.d), c.want);
}

TEST_F(OpenIDTest, VirtualLoginDataNamesTheUser) {
  ASSERT_TRUE(AddAESKey("vl", "3", "0123456789abcdef").has_value());
  auto sealed = GenerateVirtualLoginData("g-1", "vl", "3", "100234");
  ASSERT_TRUE(sealed.has_value());
  auto key = NewAESData("0123456789abcdef").value();
  // Opened one level below DecryptOpenIDData, so that the exact text is compared: member order,
  // and no "openid" or "tokenid".
  EXPECT_EQ(AesDecryptBase64String(*sealed, *key),
            R"({"traceid":"g-1","appid":"vl","channelid":"3","method":"virtual","ext":"100234",)"
            R"("ts":1700000000123})");

  // Channel 4 has no key although channel 3 of the same application does. A missing key is
  // reported as such when sealing and when opening, not as "invalid openid".
  auto missing = GenerateVirtualLoginData("g-1", "vl", "4", "1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "appkey not exists");
  EXPECT_EQ(DecryptOpenIDData("vl", "4", *sealed).error().message(), "appkey not exists");
}

TEST_F(OpenIDTest, OpeningRefusalsAllLookAlike) {
  auto key = NewAESData("0123456789abcdef").value();
  auto other = NewAESData("abcdef0123456789").value();
  const std::string good = EncryptOpenIDDataWithKey(*key, "t", "1", "2", "m", "o", "e").value();
  struct Case {
    const char* name;
    std::string text;
    // Borrowed from key and other, which outlive the table.
    const AESData* key;
  };
  // The rows stop at different steps: Base64, block length, padding, JSON syntax, the object check
  // and the field types. Cutting one character leaves a length that is not a multiple of four. The
  // wrong key may fail at the padding or, if that happens to fit, at the JSON; the error is the
  // same.
  const Case cases[] = {
      {"not base64", "!!!!", key.get()},
      {"missing padding", good.substr(0, good.size() - 1), key.get()},
      {"20 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", key.get()},
      {"empty", "", key.get()},
      {"wrong key", good, other.get()},
      {"not JSON", AesEncryptBase64String("not json at all", *key), key.get()},
      {"JSON array", AesEncryptBase64String("[1,2]", *key), key.get()},
      {"wrong type", AesEncryptBase64String(R"({"openid":7})", *key), key.get()},
      {"float ts", AesEncryptBase64String(R"({"ts":1.5})", *key), key.get()},
      {"empty plain text", AesEncryptBase64String("", *key), key.get()},
  };
  for (const auto& c : cases) {
    auto r = DecryptOpenIDDataWithKey(*c.key, c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "invalid openid") << c.name;
  }
}

TEST_F(OpenIDTest, BadPaddingBytesRefused) {
  auto key = NewAESData("0123456789abcdef").value();
  // {"openid":"a"} is 14 bytes. With a two-byte pad whose first byte disagrees it would
  // still read as that record if only the last byte were looked at.
  const std::string json = R"({"openid":"a"})";
  // 14 bytes and a two-byte pad fill one block. The count 2 covers both bytes, and the 07 does not
  // match it.
  const std::string forged = json + "\x07\x02";
  const std::string honest = json + "\x02\x02";
  // Encodes raw cipher bytes, because AesEncryptBase64String would add a pad of its own. Sixteen
  // bytes make five full groups and one group holding a single byte, which ends in "==".
  auto b64 = [](const std::string& raw) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
      // The casts matter where char is signed: a byte of 0x80 or more would be sign-extended and
      // set bits outside its own place in v.
      unsigned v = static_cast<unsigned char>(raw[i]) << 16;
      if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
      if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
      out += a[(v >> 18) & 63];
      out += a[(v >> 12) & 63];
      out += i + 1 < raw.size() ? a[(v >> 6) & 63] : '=';
      out += i + 2 < raw.size() ? a[v & 63] : '=';
    }
    return out;
  };
  // Encrypt takes the text with its pad already on. Opening the honest one first shows that this
  // route works, so the refusal below comes from the pad bytes alone.
  auto opened = DecryptOpenIDDataWithKey(*key, b64(key->Encrypt(honest)));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->OpenID, "a");
  auto refused = DecryptOpenIDDataWithKey(*key, b64(key->Encrypt(forged)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid openid");
}

TEST_F(OpenIDTest, DecodingIgnoresCaseUnknownKeysAndNulls) {
  // The nested object under "extra" must not disturb the fields around it, and the null leaves Ext
  // empty.
  auto d = UnmarshalOpenIDData(R"({"OpenID":"x","TS":12,"extra":{"a":1},"ext":null,"Method":"m"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (OpenIDData{.Method = "m", .OpenID = "x", .Timestamp = 12}));
  // The later of two spellings wins, as in arrival order.
  EXPECT_EQ(UnmarshalOpenIDData(R"({"openid":"a","OPENID":"b"})")->OpenID, "b");
}

TEST_F(OpenIDTest, KeyTableLoadAndReplace) {
  ASSERT_TRUE(AddAESKey("kt", "1", "0123456789abcdef").has_value());
  // Serves as a probe for the rest of the test: it opens as long as the entry holds the first key,
  // and stops opening once that key is replaced.
  auto sealed = EncryptOpenIDData("t", "kt", "1", "m", "o", "").value();

  // A 20-byte key is refused and leaves the earlier key in place.
  auto bad = AddAESKey("kt", "1", std::string(20, 'z'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "crypto/aes: invalid key size 20");
  EXPECT_TRUE(DecryptOpenIDData("kt", "1", sealed).has_value());

  // An empty Init adds nothing and removes nothing.
  ASSERT_TRUE(Init(Config{}).has_value());
  EXPECT_TRUE(DecryptOpenIDData("kt", "1", sealed).has_value());

  // The first bad key ends the load; its value is not in the error; keys before it stay.
  Config conf;
  // AppKeys is a sorted map, so ka is entered, kb stops the load with its 20 bytes, and kc is not
  // reached.
  conf.AppKeys["ka"]["1"] = "aaaaaaaaaaaaaaaa";
  conf.AppKeys["kb"]["2"] = "secret-key-20-bytes!";
  conf.AppKeys["kc"]["3"] = "cccccccccccccccc";
  auto st = Init(conf);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "invalid appkey(appid=kb, channelid=2): crypto/aes: invalid key size 20");
  EXPECT_EQ(st.error().message().find("secret-key"), std::string::npos);
  EXPECT_TRUE(GetAESKey("ka", "1"));
  EXPECT_FALSE(GetAESKey("kc", "3"));

  // A replaced key seals with the new one.
  ASSERT_TRUE(AddAESKey("kt", "1", "fedcba9876543210").has_value());
  EXPECT_FALSE(DecryptOpenIDData("kt", "1", sealed).has_value());
}

}  // namespace
}  // namespace dizazovi
