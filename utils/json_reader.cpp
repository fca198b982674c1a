/*
 * Decodes JSON text in one forward pass straight into variables the caller owns. DecodeRecord
 * starts a Reader, whose Document hands the outer object to Object; that looks up each key with
 * Match and lets Set write the value by the target's type, or lets Any skip it. The methods share
 * one cursor, pos_: a token reader starts on the token's first byte and, on success, leaves the
 * cursor just past it. The first fault ends the decoding, and fields written before it keep their
 * new values.
 */
#include "utils/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/pkg/runtime/utf8.h"
#include "utils/ascii.h"
#include "utils/trim.h"

namespace utils {
namespace {

using json = nlohmann::json;
using runtime::Fail;
using runtime::Ok;
using runtime::Status;

// Nesting beyond this is refused (as the peers' decoders do), so no input pins much memory.
constexpr std::size_t kMaxDepth = 10000;

// Names a value's type from its first byte alone; an empty result means the byte starts no value.
// 'n' is missing from the cases because callers handle null before asking.
std::string_view KindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "";
  }
}

// The exact pass runs over the whole list before the folded one, so a field listed early cannot
// take a key that a later field spells exactly. The result points into `fields`, and is null for
// an unknown key.
const Field* Match(const Fields& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds only a view of the text, so the text must outlive the reader. One reader serves one
// document, as the cursor is never reset.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Status Document(const Fields& fields) {
    Blank();
    if (End()) return Fail(Syntax());
    const char c = s_[pos_];
    Status st;
    if (c == 'n') {
      st = Literal("null");
    } else if (c == '{') {
      st = Object(fields, "");
    } else {
      if (KindOf(c).empty()) return Fail(Syntax());
      // The value is read to its end before its type is refused, so malformed text such as "[1,"
      // reports a syntax error and not a type mismatch.
      if (st = Any(nullptr); !st) return st;
      if (Blank(); !End()) return Fail(Syntax());
      return Fail(fmt::format("json: cannot unmarshal {} into a record", KindOf(c)));
    }
    if (!st) return st;
    if (Blank(); !End()) return Fail(Syntax());
    return Ok();
  }

 private:
  bool End() const { return pos_ >= s_.size(); }
  // The zero returned at the end matches no JSON token, so callers can compare the result without
  // testing End first.
  char Peek() const { return End() ? '\0' : s_[pos_]; }
  void Blank() {
    while (!End() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  runtime::Error Syntax() const {
    // 1-based, the offending byte (one past the end when the input stops short).
    return runtime::Error(fmt::format("json: syntax error at byte {}", pos_ + 1));
  }
  runtime::Error Mismatch(char c, std::string_view path, std::string_view type) const {
    // A byte that starts no value is a fault of the text, not of its type, so it is reported by
    // position.
    if (KindOf(c).empty()) return Syntax();
    return runtime::Error(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(c), path, type));
  }
  Status Expect(char c) {
    Blank();
    if (Peek() != c) return Fail(Syntax());
    ++pos_;
    return Ok();
  }

  // Only the word's own bytes are compared. "nullx" passes here and fails in the caller, which
  // finds "x" where a comma, a closing bracket or the end must stand.
  Status Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail(Syntax());
    pos_ += word.size();
    return Ok();
  }

  // The four hex digits of a \u escape at `at`, or -1.
  int Hex4(std::size_t at) const {
    // Comparing `at` with the size first keeps the unsigned subtraction from wrapping round.
    if (at > s_.size() || s_.size() - at < 4) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int d = HexDigit(s_[at + i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // A string at pos_ (its opening quote); appended to `out` unless null.
  Status String(std::string* out) {
    ++pos_;
    for (;;) {
      const std::size_t runStart = pos_;
      while (!End()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      // Ordinary bytes are appended as one run; the byte that stopped the run is handled below.
      if (out) out->append(s_.substr(runStart, pos_ - runStart));
      if (End()) return Fail(Syntax());
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Fail(Syntax());
      if (c >= 0x80) {
        const runtime::DecodedRune r = runtime::DecodeRune(s_, pos_);
        if (out) {
          // A valid character starting at 0x80 or above takes at least two bytes, so size 1 means
          // an invalid byte. It becomes one U+FFFD and reading resumes at the next byte.
          if (r.size == 1) {
            runtime::AppendRune(*out, runtime::kReplacementChar);
          } else {
            out->append(s_.substr(pos_, r.size));
          }
        }
        pos_ += r.size;
        continue;
      }
      if (auto st = Escape(out); !st) return st;
    }
  }

  // The escape at pos_ (its backslash).
  Status Escape(std::string* out) {
    // The size check guards the read of the byte after the backslash when the text ends there.
    if (s_.size() - pos_ < 2) return Fail(Syntax());
    const char e = s_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // Moves onto the unknown letter so that the error names its position and not the
        // backslash's.
        ++pos_;
        return Fail(Syntax());
    }
    if (plain) {
      if (out) out->push_back(plain);
      pos_ += 2;
      return Ok();
    }
    int u = Hex4(pos_ + 2);
    if (u < 0) return Fail(Syntax());
    // Steps over the backslash, the "u" and four digits, so pos_ now stands where the second half
    // of a pair would begin.
    pos_ += 6;
    char32_t rune = static_cast<char32_t>(u);
    if (u >= 0xD800 && u < 0xE000) {
      // A pair only when a high surrogate is followed by an escaped low one.
      int low = -1;
      if (u < 0xDC00 && s_.size() - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u')
        low = Hex4(pos_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        rune = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        pos_ += 6;
      } else {
        rune = runtime::kReplacementChar;
      }
    }
    if (out) runtime::AppendRune(*out, rune);
    return Ok();
  }

  // A number at pos_: its literal, and whether it is an integer (no fraction or exponent).
  Status Number(std::string_view* lit, bool* integer) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!End() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    *integer = true;
    if (Peek() == '-') ++pos_;
    // A leading zero stands alone. For "01" the literal ends after "0", and the caller then fails
    // on the "1".
    if (Peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return Fail(Syntax());
    }
    if (Peek() == '.') {
      ++pos_;
      *integer = false;
      if (!digits()) return Fail(Syntax());
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      *integer = false;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!digits()) return Fail(Syntax());
    }
    *lit = s_.substr(start, pos_ - start);
    return Ok();
  }

  template <class T>
  static bool Parse(std::string_view lit, T* out) {
    T v{};
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // Both tests are needed: the error code catches values out of range for T, the end pointer
    // catches text only partly consumed. `*out` is written only after both pass.
    if (ec != std::errc() || end != lit.data() + lit.size()) return false;
    *out = v;
    return true;
  }

  template <class T>
  Status Int(T* p, std::string_view path, std::string_view type) {
    const char c = Peek();
    if (KindOf(c) != "number") return Fail(Mismatch(c, path, type));
    std::string_view lit;
    bool integer = false;
    if (auto st = Number(&lit, &integer); !st) return st;
    // A literal such as 1.0 or 1e2 is refused even though its value is whole. For unsigned targets
    // from_chars accepts no minus sign, so -0 fails as well.
    if (!integer || !Parse(lit, p)) return Fail(Mismatch(c, path, type));
    return Ok();
  }

  // Any value at pos_, built into `out` unless null. Iterative, so nesting costs no stack.
  Status Any(json* out) {
    struct Level {
      json* node;  // null while skipping
      bool object;
    };
    // One entry for each open container, outermost first. While a container is open its parent
    // gets no further element, so the node pointers kept here stay valid.
    std::vector<Level> stack;
    std::string key;
    json* slot = out;
    // Reads up to the next element's value of the innermost container and sets `slot`.
    auto next = [&]() -> Status {
      Level& top = stack.back();
      if (!top.object) {
        // The element is created before its value is read. In "[1,]" the loop then meets "]" where
        // a value must start and fails.
        slot = top.node ? &top.node->emplace_back() : nullptr;
        return Ok();
      }
      Blank();
      if (Peek() != '"') return Fail(Syntax());
      key.clear();
      if (auto st = String(&key); !st) return st;
      if (auto st = Expect(':'); !st) return st;
      // A repeated key yields the same slot again, so the later value replaces the earlier one.
      slot = top.node ? &(*top.node)[key] : nullptr;
      return Ok();
    };
    for (;;) {
      Blank();
      const char c = Peek();
      if (c == '{' || c == '[') {
        ++pos_;
        // Counts the containers already open, so 10000 levels are accepted and the next bracket is
        // refused. Skipped values are held to the same limit.
        if (stack.size() >= kMaxDepth) return Fail("json: exceeded max depth");
        if (slot) *slot = c == '{' ? json::object() : json::array();
        stack.push_back({slot, c == '{'});
        Blank();
        // An empty container has to be closed here, because next() insists on an element.
        if (Peek() != (c == '{' ? '}' : ']')) {
          if (auto st = next(); !st) return st;
          continue;
        }
        ++pos_;
        stack.pop_back();
      } else if (c == '"') {
        std::string text;
        if (auto st = String(slot ? &text : nullptr); !st) return st;
        if (slot) *slot = std::move(text);
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (auto st = Literal(word); !st) return st;
        if (slot) *slot = c == 'n' ? json(nullptr) : json(c == 't');
      } else if (KindOf(c) == "number") {
        std::string_view lit;
        bool integer = false;
        if (auto st = Number(&lit, &integer); !st) return st;
        // Integers are tried first to keep all 64 bits, signed for a minus sign and unsigned
        // otherwise. A literal too large for both, such as 18446744073709551616, falls back to
        // double; 1e400 fits none and fails.
        if (slot) {
          std::int64_t i = 0;
          std::uint64_t u = 0;
          double d = 0;
          if (integer && lit[0] == '-' && Parse(lit, &i)) {
            *slot = i;
          } else if (integer && lit[0] != '-' && Parse(lit, &u)) {
            *slot = u;
          } else if (Parse(lit, &d)) {
            *slot = d;
          } else {
            // The cursor is already past the literal, so without adding one this is the 1-based
            // position of its last byte.
            return Fail(fmt::format("json: number out of range at byte {}", pos_));
          }
        }
      } else {
        return Fail(Syntax());
      }
      // A value is complete: close what ends here, or go on to the next element.
      for (;;) {
        if (stack.empty()) return Ok();
        Blank();
        const char close = stack.back().object ? '}' : ']';
        if (Peek() == ',') {
          ++pos_;
          if (auto st = next(); !st) return st;
          break;
        }
        if (Peek() != close) return Fail(Syntax());
        ++pos_;
        stack.pop_back();
      }
    }
  }

  // An object at pos_ (its brace) into `fields`.
  Status Object(const Fields& fields, const std::string& prefix) {
    ++pos_;
    Blank();
    // The empty object is accepted only here; after a comma the loop demands another key, so
    // {"id":7,} fails.
    if (Peek() == '}') {
      ++pos_;
      return Ok();
    }
    std::string key;
    for (;;) {
      Blank();
      if (Peek() != '"') return Fail(Syntax());
      key.clear();
      if (auto st = String(&key); !st) return st;
      if (auto st = Expect(':'); !st) return st;
      Blank();
      const Field* f = Match(fields, key);
      // The path is built from the field's own name, not the document's spelling: key "SEX" inside
      // "data" is reported as data.sex.
      Status st = f ? Set(*f, prefix + std::string(f->key)) : Any(nullptr);
      if (!st) return st;
      Blank();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != '}') return Fail(Syntax());
      ++pos_;
      return Ok();
    }
  }

  // Collects into a local vector and replaces the target only at the closing bracket, so a bad
  // element leaves the old list intact.
  Status Strings(std::vector<std::string>* p, const std::string& path) {
    ++pos_;
    std::vector<std::string> out;
    Blank();
    if (Peek() == ']') {
      ++pos_;
      *p = std::move(out);
      return Ok();
    }
    for (;;) {
      Blank();
      const char c = Peek();
      // The element exists before its type is known, which is how a null entry ends up as an empty
      // string.
      std::string& e = out.emplace_back();
      if (c == 'n') {
        if (auto st = Literal("null"); !st) return st;
      } else if (c == '"') {
        if (auto st = String(&e); !st) return st;
      } else {
        return Fail(Mismatch(c, path, "string"));
      }
      Blank();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() != ']') return Fail(Syntax());
      ++pos_;
      *p = std::move(out);
      return Ok();
    }
  }

  // The caller has skipped blanks, so `c` is the value's first byte. Null returns before any
  // target is touched, and this holds for the nlohmann::json target too.
  Status Set(const Field& f, const std::string& path) {
    const char c = Peek();
    if (c == 'n') return Literal("null");
    struct Visitor {
      Reader& r;
      char c;
      const std::string& path;
      Status operator()(std::string* p) const {
        if (c != '"') return Fail(r.Mismatch(c, path, "string"));
        // String appends, so the old text, perhaps from an earlier repeat of the key, has to be
        // cleared first.
        p->clear();
        return r.String(p);
      }
      Status operator()(bool* p) const {
        if (c == 't' || c == 'f') {
          *p = c == 't';
          return r.Literal(c == 't' ? "true" : "false");
        }
        return Fail(r.Mismatch(c, path, "bool"));
      }
      Status operator()(std::uint8_t* p) const { return r.Int(p, path, "uint8"); }
      Status operator()(std::int32_t* p) const { return r.Int(p, path, "int32"); }
      Status operator()(std::int64_t* p) const { return r.Int(p, path, "int64"); }
      Status operator()(std::uint16_t* p) const { return r.Int(p, path, "uint16"); }
      Status operator()(std::uint32_t* p) const { return r.Int(p, path, "uint32"); }
      Status operator()(std::uint64_t* p) const { return r.Int(p, path, "uint64"); }
      Status operator()(double* p) const {
        if (KindOf(c) != "number") return Fail(r.Mismatch(c, path, "float64"));
        std::string_view lit;
        bool integer = false;
        if (auto st = r.Number(&lit, &integer); !st) return st;
        // Integer literals are accepted as well, so 3 reads as 3.0.
        if (!Parse(lit, p)) return Fail(r.Mismatch(c, path, "float64"));
        return Ok();
      }
      Status operator()(std::vector<std::string>* p) const {
        if (c != '[') return Fail(r.Mismatch(c, path, "[]string"));
        return r.Strings(p, path);
      }
      Status operator()(json* p) const { return r.Any(p); }
      Status operator()(const Fields& nested) const {
        if (c != '{') return Fail(r.Mismatch(c, path, "object"));
        // The dot extends the path, so fields further down are named from the outermost record.
        return r.Object(nested, path + ".");
      }
    };
    return std::visit(Visitor{*this, c, path}, f.target);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Status DecodeRecord(std::string_view body, const Fields& fields) {
  return Reader(body).Document(fields);
}

Status DecodeRecord(const nlohmann::json& value, const Fields& fields) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    const std::string_view kind = value.is_array()     ? "array"
                                  : value.is_string()  ? "string"
                                  : value.is_boolean() ? "bool"
                                                       : "number";
    return Fail(fmt::format("json: cannot unmarshal {} into a record", kind));
  }
  // Writing the value out and reading it back applies the same matching and range rules as for
  // text. The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  // `text` must stay alive while the reader views it.
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return Reader(text).Document(fields);
}

bool IsJSONNull(std::string_view body) { return TrimSet(body, kBlanks) == "null"; }

}  // namespace utils
