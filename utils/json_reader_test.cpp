/*
 * Drives both DecodeRecord overloads with literal documents. Two tables cover ordinary records
 * with their exact error texts and the edge rules of syntax, repeated keys and text repair;
 * separate tests cover name matching, free-form values and deep nesting. The record types hand out
 * fields that point to their own members, so a fresh record is made for each row and starts from
 * the defaults.
 */
#include "utils/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace utils {
namespace {

struct Reply {
  std::int32_t code = 0;
  std::string msg;
  bool ok = false;
  std::uint32_t uid = 0;
  std::int64_t ts = 0;
  std::uint16_t small = 0;
  double score = 0;
  std::vector<std::string> tags;
  nlohmann::json raw;
  struct {
    std::string openid;
    std::int32_t sex = 0;
  } data;

  // The pointers refer to this very object, so it must neither move nor die while the list is in
  // use.
  Fields fields() {
    return {{"code", &code},   {"msg", &msg},
            {"ok", &ok},       {"uid", &uid},
            {"ts", &ts},       {"small", &small},
            {"score", &score}, {"tags", &tags},
            {"raw", &raw},     {"data", {{"openid", &data.openid}, {"sex", &data.sex}}}};
  }
};

TEST(DecodeRecord, Table) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    std::function<void(const Reply&)> check;
    // For a failing row an empty text means that a syntax error is expected, and only its opening
    // words are compared.
    const char* wantErr = "";
  };
  const Case cases[] = {
      {"all fields",
       R"({"code":-7,"msg":"m","ok":true,"uid":4000000000,"ts":-9007199254740993,)"
       R"("small":65535,"score":1.5,"tags":["a",null],"raw":[1,{"x":2}],)"
       R"("data":{"openid":"o","sex":2}})",
       true,
       [](const Reply& r) {
         EXPECT_EQ(r.code, -7);
         EXPECT_EQ(r.msg, "m");
         EXPECT_TRUE(r.ok);
         // 4000000000 lies above the int32 maximum of 2147483647, so it shows that the full
         // unsigned range is used.
         EXPECT_EQ(r.uid, 4000000000u);
         // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating
         // point would show up here as a changed last digit.
         EXPECT_EQ(r.ts, -9007199254740993LL);
         EXPECT_EQ(r.small, 65535);
         EXPECT_EQ(r.score, 1.5);
         // The null entry keeps its place in the list as an empty string.
         EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));
         EXPECT_EQ(r.raw, nlohmann::json::parse(R"([1,{"x":2}])"));
         EXPECT_EQ(r.data.openid, "o");
         EXPECT_EQ(r.data.sex, 2);
       }},
      {"keys ignore letter case", R"({"CODE":3,"Msg":"x","Data":{"OpenId":"p"}})", true,
       [](const Reply& r) {
         EXPECT_EQ(r.code, 3);
         EXPECT_EQ(r.msg, "x");
         EXPECT_EQ(r.data.openid, "p");
       }},
      {"unknown keys, missing keys and nulls", R"({"other":{"a":[1]},"msg":null,"data":null})",
       true,
       [](const Reply& r) {
         EXPECT_EQ(r.code, 0);
         EXPECT_EQ(r.msg, "");
         EXPECT_EQ(r.data.openid, "");
       }},
      {"number as integer score", R"({"score":3})", true,
       [](const Reply& r) { EXPECT_EQ(r.score, 3.0); }},
      {"null document", "null", true, [](const Reply& r) { EXPECT_EQ(r.code, 0); }},
      {"text for a number", R"({"code":"0"})", false, nullptr,
       "json: cannot unmarshal string into field code of type int32"},
      {"number for a text", R"({"msg":5})", false, nullptr,
       "json: cannot unmarshal number into field msg of type string"},
      {"fraction for an integer", R"({"code":1.0})", false, nullptr,
       "json: cannot unmarshal number into field code of type int32"},
      {"out of range", R"({"small":65536})", false, nullptr,
       "json: cannot unmarshal number into field small of type uint16"},
      {"negative unsigned", R"({"uid":-1})", false, nullptr,
       "json: cannot unmarshal number into field uid of type uint32"},
      {"number for a bool", R"({"ok":1})", false, nullptr,
       "json: cannot unmarshal number into field ok of type bool"},
      {"nested mismatch", R"({"data":{"sex":"1"}})", false, nullptr,
       "json: cannot unmarshal string into field data.sex of type int32"},
      {"text for an object", R"({"data":"x"})", false, nullptr,
       "json: cannot unmarshal string into field data of type object"},
      {"array document", "[1]", false, nullptr, "json: cannot unmarshal array into a record"},
      {"not JSON", R"({"msg":"secret-token)", false, nullptr, ""},
  };
  for (const auto& c : cases) {
    Reply r;
    // The conversion to string_view selects the text overload; a bare char pointer would convert
    // equally well to a json value and make the call ambiguous.
    auto st = DecodeRecord(std::string_view(c.body), r.fields());
    ASSERT_EQ(st.has_value(), c.ok) << c.name << ": " << (st ? "" : st.error().message());
    if (c.ok) {
      // `check` is a null function in the failing rows and may be called only on this branch.
      c.check(r);
    } else if (*c.wantErr) {
      EXPECT_EQ(st.error().message(), c.wantErr) << c.name;
    } else {
      // A syntax error names the position, never the reply's bytes.
      EXPECT_TRUE(st.error().message().starts_with("json: syntax error at byte"))
          << st.error().message();
      // The body of the "not JSON" row contains this word, so a message quoting the input would be
      // caught.
      EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
    }
  }
}


