// The one JSON object writer of replies, in the escaping of AppendJSONString: compact, keys
// in the order they are written, map keys sorted by their bytes, an absent list as null.
//
//   std::string body = utils::JSONObject().Uint("status", 0).Str("msg", "OK").Take();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

class JSONObject {
 public:
  JSONObject() : out_("{") {}

  JSONObject& Str(std::string_view key, std::string_view value);
  JSONObject& Uint(std::string_view key, std::uint64_t value);
  JSONObject& Int(std::string_view key, std::int64_t value);
  JSONObject& Bool(std::string_view key, bool value);
  // null when absent, [] when empty.
  JSONObject& StrList(std::string_view key, const std::optional<std::vector<std::string>>& list);
  // An object of texts, its keys sorted.
  JSONObject& StrMap(std::string_view key, std::vector<std::pair<std::string, std::string>> map);

  // The closed object.
  std::string Take();

 private:
  void Key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

}  // namespace utils
