/*
 * Reads a YAML section into the caller's variables. DecodeSection parses the text and hands the
 * root to Decoder::Fields, which finds each field's node and passes it to Value; Value picks the
 * conversion from the target's type and goes back into Fields or Entry for nested data. Any
 * mismatch is thrown as BadSection and becomes a failed Status at the top. Targets are written as
 * they are reached, so after a failure the fields read earlier keep their new values.
 */
#include "internal/pkg/thirdparty/section.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>

namespace thirdparty {
namespace {

// Carries a finished message out of the nested calls; DecodeSection catches it, so it does not
// reach callers.
struct BadSection {
  std::string message;
};

class Decoder {
 public:
  explicit Decoder(std::string_view name) : name_(name) {}

  [[noreturn]] void Fail(const YAML::Node& n, const std::string& path,
                         std::string_view what) const {
    std::string msg = name_ + ": ";
    if (n.IsDefined() && n.Mark().line >= 0) {
      msg += "line " + std::to_string(n.Mark().line + 1) + ": ";
    }
    msg += path.empty() ? name_ : path;
    msg += ": ";
    msg += what;
    throw BadSection{std::move(msg)};
  }

  void Fields(const YAML::Node& map, const std::string& path, const SectionFields& fields) const {
    if (!map.IsDefined() || map.IsNull()) return;
    if (!map.IsMap()) Fail(map, path, "expected a mapping");
    for (const auto& f : fields) {
      // An empty key hands the whole mapping to the target, under the same path.
      if (f.key.empty()) {
        Value(map, path, f.target);
        continue;
      }
      YAML::Node child = Child(map, f.key);
      // The path grows with the nesting: "apps" at the top, then "apps.1001.secret" further down.
      Value(child, path.empty() ? f.key : path + "." + f.key, f.target);
    }
  }

 private:
  // Compares the key's text exactly and takes the first match. Without one it gives an undefined
  // node, which Value skips, so the field keeps what it held.
  static YAML::Node Child(const YAML::Node& map, std::string_view key) {
    for (const auto& kv : map) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  // Plain scalars resolve to numbers and booleans; quoted ones are always text.
  static bool Plain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

  // The whole scalar must be a number that fits T: "0x10" stops at the x and is refused, and
  // 4294967296 is out of range for uint32. `out` is assigned only after all checks.
  template <class T>
  void Integer(const YAML::Node& n, const std::string& path, T& out) const {
    if (!n.IsScalar() || !Plain(n)) Fail(n, path, "expected an integer");
    std::string_view s = n.Scalar();
    // std::from_chars takes no leading plus sign, so "+5" is read as "5".
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) Fail(n, path, "integer out of range");
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      Fail(n, path, "expected an integer");
    }
    out = v;
  }

  // Takes any scalar, quoted or plain, so 1001 and true arrive as their text. A null is not a
  // scalar: as a list element or a text map's value it fails here, whereas Value skips a null
  // field.
  void Text(const YAML::Node& n, const std::string& path, std::string& out) const {
    if (!n.IsScalar()) Fail(n, path, "expected a text");
    out = n.Scalar();
  }

  // An application id key: 1001 or "1001"; with channelKeys also "1001-7".
  void AppKey(const YAML::Node& k, const std::string& path, bool channelKeys, std::uint32_t& app,
              std::optional<std::uint32_t>& channel) const {
    // A key that is a list or mapping becomes an empty text, which `num` refuses.
    std::string_view s = k.IsScalar() ? std::string_view(k.Scalar()) : std::string_view();
    auto num = [](std::string_view t, std::uint32_t& out) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return !t.empty() && ec == std::errc() && p == t.data() + t.size();
    };
    // "1001-7" splits at position 4 into application 1001 and channel 7. Without channelKeys no
    // dash is looked for, so the same key goes to `num` whole and fails.
    const std::size_t dash = channelKeys ? s.find('-') : std::string_view::npos;
    std::uint32_t ch = 0;
    const bool ok = dash == std::string_view::npos
                        ? num(s, app)
                        : num(s.substr(0, dash), app) && num(s.substr(dash + 1), ch);
    if (!ok) {
      Fail(k, path,
           channelKeys ? "a key is not an application id (1001) or application-channel (1001-7)"
                       : "a key is not an application id");
    }
    // "1001" leaves the channel unset, while "1001-0" sets it to 0; the two stay distinct entries.
    channel.reset();
    if (dash != std::string_view::npos) channel = ch;
  }

