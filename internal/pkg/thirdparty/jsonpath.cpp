/*
 * Reads one JSON value from the front of a text and looks up single members in it by dotted path.
 * First feeds the parser's events to FirstValue, which builds the value and stops the parser once
 * it is complete, so bytes behind it are not looked at. Str and Int both go through Find and then
 * check the type, treating null like an absent member.
 */
#include "internal/pkg/thirdparty/jsonpath.h"

#include <limits>

namespace thirdparty::jsonpath {
namespace {

// Collects the first value; stops the parser as soon as it is complete.
class FirstValue : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(json::number_integer_t v) override { return Put(v); }
  bool number_unsigned(json::number_unsigned_t v) override { return Put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) override { return Put(v); }
  bool string(json::string_t& v) override { return Put(std::move(v)); }
  // JSON text has no binary values; the method is here because the interface demands it.
  bool binary(json::binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool key(json::string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

  bool done() const { return done_ && !failed_; }
  json& value() { return root_; }

 private:
  // Where the next value goes; the root when nothing is open.
  json* Slot(json v) {
    // An empty stack means that this value is the root itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      // The pointer stays valid while it is on the stack: new values go into the innermost open
      // container only, so an outer array cannot grow and move its elements until the inner one is
      // closed.
      return &top.back();
    }
    // The key event has set `key_` just before. A repeated key reuses its slot, so the last value
    // wins.
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(json v) {
    Slot(std::move(v));
    if (stack_.empty()) {
      done_ = true;
      return false;  // complete: stop reading
    }
    return true;
  }
  bool Open(json v) {
    stack_.push_back(Slot(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return false;
    }
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  bool done_ = false;
  bool failed_ = false;
};

runtime::Error Missing(std::string_view path) {
  return runtime::Error(std::string(path) + ": missing");
}

}  // namespace

runtime::Result<nlohmann::json> First(std::string_view text) {
  FirstValue sax;
  try {
    (void)nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    return runtime::Fail("invalid JSON");
  }
  // The parser's own result is of no use here, because the handler returns false both on an error
  // and on a complete value. Only done() tells them apart.
  if (!sax.done()) return runtime::Fail("invalid JSON");
  return std::move(sax.value());
}

const nlohmann::json* Find(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* cur = &root;
  if (path.empty()) return cur;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    // For "a.b" the first round takes "a" with the dot at 1, the second starts at 2 and takes "b"
    // up to the end.
    const std::string_view key =
        path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

runtime::Result<std::string> Str(const nlohmann::json& root, std::string_view path) {
  const auto* v = Find(root, path);
  if (!v || v->is_null()) return std::unexpected(Missing(path));
  if (!v->is_string()) return runtime::Fail(std::string(path) + ": not a text");
  return v->get<std::string>();
}

runtime::Result<std::int64_t> Int(const nlohmann::json& root, std::string_view path) {
  const auto* v = Find(root, path);
  if (!v || v->is_null()) return std::unexpected(Missing(path));
  // Must be tested first, since is_number_integer is also true for unsigned numbers. A value above
  // the 64-bit signed maximum falls through to the error instead of turning negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  return runtime::Fail(std::string(path) + ": not an integer");
}

}  // namespace thirdparty::jsonpath
