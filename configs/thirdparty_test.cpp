/*
 * Feeds inline YAML to the channel configuration loader and checks the result from three sides:
 * the lookup functions, the order and text in which callbacks are called, and the captured log
 * lines. The loader's tables belong to the process rather than to an object, so the fixture
 * empties them around each test. The interval set and the id parser are also tested directly,
 * without any YAML.
 */
#include "configs/thirdparty.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "internal/pkg/log/log.h"

namespace configs {
namespace {

class ThirdParty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logging::Init("", "info"));
    ResetThirdPartyForTest();
  }
  // Callbacks registered by a test capture its local variables by reference. Emptying the tables
  // here drops them before a later test could load a file and call into a dead stack frame.
  void TearDown() override { ResetThirdPartyForTest(); }

  static std::vector<std::string> Matching(const logging::Capture& cap, std::string_view what) {
    std::vector<std::string> out;
    for (const auto& l : cap.Lines()) {
      if (l.find(what) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

TEST_F(ThirdParty, UserfromIdItemsAndWarnings) {
  // The capture has to exist before the load, because the warnings are written while the items are
  // being parsed.
  logging::Capture cap;
  ASSERT_TRUE(InitThirdPartyText(R"(
userfromid:
  wechat: "1,5-7, 9 ,x,10-8"
  qq: "5,"
  big: "1-4000000000"
  bare: 7
  multi: "1-2-3, 4 - 6 ,\t8\r\n"
)",
                                 "tp.yaml"));
  // The false rows matter as much as the true ones: 10-8 is dropped rather than swapped, so 8 and
  // 10 are absent; the empty item after "5," does not turn into id 0; and 1-2-3 is refused as a
  // whole, so 1 is absent. The escapes in `multi` are decoded by YAML, not by C++, since the text
  // is a raw string.
  struct Case {
    std::string_view key;
    std::uint32_t id;
    bool want;
  } cases[] = {
      {"wechat", 1, true},        {"wechat", 2, false},
      {"wechat", 4, false},       {"wechat", 5, true},
      {"wechat", 6, true},        {"wechat", 7, true},
      {"wechat", 8, false},       {"wechat", 9, true},
      {"wechat", 10, false},      {"qq", 5, true},
      {"qq", 0, false},           {"big", 1, true},
      {"big", 4000000000u, true}, {"big", 4000000001u, false},
      {"big", 0, false},          {"bare", 7, true},
      {"multi", 1, false},        {"multi", 5, true},
      {"multi", 8, true},         {"missing", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUserfromId(c.key, c.id), c.want) << c.key << " " << c.id;

  auto warns = Matching(cap, "continue userfromid=");
  ASSERT_EQ(warns.size(), 4u);  // x, 10-8, the empty item after "5,", 1-2-3
  EXPECT_NE(warns[0].find("WARN"), std::string::npos);
  auto has = [&](std::string_view item) {
    return std::any_of(warns.begin(), warns.end(), [&](const std::string& l) {
      // 20 is the length of "continue userfromid=". The whole remainder is compared, because a
      // substring search for "x" could match elsewhere in the line.
      std::string rest = l.substr(l.find("continue userfromid=") + 20);
      while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
      return rest == item;
    });
  };
  EXPECT_TRUE(has("x"));
  EXPECT_TRUE(has("10-8"));
  EXPECT_TRUE(has("1-2-3"));
  EXPECT_FALSE(Matching(cap, "userfromIdI type=map[string]interface {}").empty());
  // Keys are expected in sorted order, not file order, and " 4 - 6 " must come out as 4-6, which
  // shows that blanks around the hyphen are ignored.
  EXPECT_FALSE(Matching(cap,
                        "userfromIdMap=map[bare:[7] big:[1-4000000000] multi:[4-6 8] "
                        "qq:[5] wechat:[1 5-7 9]]")
                   .empty())
      << cap.Text();
}

TEST_F(ThirdParty, IdSetKeepsSortedMergedIntervals) {
  IdSet s;
  s.Add(10, 12);
  s.Add(1, 1);
  s.Add(14, 15);
  s.Add(13, 13);  // joins 10-12 and 14-15
  s.Add(3, 3);
  s.Add(2, 2);  // joins 1 and 3
  // From here the ends of the u32 range are tried. A neighbour test that computed lo - 1 at 0 or
  // hi + 1 at 4294967295 would wrap round and join the wrong intervals, or miss a join.
  s.Add(0, 0);
  s.Add(4294967295u, 4294967295u);
  s.Add(4294967290u, 4294967294u);
  EXPECT_EQ(s.String(), "[0-3 10-15 4294967290-4294967295]");
  EXPECT_TRUE(s.Contains(4294967295u));
  EXPECT_FALSE(s.Contains(9));
  // Covers all three existing intervals at once, so they must collapse into one.
  s.Add(0, 4294967295u);
  EXPECT_EQ(s.Intervals().size(), 1u);
}

TEST_F(ThirdParty, UserfromIdStrToInt) {
  struct Case {
    std::string_view in;
    bool ok;
    std::uint32_t want;
  } cases[] = {
      {"7", true, 7},   {" \t7\r\n", true, 7}, {"4294967295", true, 4294967295u},
      {"", false, 0},   {"  ", false, 0},      {"4294967296", false, 0},
      {"-1", false, 0}, {"1 2", false, 0},     {"x", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t id = 0;
    EXPECT_EQ(UserfromIdStrToInt(c.in, id), c.ok) << c.in;
    // The id is compared only on success; its content after a failed parse is not part of what is
    // tested.
    if (c.ok) {
      EXPECT_EQ(id, c.want);
    }
  }
}

TEST_F(ThirdParty, UserfromTable) {
  // 65535 is the largest id a u16 can hold, and the null entry must read as 0, just like a key
  // that is absent.
  ASSERT_TRUE(InitThirdPartyText("userfrom: {wechat: 5, qq: 65535, none: ~}\n", "tp.yaml"));
  EXPECT_EQ(GetUserFrom("wechat"), 5);
  EXPECT_EQ(GetUserFrom("qq"), 65535);
  EXPECT_EQ(GetUserFrom("none"), 0);
  EXPECT_EQ(GetUserFrom("huawei"), 0);

  // Each `want` is a fragment of the message. For the unclosed mapping only the file name is
  // expected, as the rest of that text comes from the YAML parser.
  struct Case {
    std::string_view yaml, want;
  } bad[] = {
      {"userfrom: {wechat: 70000}\n",
       "tp.yaml: line 1: userfrom.wechat: \"70000\" is out of range"},
      {"userfrom: {wechat: abc}\n", "userfrom.wechat: cannot read \"abc\""},
      {"userfrom: [1, 2]\n", "userfrom: expected a mapping"},
      {"userfrom: {wechat: 5\n", "tp.yaml: "},
      {"- a\n", "tp.yaml: expected a mapping of channel keys"},
  };
  for (const auto& c : bad) {
    auto st = InitThirdPartyText(c.yaml, "tp.yaml");
    ASSERT_FALSE(st) << c.yaml;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  EXPECT_TRUE(InitThirdPartyText("", "tp.yaml"));  // missing or empty file: empty tables
}

TEST_F(ThirdParty, CallbacksRunInFileOrderWithTheirSection) {
  std::vector<std::string> calls;
  std::string zetaText;
  auto record = [&](std::string name) {
    // `name` is copied because the returned lambda outlives this call, while `calls` is shared by
    // all the recorders.
    return [&calls, name](const std::string&) {
      calls.push_back(name);
      return runtime::Ok();
    };
  };
  AddConfigCallback("zeta", [&](const std::string& text) {
    calls.push_back("zeta");
    zetaText = text;
    return runtime::Ok();
  });
  AddConfigCallback("alpha", record("alpha-replaced"));
  AddConfigCallback("alpha", record("alpha"));  // replaces the first registration
  AddConfigCallback("mid", [&](const std::string&) -> runtime::Status {
    calls.push_back("mid");
    return runtime::Fail("bad appid");
  });
  AddConfigCallback2("mid", record("mid2"));
  AddConfigCallback2("alpha", record("alpha2"));
  AddConfigCallback("thrower", [&](const std::string& text) -> runtime::Status {
    calls.push_back("thrower");
    (void)YAML::Load(text)["port"].as<int>();  // throws: "abc" is no int
    return runtime::Ok();
  });
  AddConfigCallback2("thrower", record("thrower2"));
  AddConfigCallback("unconfigured", record("unconfigured"));

  logging::Capture cap;
  ASSERT_TRUE(InitThirdPartyText(R"(
zeta: {url: "http://127.0.0.1:1/x", ids: [1, 2]}
nobody: {secret: SENTINEL-nobody}
mid: {appid: SENTINEL-mid}
alpha: plain
thrower: {port: abc}
)",
                                 "tp.yaml"));
  // "mid2" and "thrower2" are missing: when the first callback of a key fails or throws, the
  // second one for that key is skipped, yet later sections still run.
  EXPECT_EQ(calls, (std::vector<std::string>{"zeta", "mid", "alpha", "alpha2", "thrower"}));

  // The section is parsed again instead of compared as text, so the test does not depend on how
  // the YAML is laid out when written back.
  YAML::Node back = YAML::Load(zetaText);
  EXPECT_EQ(back["url"].as<std::string>(), "http://127.0.0.1:1/x");
  EXPECT_EQ(back["ids"][1].as<int>(), 2);

  auto failed = Matching(cap, "init_third_party error config");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].find("\"key\":\"thrower\""), std::string::npos);
  EXPECT_NE(failed[0].find("ERROR"), std::string::npos);
  EXPECT_NE(failed[0].find("\"key\":\"mid\""), std::string::npos);
  EXPECT_NE(failed[0].find("\"error\":\"bad appid\""), std::string::npos);
  // The three successes are zeta, alpha and alpha2.
  EXPECT_EQ(Matching(cap, "init_third_party one success").size(), 3u);
  EXPECT_FALSE(Matching(cap, "m=[zeta nobody mid alpha thrower]").empty());
  EXPECT_FALSE(Matching(cap, "init_third_party start").empty());
  EXPECT_EQ(cap.Text().find("SENTINEL"), std::string::npos);  // sections are never logged

  EXPECT_EQ(ConfigCallbackKeys(),
            (std::vector<std::string>{"alpha", "mid", "thrower", "unconfigured", "zeta"}));
}

}  // namespace
}  // namespace configs