  // One entry of a map: a mapping read with `fields`, or a scalar read by the field keyed "".
  void Entry(const YAML::Node& n, const std::string& path, const SectionFields& fields) const {
    if (n.IsMap()) {
      Fields(n, path, fields);
      return;
    }
    // With a field keyed "", the entry `1001: abc` stores "abc" there; a named field needs a
    // mapping.
    for (const auto& f : fields) {
      if (!f.key.empty()) Fail(n, path, "expected a mapping");
      Value(n, path, f.target);
    }
  }

  void Value(const YAML::Node& n, const std::string& path, const SectionField::Target& t) const {
    // Comes before any clearing, so a map or list given as null keeps its old contents.
    if (!n.IsDefined() || n.IsNull()) return;
    std::visit(
        [&](auto& target) {
          using T = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string*>) {
            Text(n, path, *target);
          } else if constexpr (std::is_same_v<T, bool*>) {
            // Only these two plain spellings count; True, yes and a quoted "true" are refused.
            if (n.IsScalar() && Plain(n) && (n.Scalar() == "true" || n.Scalar() == "false")) {
              *target = n.Scalar() == "true";
            } else {
              Fail(n, path, "expected true or false");
            }
          } else if constexpr (std::is_same_v<T, double*>) {
            if (!n.IsScalar() || !Plain(n)) Fail(n, path, "expected a number");
            std::string_view s = n.Scalar();
            double v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // std::from_chars also accepts inf and nan, which the isfinite test turns away.
            if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
              Fail(n, path, "expected a number");
            }
            *target = v;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
            if (!n.IsSequence()) Fail(n, path, "expected a list");
            target->clear();
            for (std::size_t i = 0; i < n.size(); ++i) {
              std::string v;
              // Element paths carry the index from 0, as in "hosts[1]".
              Text(n[i], path + "[" + std::to_string(i) + "]", v);
              target->push_back(std::move(v));
            }
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>*>) {
            if (!n.IsMap()) Fail(n, path, "expected a mapping");
            target->clear();
            for (const auto& kv : n) {
              if (!kv.first.IsScalar()) Fail(kv.first, path, "expected a text key");
              std::string v;
              Text(kv.second, path + "." + kv.first.Scalar(), v);
              (*target)[kv.first.Scalar()] = std::move(v);
            }
          } else if constexpr (std::is_same_v<T, SectionFields>) {
            Fields(n, path, target);
          } else if constexpr (std::is_same_v<T, AppMapSpec>) {
            if (!n.IsMap()) Fail(n, path, "expected a mapping");
            target.clear();
            for (const auto& kv : n) {
              std::uint32_t app = 0;
              std::optional<std::uint32_t> channel;
              AppKey(kv.first, path, target.channelKeys, app, channel);
              // Rebuilt from the parsed numbers, so a key written "01001" is reported as 1001.
              std::string p = path + "." + std::to_string(app);
              if (channel) p += "-" + std::to_string(*channel);
              // target.entry makes the entry in the caller's map before its node is read, and the
              // fields it returns point into that entry.
              Entry(kv.second, p, target.entry(app, channel));
            }
          } else if constexpr (std::is_same_v<T, NamedMapSpec>) {
            if (!n.IsMap()) Fail(n, path, "expected a mapping");
            target.clear();
            for (const auto& kv : n) {
              if (!kv.first.IsScalar()) Fail(kv.first, path, "expected a text key");
              Entry(kv.second, path + "." + kv.first.Scalar(), target.entry(kv.first.Scalar()));
            }
          } else {
            // The alternatives left are the four integer pointers; Integer takes its width and
            // sign from the pointer's type.
            Integer(n, path, *target);
          }
        },
        t);
  }

  std::string name_;
};

}  // namespace

runtime::Status DecodeSection(std::string_view text, std::string_view name,
                              const SectionFields& fields) {
  YAML::Node root;
  try {
    // Empty text loads as a null node, on which Fields returns without touching a target.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp's messages describe the syntax, not the text.
    return runtime::Fail(std::string(name) + ": yaml: line " + std::to_string(e.mark.line + 1) +
                         ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  // Reading nodes can raise yaml-cpp's own exceptions besides BadSection; both end as a failed
  // Status.
  try {
    Decoder(name).Fields(root, "", fields);
  } catch (const BadSection& e) {
    return runtime::Fail(e.message);
  } catch (const YAML::Exception& e) {
    return runtime::Fail(std::string(name) + ": yaml: " + e.msg);
  }
  return runtime::Ok();
}

}  // namespace thirdparty
