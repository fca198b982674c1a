/*
 * Converts YAML nodes to typed values, or throws BadValue with a message naming the file, the line
 * when known, and the key path. The typed readers return early on an absent or null node, then
 * check its kind, convert it, and assign the target only once the value is known to be good. Int
 * is different: it leaves absence to its callers and returns magnitude and sign separately, so
 * that one routine serves signed and unsigned types, which IntegerValue then puts together.
 */
#include "configs/yamlread.h"

#include <charconv>
#include <cmath>

namespace configs::yamlread {
namespace {

// Plain scalars resolve to numbers and booleans; quoted ones are always text.
bool Plain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast keeps UTF-8 intact: where char is signed, bytes from 0x80 up would be negative and
    // count as control characters. Real control characters become '?', so a value cannot split the
    // error line.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// Magnitude of an integer scalar: decimal, 0x hex, 0o octal or 0b binary, with a sign.
bool ParseInteger(std::string_view s, std::uint64_t& magnitude, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test requires at least one digit after the prefix. A bare "0x" stays decimal and
  // fails at the 'x', while "010" is decimal 10, not octal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
  }
  // from_chars does not accept a base prefix, so it is cut off first: "-0x10" arrives here as
  // "0x10" and gives magnitude 16 with negative set.
  if (base != 10) s.remove_prefix(2);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    magnitude = UINT64_MAX;  // reported as out of range by the caller
    return p == s.data() + s.size();
  }
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

void Reader::Fail(const YAML::Node& node, std::string_view path, std::string_view what) const {
  std::string msg = file_ + ": ";
  // The parser counts lines from 0, and a node that did not come from parsed text has line -1, in
  // which case the line part is left out.
  if (node.IsDefined() && node.Mark().line >= 0) {
    msg += "line " + std::to_string(node.Mark().line + 1) + ": ";
  }
  msg += std::string(path) + ": " + std::string(what);
  throw BadValue{std::move(msg)};
}

YAML::Node Reader::Child(const YAML::Node& map, std::string_view key) const {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // The scan stops at the first matching key, so with a duplicate key the earlier entry is used.
  // Keys that are not scalars are passed over.
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

bool Reader::Section(const YAML::Node& node, std::string_view path) const {
  if (!node.IsDefined() || node.IsNull()) return false;
  if (!node.IsMap()) Fail(node, path, "expected a mapping");
  return true;
}

bool Reader::List(const YAML::Node& n, std::string_view path) const {
  if (!n.IsDefined() || n.IsNull()) return false;
  if (!n.IsSequence()) Fail(n, path, "expected a list");
  return true;
}

void Reader::Text(const YAML::Node& n, std::string_view path, std::string& out) const {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) Fail(n, path, "expected a text");
  // Quoted or not makes no difference here: an unquoted 7 is read as the text "7".
  out = n.Scalar();
}

void Reader::Bool(const YAML::Node& n, std::string_view path, bool& out) const {
  if (!n.IsDefined() || n.IsNull()) return;
  if (n.IsScalar() && Plain(n)) {
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes",
                                                 "YES",  "on",   "On",   "ON"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No",
                                                  "NO",    "off",   "Off",   "OFF"};
    for (auto t : kTrue) {
      if (n.Scalar() == t) {
        out = true;
        return;
      }
    }
    for (auto f : kFalse) {
      if (n.Scalar() == f) {
        out = false;
        return;
      }
    }
  }
  // Reached by quoted words such as "yes" in quotes, by unlisted spellings such as tRUE, and by
  // lists and mappings.
  Fail(n, path,
       n.IsScalar() ? "cannot read " + Quote(n.Scalar()) + " as a boolean"
                    : std::string("expected a boolean"));
}

void Reader::Float(const YAML::Node& n, std::string_view path, double& out) const {
  if (!n.IsDefined() || n.IsNull()) return;
  if (n.IsScalar() && Plain(n)) {
    std::string_view s = n.Scalar();
    // from_chars takes a leading minus but not a plus.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as "1.5s"; isfinite refuses "inf" and "nan", which
    // from_chars would accept.
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size() && std::isfinite(v)) {
      out = v;
      return;
    }
  }
  Fail(n, path,
       n.IsScalar() ? "cannot read " + Quote(n.Scalar()) + " as a number"
                    : std::string("expected a number"));
}

void Reader::Int(const YAML::Node& n, std::string_view path, std::int64_t lo, std::uint64_t hi,
                 std::uint64_t& bits, bool& negative, bool secret) const {
  std::string shown = secret ? std::string("the value") : Quote(n.IsScalar() ? n.Scalar() : "");
  if (!n.IsScalar() || !Plain(n) || !ParseInteger(n.Scalar(), bits, negative)) {
    Fail(n, path,
         n.IsScalar() ? "cannot read " + shown + " as an integer"
                      : std::string("expected an integer"));
  }
  // The limit is built as -(lo + 1) + 1 because negating the smallest int64 directly would
  // overflow. For int8, lo is -128, so the limit is 127 + 1 = 128: -128 passes and -129 fails.
  bool fits = negative ? (lo < 0 && bits <= static_cast<std::uint64_t>(-(lo + 1)) + 1) : bits <= hi;
  if (negative && bits == 0) fits = true;
  if (!fits) {
    Fail(n, path,
         shown + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
  // "-0" is accepted even for unsigned types, and is passed on as plain 0 because IntegerValue
  // subtracts one from the magnitude of a negative number.
  if (negative && bits == 0) negative = false;
}

void Reader::Seconds(const YAML::Node& n, std::string_view path, configs::Seconds& out) const {
  // IntegerValue gives 0 for an absent node, so without this test a missing key would overwrite
  // the default with zero.
  if (!n.IsDefined() || n.IsNull()) return;
  // Whole seconds; a negative amount of time is a configuration mistake.
  out = configs::Seconds(IntegerValue<std::uint32_t>(n, path));
}

void Reader::Millis(const YAML::Node& n, std::string_view path, std::uint64_t max,
                    configs::Milliseconds& out) const {
  if (!n.IsDefined() || n.IsNull()) return;
  auto v = IntegerValue<std::uint64_t>(n, path);
  // Checked while still unsigned, ahead of the cast to int64; `max` itself must therefore fit in
  // an int64.
  if (v > max)
    Fail(n, path, Quote(n.Scalar()) + " is out of range (0 to " + std::to_string(max) + ")");
  out = configs::Milliseconds(static_cast<std::int64_t>(v));
}

void Reader::TextList(const YAML::Node& n, std::string_view path,
                      std::vector<std::string>& out) const {
  if (!List(n, path)) return;
  // Cleared only once a list is present: a missing key keeps the default entries, while an empty
  // list removes them. A null item becomes an empty string and so keeps its position.
  out.clear();
  for (std::size_t i = 0; i < n.size(); ++i) {
    std::string v;
    Text(n[i], std::string(path) + "[" + std::to_string(i) + "]", v);
    out.push_back(std::move(v));
  }
}

}  // namespace configs::yamlread
