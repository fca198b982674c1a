/*
 * Tests the building blocks of adapter configuration and replies: URL templates, decoding of YAML
 * sections, JSON lookups, text rules, log masking and digests. Most tests walk a table of inputs
 * with the exact result or error text expected. Secret-looking values are placed in the failing
 * inputs on purpose, so that comparing the message also shows that it does not repeat them. No
 * test here needs a server or leaves process-wide state behind.
 */
#include <gtest/gtest.h>

#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/jsonpath.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty {
namespace {

TEST(UrlTemplate, CountsPlaceholdersAndFillsBySubstitution) {
  struct Case {
    const char* text;
    std::size_t want;
    std::initializer_list<UrlArg> values;
    const char* filled;  // nullptr: Parse fails
  };
  // %s, %v and %d all count as placeholders, %% is a literal percent sign, and other sequences
  // such as %2F or %x stay as written. A value in the path has '/' and '?' escaped; one in the
  // query has '&' and '#' escaped, while "%41 b+" and "1/2" go in unchanged. In "%%s" the percent
  // sign is literal, which leaves no placeholder where one is wanted.
  const Case cases[] = {
      {"https://h/sns/%s?appid=%v&code=%d", 3, {"a/b?c", "a&b", "x#y"},
       "https://h/sns/a%2Fb%3Fc?appid=a%26b&code=x%23y"},
      {"https://h/p?discount=100%%&k=%s", 1, {"%41 b+"}, "https://h/p?discount=100%&k=%41 b+"},
      {"https://h/%2Fp?k=%x&v=%s", 1, {"1"}, "https://h/%2Fp?k=%x&v=1"},
      // A raw address moves the later placeholders into the query.
      {"%v&time=%v&u=%v", 3, {Raw{"https://h/p?a=1"}, "1/2", "a&b"},
       "https://h/p?a=1&time=1/2&u=a%26b"},
      {"https://h/p?a=%s&b=%s", 3, {}, nullptr},
      {"https://h/p?a=%%s", 1, {}, nullptr},
  };
  for (const auto& c : cases) {
    auto t = UrlTemplate::Parse("oauth2_url", c.text, c.want);
    // A null `filled` stands for a template that must be rejected, so both outcomes fit in one
    // table.
    ASSERT_EQ(t.has_value(), c.filled != nullptr) << c.text;
    if (t) EXPECT_EQ(t->Fill(c.values), c.filled) << c.text;
  }
  auto bad = UrlTemplate::Parse("userinfo_url", "https://u:pw@h/p?token=%s&x=%s", 1);
  ASSERT_FALSE(bad);
  // The message names the configuration key and the two counts but not the address, which holds a
  // password here.
  EXPECT_EQ(bad.error().message(), "userinfo_url: 2 placeholders, want 1");
  auto ok = UrlTemplate::Parse("k", "https://u:pw@h/p?secret=%s", 1);
  EXPECT_EQ(ok->Redacted(), "https://h/p");
  // A value that is not supplied is filled in as an empty text.
  EXPECT_EQ(ok->Fill({}), "https://u:pw@h/p?secret=");
  // An empty text is accepted whatever count is wanted and gives an empty template, so an address
  // can be left unset.
  EXPECT_TRUE(UrlTemplate::Parse("k", "", 2)->empty());
}

struct EntityApp {
  std::int32_t AppID = 0;
  std::string Key;
  std::string Secret;
};
// Has one member for each kind of field the decoder is tried with: text, flag, number, list, and
// maps keyed by application, by application and channel, or by name.
struct Conf {
  std::string VerifyURL;
  bool Debug = false;
  std::uint32_t Limit = 0;
  std::vector<std::string> Hosts;
  std::map<std::uint32_t, EntityApp> Apps;
  std::map<std::string, std::string> Chans;
  std::map<std::uint32_t, std::string> Names;
  std::map<std::string, EntityApp> Entries;
};

runtime::Status Decode(std::string_view text, Conf& c) {
  // Each table row ties a YAML key to the member it fills. For maps, the lambda gives the fields
  // of one entry; an empty field name there binds the entry's value directly, for entries that are
  // a plain text and not a mapping.
  return DecodeSection(
      text, "bilibili",
      {{"verify_url", &c.VerifyURL},
       {"debug", &c.Debug},
       {"limit", &c.Limit},
       {"hosts", &c.Hosts},
       AppMap("apps", &c.Apps,
              [](EntityApp& a) -> SectionFields {
                return {{"app_id", &a.AppID}, {"key", &a.Key}, {"secret", &a.Secret}};
              }),
       AppChanMap("chans", &c.Chans, [](std::string& v) -> SectionFields { return {{"", &v}}; }),
       AppMap("names", &c.Names, [](std::string& v) -> SectionFields { return {{"", &v}}; }),
       NamedMap("entries", &c.Entries, [](EntityApp& a) -> SectionFields {
         return {{"key", &a.Key}, {"secret", &a.Secret}};
       })});
}

TEST(DecodeSection, FieldTableKeyFormsAndErrors) {
  Conf c;
  // Keys are written bare, in quotes and with a leading zero to show that 1001, "1002" and 01002
  // are all read as application ids. The key `unknown` has no row in the table and must be skipped
  // without an error.
  ASSERT_TRUE(Decode(R"(
verify_url: https://h/v
debug: true
hosts: [a, b]
apps:
  1001: {app_id: 7, key: k1, secret: s1}
  "1002": {secret: s2}
chans:
  1001-7: seven
  "1001": any
  01002: two
entries:
  debug: {key: kd}
  "1001": {secret: s9}
unknown: [1, 2]
)",
                     c));
  EXPECT_EQ(c.VerifyURL, "https://h/v");
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.Limit, 0u);  // absent: left zero
  EXPECT_EQ(c.Hosts, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(c.Apps.size(), 2u);
  EXPECT_EQ(c.Apps[1001].AppID, 7);
  EXPECT_EQ(c.Apps[1002].Secret, "s2");
  EXPECT_EQ(FindApp(c.Apps, 1002)->Secret, "s2");
  EXPECT_EQ(FindApp(c.Apps, 1003), nullptr);
  // The entry for application and channel is tried first, then the one for the application alone:
  // channel 7 finds "seven", channel 8 falls back to "any".
  EXPECT_EQ(*FindAppChan(c.Chans, 1001, 7), "seven");
  EXPECT_EQ(*FindAppChan(c.Chans, 1001, 8), "any");
  EXPECT_EQ(*FindAppChan(c.Chans, 1002, 8), "two");
  EXPECT_EQ(FindAppChan(c.Chans, 1003, 7), nullptr);
  ASSERT_EQ(c.Entries.size(), 2u);
  EXPECT_EQ(c.Entries["debug"].Key, "kd");
  EXPECT_EQ(c.Entries["1001"].Secret, "s9");

  // A map that is present starts empty; an empty section changes nothing.
  ASSERT_TRUE(Decode("apps:\n  5: {key: k5}\n", c));
  EXPECT_EQ(c.Apps.size(), 1u);
  ASSERT_TRUE(Decode("", c));
  EXPECT_EQ(c.Apps.size(), 1u);

  struct Bad {
    const char* text;
    const char* err;
  };
  // Each error gives the line and the path to the field, and none of them repeats the offending
  // value. A negative number for an unsigned field is reported as not being an integer, while
  // 99999999999 is an integer but out of range.
  const Bad bad[] = {
      {"apps:\n  app-1: {secret: TOPSECRET}\n",
       "bilibili: line 2: apps: a key is not an application id"},
      {"apps:\n  1001-7: {secret: TOPSECRET}\n",
       "bilibili: line 2: apps: a key is not an application id"},
      {"chans:\n  1001-x: TOPSECRET\n",
       "bilibili: line 2: chans: a key is not an application id (1001) or application-channel "
       "(1001-7)"},
      {"apps:\n  1001: {app_id: TOPSECRET}\n", "bilibili: line 2: apps.1001.app_id: expected an integer"},
      {"apps:\n  1001: {key: [TOPSECRET]}\n", "bilibili: line 2: apps.1001.key: expected a text"},
      {"limit: -1\n", "bilibili: line 1: limit: expected an integer"},
      {"limit: 99999999999\n", "bilibili: line 1: limit: integer out of range"},
      {"debug: TOPSECRET\n", "bilibili: line 1: debug: expected true or false"},
      {"apps: TOPSECRET\n", "bilibili: line 1: apps: expected a mapping"},
      {"entries:\n  debug: TOPSECRET\n", "bilibili: line 2: entries.debug: expected a mapping"},
      {"entries:\n  [a]: {key: TOPSECRET}\n", "bilibili: line 2: entries: expected a text key"},
      {"- TOPSECRET\n", "bilibili: line 1: bilibili: expected a mapping"},
  };
  for (const auto& b : bad) {
    Conf fresh;
    auto st = Decode(b.text, fresh);
    ASSERT_FALSE(st) << b.text;
    EXPECT_EQ(st.error().message(), b.err);
  }
  auto syntax = Decode("apps: {1001: [TOPSECRET\n", c);
  ASSERT_FALSE(syntax);
  // Only the start is compared, since the rest of the message comes from the YAML parser.
  EXPECT_TRUE(syntax.error().message().starts_with("bilibili: yaml: line "))
      << syntax.error().message();
  EXPECT_EQ(syntax.error().message().find("TOPSECRET"), std::string::npos);
}

