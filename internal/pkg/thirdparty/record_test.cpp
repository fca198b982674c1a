/*
 * Runs DecodeRecord over a table of JSON bodies, successes and failures together. Each case gets a
 * fresh Reply, whose fields() binds JSON keys to its members; the decoder writes through those
 * pointers, and then either the case's check reads the record or the error text is compared.
 */
#include "internal/pkg/thirdparty/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace thirdparty {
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

  // The pointers refer to this very object, so the list is good only while the Reply lives and
  // stays in place. The inner braces under "data" make a nested record.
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
    // Left empty, it selects the syntax-error checks at the end of the loop instead of an exact
    // comparison.
    const char* wantErr = "";
  };
  // A case with `ok` false has a null `check`, which the loop never calls. The limits sit right at
  // the edge: 65535 fits uint16 and 65536 fails, and 1.0 is refused for an integer although its
  // value is whole.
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
         // Above the int32 maximum of 2147483647, so a detour through a signed 32-bit value would
         // show.
         EXPECT_EQ(r.uid, 4000000000u);
         // The magnitude is 2^53 + 1, which a double cannot hold; reading through one would give
         // ...992.
         EXPECT_EQ(r.ts, -9007199254740993LL);
         EXPECT_EQ(r.small, 65535);
         EXPECT_EQ(r.score, 1.5);
         // A null inside a list still takes its place, as an empty text.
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
    // Made anew for every case, so that the checks for missing keys and nulls see defaults, not
    // values of the case before.
    Reply r;
    auto st = DecodeRecord(std::string_view(c.body), r.fields());
    // ASSERT ends the whole test here on a mismatch, so the branches below may use the record or
    // st.error() without asking again.
    ASSERT_EQ(st.has_value(), c.ok) << c.name << ": " << (st ? "" : st.error().message());
    if (c.ok) {
      c.check(r);
    } else if (*c.wantErr) {
      EXPECT_EQ(st.error().message(), c.wantErr) << c.name;
    } else {
      // A syntax error names the position, never the reply's bytes.
      EXPECT_TRUE(st.error().message().starts_with("json: syntax error at byte"))
          << st.error().message();
      EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace thirdparty
