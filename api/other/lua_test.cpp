#include "api/other/lua.h"

#include <gtest/gtest.h>

#include <cctype>

namespace api::other {
namespace {

// Reads one Lua table constructor of the reply form: key=value pairs separated by single
// commas; values are integers, true/false, double-quoted strings or nested tables.
class FormReader {
 public:
  explicit FormReader(std::string_view s) : s_(s) {}
  bool Reply() {
    if (!Take("return ")) return false;
    return Table() && pos_ == s_.size();
  }

 private:
  bool Take(std::string_view t) {
    if (s_.substr(pos_, t.size()) != t) return false;
    pos_ += t.size();
    return true;
  }
  bool Table() {
    if (!Take("{")) return false;
    if (Take("}")) return true;
    do {
      if (!Key() || !Take("=") || !Value()) return false;
    } while (Take(","));
    return Take("}");
  }
  bool Key() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
      ++pos_;
    return pos_ > start;
  }
  bool Value() {
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '{') return Table();
    if (s_[pos_] == '"') return String();
    if (Take("true") || Take("false")) return true;
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start + (s_[start] == '-' ? 1 : 0);
  }
  bool String() {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else if (c == '\n') {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

TEST(LuaTexts, SharedTextsHaveTheReplyForm) {
  for (std::string_view t : {kLuaFailed, kLuaBusy}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(FormReader(t).Reply());
  }
  EXPECT_TRUE(kLuaFailed.starts_with("return {status=7,msg="));
  EXPECT_TRUE(kLuaBusy.starts_with("return {status=11,msg="));
}

TEST(LuaTexts, QuotedValuesStayInsideTheirString) {
  struct Case {
    std::string in, quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.quoted);
    // A hostile value cannot end the string and add pairs of its own.
    const std::string text =
        "return {status=0,msg=\"ok\",tpcustom=" + Quote(c.in + "\",status=1") + "}";
    EXPECT_TRUE(FormReader(text).Reply()) << text;
  }
}

}  // namespace
}  // namespace api::other