TEST(JsonPath, FirstValueAndTypedReads) {
  // A decrypted block with its PKCS#7 padding left in place.
  const std::string block = std::string(R"({"openid":"o1","watermark":{"appid":"wx1","ts":17}})") +
                            std::string(5, '\x05');
  // The five padding bytes after the closing brace would be a syntax error if the whole text had
  // to be JSON.
  auto v = jsonpath::First(block);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*jsonpath::Str(*v, "openid"), "o1");
  EXPECT_EQ(*jsonpath::Str(*v, "watermark.appid"), "wx1");
  EXPECT_EQ(*jsonpath::Int(*v, "watermark.ts"), 17);

  struct Case {
    const char* path;
    const char* strErr;
    const char* intErr;
  };
  // A null column means that this read succeeds for the path and is checked above. A step into a
  // text, as in "openid.x", counts as missing and not as a wrong type.
  const Case cases[] = {
      {"nope", "nope: missing", "nope: missing"},
      {"openid.x", "openid.x: missing", "openid.x: missing"},
      {"watermark", "watermark: not a text", "watermark: not an integer"},
      {"watermark.ts", "watermark.ts: not a text", nullptr},
      {"openid", nullptr, "openid: not an integer"},
  };
  for (const auto& c : cases) {
    if (c.strErr) EXPECT_EQ(jsonpath::Str(*v, c.path).error().message(), c.strErr);
    if (c.intErr) EXPECT_EQ(jsonpath::Int(*v, c.path).error().message(), c.intErr);
  }
  // The first number is the largest unsigned 64-bit value, twice the signed range, and must be
  // refused and not wrapped to -1.
  auto big = jsonpath::First(R"({"n":18446744073709551615,"f":1.5,"z":null})");
  EXPECT_EQ(jsonpath::Int(*big, "n").error().message(), "n: not an integer");
  EXPECT_EQ(jsonpath::Int(*big, "f").error().message(), "f: not an integer");
  EXPECT_EQ(jsonpath::Str(*big, "z").error().message(), "z: missing");
  EXPECT_EQ(*jsonpath::Int(*jsonpath::First("  -7 tail"), ""), -7) << "root as a value";

  // Covers nothing at all, bytes that start no value, and two objects that break off before their
  // end.
  for (std::string bad : {std::string(""), std::string("\x05\x05"), std::string("{\"a\":"),
                          std::string("{\"secret\":\"s3cr3t\"")}) {
    auto r = jsonpath::First(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid JSON");
  }
  // Deep nesting neither recurses nor faults.
  EXPECT_TRUE(jsonpath::First(std::string(100000, '[') + std::string(100000, ']')).has_value());
}

