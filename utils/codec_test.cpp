/*
 * Checks the digests against fixed results and the codings against tables of input and expected
 * output, many of them malformed. The tables print the failing input or expected text, so a broken
 * case can be told from its neighbours. Query parsing is compared as a whole map, which also
 * catches extra keys and values in the wrong order.
 */
#include "utils/codec.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(utils::Md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 2202 case 2.
  EXPECT_EQ(utils::HashHmac("what do ya want for nothing?", "Jefe"),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // The same digest as above in raw form: its first and last bytes must match the hex text's "ef"
  // and "79".
  const std::string raw = utils::HashHmacRaw("what do ya want for nothing?", "Jefe");
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xef);
  EXPECT_EQ(static_cast<unsigned char>(raw[19]), 0x79);
  EXPECT_EQ(utils::HashHmac("", "").size(), 40u);  // an empty key is allowed
}

TEST(Base64Decode, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},  // 7 characters: one "=" added
      {"aGVsbA", "hell"},    // 6 characters: "==" added
      {"aGk", "hi"},
      {"aGVsbA==", "hell"},
      {"////", "\xff\xff\xff"},
      {"aGVs\r\nbG8=", "hello"},  // line breaks are skipped
      {"aGVs!G8=", "hel"},        // fault: what came before it stays
      {"aGVsb", "hel"},           // 5 characters get no padding: the cut quantum is lost
      {"aGk=aGk=", "hi"},         // data after padding ends the decoding
      {"aGVsbG8=x", "hello"},
      {"=abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Base64Decode(c.in), c.out) << c.in;
}

TEST(UrlDecode, Table) {
  struct Case {
    std::string in, out;
  };
  // One bad escape empties the whole result: "ab%4" gives "", not "ab".
  const Case cases[] = {
      {"a+b%20c", "a b c"}, {"%E4%B8%AD", "中"}, {"%2B%2b", "++"},   {"%zz", ""},
      {"ab%4", ""},         {"%", ""},           {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::UrlDecode(c.in), c.out) << c.in;
  // The error quotes three bytes from the "%" on, hence "%zz" although more follows.
  auto bad = utils::QueryUnescape("x=%zzzz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%zz\"");
  // The two bytes are the start of an unfinished three-byte character, so each is quoted as \x and
  // its digits.
  EXPECT_EQ(utils::QueryUnescape("%\xe4\xb8").error().message(),
            "invalid URL escape \"%\\xe4\\xb8\"");
}

TEST(QueryEscape, Table) {
  EXPECT_EQ(utils::QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(utils::QueryEscape("a b+c&d=e/中"), "a+b%2Bc%26d%3De%2F%E4%B8%AD");
}

TEST(MapToRawStr, SignatureBase) {
  struct Case {
    std::map<std::string, std::string> in;
    std::string out;
  };
  // Left-out names are matched by case: "V" and "Sign" stay where "v" and "sign" go, and "S" sorts
  // before "V" by byte value.
  const Case cases[] = {
      {{}, ""},
      {{{"b", "x y"}, {"a", "1"}, {"sign", "s"}, {"c", ""}}, "a=1&b=x%2By"},
      {{{"v", "1"}, {"encode", "2"}, {"V", "3"}, {"Sign", "4"}}, "Sign=4&V=3"},
      {{{"k", "a+b"}, {"n", "中&="}, {"z", "~.-_"}}, "k=a%2Bb&n=%E4%B8%AD%26%3D&z=~.-_"},
      {{{"a b", "1"}}, "a b=1"},  // keys are written as they are
  };
  for (const auto& c : cases) EXPECT_EQ(utils::MapToRawStr(c.in), c.out) << c.out;
  // An unordered map has no order of its own, so the expected text depends on the function's
  // sorting.
  const std::unordered_map<std::string, std::string> unordered = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(utils::MapToRawStr(unordered), "a=1&b=2");
}

TEST(ParseQuery, SemicolonsBadEscapesAndEmptyPieces) {
  // The ";" stays inside the value of "a", the empty piece between "&&" adds nothing, and "d"
  // without "=" gets an empty value.
  auto q = utils::ParseQuery("a=1;b=2&c=%zz&&d");
  EXPECT_FALSE(q.error);
  const utils::QueryValues want = {{"a", {"1;b=2"}}, {"c", {"%zz"}}, {"d", {""}}};
  EXPECT_EQ(q.values, want);
}

TEST(ParseQuery, BadKeyDropsPairAndReportsFirstError) {
  // Two keys are bad, but the error must name the first, and the good pair between them must
  // survive.
  auto q = utils::ParseQuery("%zz=1&a=2&%yy=3");
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->message(), "invalid URL escape \"%zz\"");
  const utils::QueryValues want = {{"a", {"2"}}};
  EXPECT_EQ(q.values, want);
}

TEST(ParseQuery, ValuesInOrderAndUnescaped) {
  // "=v" is stored under an empty key. The value "%zz+y" is kept raw as a whole, so its "+" does
  // not become a space, unlike the one in "c+d%21".
  auto q = utils::ParseQuery("a=1&a=2&a+b=c+d%21&=v&x=%zz+y&e=");
  EXPECT_FALSE(q.error);
  const utils::QueryValues want = {
      {"a", {"1", "2"}}, {"a b", {"c d!"}}, {"", {"v"}}, {"x", {"%zz+y"}}, {"e", {""}}};
  EXPECT_EQ(q.values, want);
  EXPECT_TRUE(utils::ParseQuery("").values.empty());
}

}  // namespace
