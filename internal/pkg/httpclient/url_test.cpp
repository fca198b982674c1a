/*
 * Compares the URL, form and header helpers with exact expected strings, using tables where one
 * function has several cases. UrlValue is also chained into WireURL, to show that a control byte
 * the first lets through is refused by the second. The tests share no state and can run in any
 * order.
 */
#include "internal/pkg/httpclient/url.h"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(BuildQueryURL, ValuesGoInUnescapedButCannotAddParameters) {
  struct Case {
    std::string url;
    Values parm;
    std::string want;
  };
  const Case cases[] = {
      {"http://h/p", {}, "http://h/p"},
      // "&" and "#" would add a parameter or cut the query; everything else stays as sent.
      {"http://h/p", {{"a", "x y&z=1"}}, "http://h/p?a=x y%26z=1"},
      {"http://h/p", {{"token", "t#frag"}, {"k&x", "%41+=?/"}},
       "http://h/p?k%26x=%41+=?/&token=t%23frag"},
      {"http://h/p?k=1", {{"a", "1"}}, "http://h/p?k=1?a=1"},
      {"http://h/p", {{"b", "2"}, {"a", "1"}}, "http://h/p?a=1&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildQueryURL(c.url, c.parm), c.want) << c.url;
}

TEST(UrlValue, EncodesOnlyWhatChangesTheURLsShape) {
  struct Case {
    std::string in;
    bool inPath;
    std::string want;
  };
  // The first two rows use one input in both modes, so "?" and "/" are the sole difference. The
  // lone 0xFF byte is not valid UTF-8 and shows that bytes are passed on without decoding.
  const Case cases[] = {
      {"a&b#c?d e/f+g=%", false, "a%26b%23c?d e/f+g=%"},
      {"a&b#c?d e/f+g=%", true, "a%26b%23c%3Fd e%2Ff+g=%"},
      {"中文\xff", false, "中文\xff"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlValue(c.in, c.inPath), c.want) << c.in;
  // A control byte is left for WireURL to refuse.
  EXPECT_FALSE(WireURL("http://h/p?a=" + UrlValue("x\r\ny")));
}

TEST(EncodeForm, SortsKeysAndEscapesSpaceAsPlus) {
  EXPECT_EQ(EncodeForm({{"b", "x y"}, {"a", "1"}}), "a=1&b=x+y");
  EXPECT_EQ(EncodeForm({}), "");
  // The key's "&" and "=" must be escaped or they would read as separators, while "~", "_", "."
  // and "-" stay.
  EXPECT_EQ(EncodeForm({{"k&=", "a/b?c~d_e.f-g"}}), "k%26%3D=a%2Fb%3Fc~d_e.f-g");
  EXPECT_EQ(QueryEscape("中"), "%E4%B8%AD");
}

TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-KT-APPKEY"), "X-Kt-Appkey");
  EXPECT_EQ(CanonicalHeaderKey("a b"), "a b");  // not a token: unchanged
}

TEST(CheckHeaderField, RefusesFieldsThatSplitTheRequest) {
  EXPECT_TRUE(CheckHeaderField("X-Token", "abc def\t1"));
  // The explicit length 3 keeps the NUL and the "b" after it; without it the string would end at
  // "a".
  for (std::string v :
       {std::string("a\r\nX-Evil: 1"), std::string("a\n"), std::string("a\0b", 3)}) {
    auto st = CheckHeaderField("X-Token", v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "net/http: invalid header field value for \"X-Token\"");
  }
  // Three ways for a name to fail: a line break, no bytes at all and a space.
  EXPECT_FALSE(CheckHeaderField("X-A\r\nB", "v"));
  EXPECT_FALSE(CheckHeaderField("", "v"));
  EXPECT_FALSE(CheckHeaderField("X A", "v"));
}

TEST(RedactURL, DropsQueryAndUserInformation) {
  EXPECT_EQ(RedactURL("https://u:secret@h:8443/p/q?token=abc#f"), "https://h:8443/p/q");
  EXPECT_EQ(RedactURL("http://h?access_token=x"), "http://h");
  // This "@" stands after the first slash of the path, so it is not user information and must
  // stay.
  EXPECT_EQ(RedactURL("http://h/a@b"), "http://h/a@b");
}

TEST(WireURL, PercentEncodesWhatCannotStandInARequestLine) {
  EXPECT_EQ(*WireURL("http://h/p?a=x y&b=\"<>{}|\\^`"),
            "http://h/p?a=x%20y&b=%22%3C%3E%7B%7D%7C%5C%5E%60");
  // The existing "%20" must not turn into "%2520".
  EXPECT_EQ(*WireURL("http://h/中?k=v%20w"), "http://h/%E4%B8%AD?k=v%20w");
  auto bad = WireURL("http://h/p?a=1\r\nHost: evil");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "net/url: invalid control character in URL");
}

}  // namespace
}  // namespace httpclient
