#include "utils/json_writer.h"

#include <algorithm>

#include "utils/json.h"

namespace utils {

void JSONObject::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendJSONString(out_, key);
  out_ += ':';
}

JSONObject& JSONObject::Str(std::string_view key, std::string_view value) {
  Key(key);
  AppendJSONString(out_, value);
  return *this;
}

JSONObject& JSONObject::Uint(std::string_view key, std::uint64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::Int(std::string_view key, std::int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

JSONObject& JSONObject::StrList(std::string_view key,
                                const std::optional<std::vector<std::string>>& list) {
  Key(key);
  if (!list) {
    out_ += "null";
    return *this;
  }
  out_ += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out_ += ',';
    AppendJSONString(out_, (*list)[i]);
  }
  out_ += ']';
  return *this;
}

JSONObject& JSONObject::StrMap(std::string_view key,
                               std::vector<std::pair<std::string, std::string>> map) {
  Key(key);
  std::stable_sort(map.begin(), map.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  JSONObject inner;
  for (const auto& [k, v] : map) inner.Str(k, v);
  out_ += inner.Take();
  return *this;
}

std::string JSONObject::Take() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace utils
