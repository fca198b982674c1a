// A reader of the Lua reply form: "return {" key=value pairs "}" where values are integers,
// true/false, double-quoted strings with backslash escapes (no raw line feed), or nested
// tables. Tests check with it that a reply text is one well-formed table.
#pragma once

#include <cctype>
#include <string_view>

namespace testsupport {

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

}  // namespace testsupport