TEST(TextRules, RequireNamesMasks) {
  Params p;
  p.RawParams = {{"uid", {"u1"}}, {"empty", {""}}};
  EXPECT_EQ(*Require(p, "uid", "param(uid) is required"), "u1");
  // The caller supplies the whole message, which is why "param(...)" and "params(...)" can both
  // occur.
  EXPECT_EQ(Require(p, "empty", "param(empty) is required").error().message(),
            "param(empty) is required");
  EXPECT_EQ(Require(p, "none", "params(none) is required").error().message(),
            "params(none) is required");
  EXPECT_TRUE(RequireID("x", "openid"));
  EXPECT_EQ(RequireID("", "openid").error().message(), "empty openid");
  // For a numeric id just 0 counts as empty; -1 is accepted below.
  EXPECT_EQ(RequireID(std::int64_t{0}, "uid").error().message(), "empty uid");
  EXPECT_TRUE(RequireID(std::int64_t{-1}, "uid"));

  EXPECT_EQ(PrefixMd5("dyh5", "o1"), "dyh5" + utils::Md5Sum("o1"));
  EXPECT_EQ(NickOr("", "acct"), "acct");
  EXPECT_EQ(NickOr("nick", "acct"), "nick");
  EXPECT_EQ(CutBytes("abcdefghi", 8), "abcdefgh");
  EXPECT_EQ(CutBytes("ab中文", 4), "ab\xe4\xb8");  // bytes, not characters
  EXPECT_EQ(CutBytes("ab", 8), "ab");

  // The first four characters are shown only when there are more than four; a shorter id would
  // otherwise be shown whole.
  EXPECT_EQ(MaskID("oAbCdEfGh"), "oAbC…");
  EXPECT_EQ(MaskID("oAbC"), "…");
  EXPECT_EQ(MaskID(""), "");

  const SignPairs pairs = {{"playerId", "p1"}, {"playerSSign", "SIG"}, {"cpSign", "CP"}};
  EXPECT_EQ(RedactPairs(pairs, {"playerSSign", "cpSign"}), "playerId=p1&playerSSign=***&cpSign=***");
  // The value runs to the next '&', so "x=y" is masked entirely. An empty value is masked too, and
  // "b", which has no '=', is kept.
  EXPECT_EQ(RedactPairs("a=1&cpSign=x=y&b&cpSign=&c=3", {"cpSign"}),
            "a=1&cpSign=***&b&cpSign=***&c=3");
}