// What the peers' decoders do at the edges: order, repeated keys, blanks, trailing bytes,
// number forms and text repair.
TEST(DecodeRecord, PeerRules) {
  struct Rec {
    std::string name;
    std::uint32_t id = 0;
    std::int32_t n = 0;
    std::uint8_t b = 0;
    bool flag = false;
    Fields fields() { return {{"username", &name}, {"id", &id}, {"n", &n}, {"b", &b}, {"flag", &flag}}; }
  };
  // The expected values default to those of an untouched Rec, so a row lists only what the
  // document changes.
  struct Case {
    const char* body;
    bool ok;
    std::string name = {};
    std::uint32_t id = 0;
    std::int32_t n = 0;
  };
  // In the second row the exact key comes between two folded ones, yet "c" wins: all three reach
  // the same field and the last one in the document stays. The bytes ED A0 80 encode a surrogate,
  // which UTF-8 forbids, so they give three replacement characters, one for each byte. Some
  // literals are split after a hex escape because a following "b" or "A" would be read as another
  // hex digit.
  const Case cases[] = {
      {R"({"username":"a","USERNAME":"b"})", true, "b"},
      {R"({"USERNAME":"b","username":"a","USERNAME":"c"})", true, "c"},
      {" \t\r\n{\"id\":7}\n ", true, "", 7},
      {R"({"id":4294967295,"n":-2147483648})", true, "", 4294967295u, -2147483648},
      {R"({"n":-0})", true},
      {R"({"id":-0})", false},
      {R"({"id":1e2})", false},
      {R"({"id":1E0})", false},
      {R"({"id":4294967296})", false},
      {R"({"b":256})", false},
      {R"({"id":01})", false},
      {R"({"id":"7"})", false},
      {R"({"flag":"true"})", false},
      {R"({"flag":0})", false},
      {R"({"username":true})", false},
      {R"({} x)", false},
      {R"({}{})", false},
      {"", false},
      {"   ", false},
      {R"("x")", false},
      {"[]", false},
      {"1", false},
      {R"({"id":7,})", false},
      {R"({"id" 7})", false},
      {R"({'id':7})", false},
      {"{\"username\":\"a\tb\"}", false},  // a raw control byte
      {R"({"username":"\x"})", false},
      {R"({"username":"\u12"})", false},
      {R"({"other":{"deep":[1,2,{"x":null}],"s":"\ud800"},"id":3})", true, "", 3},
      {R"({"other":[1,}"id":3})", false},
      {"{\"username\":\"a\xff" "b\"}", true, "a\xEF\xBF\xBD" "b"},
      {"{\"username\":\"\xed\xa0\x80\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"username":"\ud83d\ude00\u00e9\/"})", true, "\xF0\x9F\x98\x80\xC3\xA9/"},
      {R"({"username":"\ud800x"})", true, "\xEF\xBF\xBDx"},
      {R"({"username":"\udc00\ud83d"})", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"username":"\ud83d\u0041"})", true, "\xEF\xBF\xBD" "A"},
      {R"({"Id":5,"ID":6})", true, "", 6},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = DecodeRecord(std::string_view(c.body), r.fields());
    ASSERT_EQ(st.has_value(), c.ok) << c.body << ": " << (st ? "" : st.error().message());
    // After a failure the record may be partly filled, so its contents are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.name, c.name) << c.body;
    EXPECT_EQ(r.id, c.id) << c.body;
    EXPECT_EQ(r.n, c.n) << c.body;
  }
  EXPECT_TRUE(IsJSONNull(" null\n"));
  EXPECT_FALSE(IsJSONNull("{}"));
}

TEST(DecodeRecord, ExactNameWinsOverFold) {
  std::string lower, upper;
  // "KEY" is listed first, so "Key", which no field spells exactly, goes to it by folding. "key"
  // would fold to it too, but the exact pass finds the second field first.
  ASSERT_TRUE(DecodeRecord(std::string_view(R"({"Key":"1","key":"2"})"),
                           {{"KEY", &upper}, {"key", &lower}}));
  EXPECT_EQ(lower, "2");
  EXPECT_EQ(upper, "1");
}

TEST(DecodeRecord, AnyValueAndNesting) {
  nlohmann::json raw;
  ASSERT_TRUE(DecodeRecord(std::string_view(R"({"raw":{"a":1,"a":-2,"b":[1.5,"\u00ff",true]}})"),
                           {{"raw", &raw}}));
  EXPECT_EQ(raw["a"], -2);
  EXPECT_EQ(raw["b"][0], 1.5);
  EXPECT_EQ(raw["b"][1], "\xC3\xBF");
  // A value decoded as "any" decodes again into a record.
  std::int64_t a = 0;
  // Passing the json value itself selects the other overload, which writes it out as text and
  // reads that again.
  ASSERT_TRUE(DecodeRecord(raw, {{"a", &a}}));
  EXPECT_EQ(a, -2);

  // Deep nesting is refused without exhausting the stack, inside a record or alone.
  const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // 200000 brackets exceed the limit of 10000. This call builds the value into `raw`; the next one
  // has no fields and takes the skipping path, which must refuse it too.
  EXPECT_FALSE(DecodeRecord(std::string_view(deep), {{"x", &raw}}));
  EXPECT_FALSE(DecodeRecord(std::string_view(deep), {}));
  const std::string fine = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  // `raw` still holds the levels built before the refusal above; a successful decode replaces
  // them.
  EXPECT_TRUE(DecodeRecord(std::string_view(fine), {{"x", &raw}}));
}

}  // namespace
}  // namespace utils
