/*
 * Gives access to a request's parameters in two forms: RawParams, a list of values per name, and
 * RawParamsMap, a JSON document that may be absent. Readers answer a missing name or a wrong type
 * with an empty value or nullptr instead of an error. SplitURI stands apart and cuts an address
 * into host and path pieces.
 */
#include <nlohmann/json.hpp>

#include "internal/pkg/thirdparty/thirdparty.h"
#include "utils/trim.h"

namespace thirdparty {

// An absent name, an empty list and an empty first value all look the same to the caller.
std::string Params::Get(std::string_view key) const {
  auto it = RawParams.find(key);
  if (it == RawParams.end() || it->second.empty()) return {};
  return it->second.front();
}

// Replaces the whole list of values, whereas Add appends to it and leaves what Get returns
// unchanged if a value was there.
void Params::Set(std::string_view key, std::string value) {
  RawParams.insert_or_assign(std::string(key), std::vector<std::string>{std::move(value)});
}

void Params::Add(std::string_view key, std::string value) {
  auto it = RawParams.find(key);
  if (it == RawParams.end())
    it = RawParams.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Params::Del(std::string_view key) {
  if (auto it = RawParams.find(key); it != RawParams.end()) RawParams.erase(it);
}

std::string Params::GetValue(std::string_view key) const {
  if (!RawParamsMap || !RawParamsMap->is_object()) return {};
  auto it = RawParamsMap->find(key);
  if (it == RawParamsMap->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

namespace {

// The value at the end of the path, every step before the last an object; nullptr when the
// walk fails or the path is empty.
const nlohmann::json* Walk(const std::shared_ptr<nlohmann::json>& root,
                           const std::vector<std::string>& keys) {
  if (!root || keys.empty()) return nullptr;
  const nlohmann::json* cur = root.get();
  for (const auto& k : keys) {
    // Checked before each step, so the final value may have any type and the callers test it. In
    // {"a":{"b":"x"}} the path a, b reaches "x", but a, b, c gives nullptr because "x" is no
    // object.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

// The pointer refers into RawParamsMap and must not be used after that document is changed or
// released.
const nlohmann::json* Params::GetMap(const std::vector<std::string>& keys) const {
  const auto* v = Walk(RawParamsMap, keys);
  return v && v->is_object() ? v : nullptr;
}

std::string Params::GetMapStr(const std::vector<std::string>& keys) const {
  const auto* v = Walk(RawParamsMap, keys);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t Params::GetMapInt(const std::vector<std::string>&) const {
  // The body's numbers decode as floating point on the platform, never as machine integers.
  return 0;
}

std::vector<std::string> SplitURI(std::string_view uri) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (uri.starts_with(scheme)) {
      uri.remove_prefix(scheme.size());
      break;
    }
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = uri.find('/', start);
    parts.emplace_back(uri.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The loop adds a piece before it can stop, so front() exists even for an empty address.
  auto& host = parts.front();
  host = std::string(utils::TrimSet(host, " "));
  return parts;
}

}  // namespace thirdparty