TEST(TextRules, BodyForLogMasksCredentialsAndBoundsTheSize) {
  struct Case {
    std::string body;
    std::string want;
  };
  // JSON is masked at any depth, with "Ticket" matched despite its capital and a number replaced
  // like a text; its keys come out sorted because it is written anew. Form text is masked pair by
  // pair. JSON that breaks off cannot be masked by key, so just its length is given, here 17
  // bytes.
  const Case cases[] = {
      {R"({"error":0,"session_key":"SK","openid":"o1","data":{"access_token":"AT","n":[{"Ticket":1}]}})",
       R"({"data":{"access_token":"***","n":[{"Ticket":"***"}]},"error":0,"openid":"o1","session_key":"***"})"},
      {"code=1&sign=abc&msg=bad", "code=1&sign=***&msg=bad"},
      {"plain failure text", "plain failure text"},
      {R"({"token":"cut off)", "(17 bytes)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyForLog(c.body), c.want) << c.body;
  // The long text fills the limit by itself, so the output must be cut to exactly
  // kBodyForLogBytes.
  const std::string big = R"({"msg":")" + std::string(2000, 'x') + R"(","secret":"S"})";
  const std::string shown = BodyForLog(big);
  EXPECT_EQ(shown.size(), kBodyForLogBytes);
  EXPECT_EQ(BodyForLog(std::string(600, 'y')).size(), kBodyForLogBytes);
  // A reply nested beyond reason is shown by its size, never walked.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(BodyForLog(deep), "(400000 bytes)");
  // These brackets stand inside a text and are not nesting, so the body must still be shown in
  // full.
  EXPECT_EQ(BodyForLog(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"),
            R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
}

TEST(Digests, CodingsAndComparisons) {
  EXPECT_EQ(Base64Std(""), "");
  // The last byte is chosen so that the result contains '/', which tells the standard alphabet
  // from the URL one.
  EXPECT_EQ(Base64Std("ab\xff"), "YWL/");
  EXPECT_EQ(Base64Std("a"), "YQ==");
  EXPECT_EQ(HexLower("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01aB"), "\x01\xab");
  EXPECT_EQ(HexDecode("abc").error().message(), "hex: odd length");
  EXPECT_EQ(HexDecode("0g").error().message(), "hex: invalid byte at 1");
  // Decoding ends at the pair "g2", and the valid "42" after it is not taken up again.
  EXPECT_EQ(HexDecodeLax("41g242"), "A");
  EXPECT_EQ(HexDecodeLax("414"), "A");
  EXPECT_EQ(Md5Upper("abc"), "900150983CD24FB0D6963F7D28E17F72");
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty data and an empty key must still give a full digest of 64 characters.
  EXPECT_EQ(HmacSha256Hex("", "").size(), 64u);
  EXPECT_TRUE(EqualConstantTime("abc", "abc"));
  EXPECT_FALSE(EqualConstantTime("abc", "abd"));
  EXPECT_FALSE(EqualConstantTime("abc", "ab"));
  EXPECT_TRUE(EqualConstantTime("", ""));
  EXPECT_TRUE(EqualFoldConstantTime("9001AbC", "9001aBc"));
  // '[' and '{' are one case bit apart, like 'a' and 'A', yet must count as different because they
  // are not letters.
  EXPECT_FALSE(EqualFoldConstantTime("a[", "A{"));
  EXPECT_FALSE(EqualFoldConstantTime("abc", "abcd"));
}

}  // namespace
}  // namespace thirdparty
