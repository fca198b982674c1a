#include "internal/pkg/thirdparty/record.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "utils/ascii.h"

namespace thirdparty {
namespace {

using json = nlohmann::json;

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

runtime::Error Mismatch(const json& v, std::string_view path, std::string_view type) {
  return runtime::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(v), path, type));
}

// An integer of type T from a JSON integer within T's range.
template <class T>
runtime::Status SetInt(const json& v, T* out, std::string_view path, std::string_view type) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(u);
      return runtime::Ok();
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
        *out = static_cast<T>(i);
        return runtime::Ok();
      }
    } else if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
      *out = static_cast<T>(i);
      return runtime::Ok();
    }
  }
  return runtime::Fail(Mismatch(v, path, type));
}

runtime::Status DecodeObject(const json& obj, const Fields& fields, const std::string& prefix);

runtime::Status SetField(const json& v, const Field& f, const std::string& path) {
  if (v.is_null()) return runtime::Ok();
  struct Visitor {
    const json& v;
    const std::string& path;
    runtime::Status operator()(std::string* p) const {
      if (!v.is_string()) return runtime::Fail(Mismatch(v, path, "string"));
      *p = v.get<std::string>();
      return runtime::Ok();
    }
    runtime::Status operator()(bool* p) const {
      if (!v.is_boolean()) return runtime::Fail(Mismatch(v, path, "bool"));
      *p = v.get<bool>();
      return runtime::Ok();
    }
    runtime::Status operator()(std::int32_t* p) const { return SetInt(v, p, path, "int32"); }
    runtime::Status operator()(std::int64_t* p) const { return SetInt(v, p, path, "int64"); }
    runtime::Status operator()(std::uint16_t* p) const { return SetInt(v, p, path, "uint16"); }
    runtime::Status operator()(std::uint32_t* p) const { return SetInt(v, p, path, "uint32"); }
    runtime::Status operator()(std::uint64_t* p) const { return SetInt(v, p, path, "uint64"); }
    runtime::Status operator()(double* p) const {
      if (!v.is_number()) return runtime::Fail(Mismatch(v, path, "float64"));
      *p = v.get<double>();
      return runtime::Ok();
    }
    runtime::Status operator()(std::vector<std::string>* p) const {
      if (!v.is_array()) return runtime::Fail(Mismatch(v, path, "[]string"));
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (e.is_null()) {
          out.emplace_back();
          continue;
        }
        if (!e.is_string()) return runtime::Fail(Mismatch(e, path, "string"));
        out.push_back(e.get<std::string>());
      }
      *p = std::move(out);
      return runtime::Ok();
    }
    runtime::Status operator()(json* p) const {
      *p = v;
      return runtime::Ok();
    }
    runtime::Status operator()(const Fields& nested) const {
      if (!v.is_object()) return runtime::Fail(Mismatch(v, path, "object"));
      return DecodeObject(v, nested, path + ".");
    }
  };
  return std::visit(Visitor{v, path}, f.target);
}

const Field* Match(const Fields& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (utils::EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

runtime::Status DecodeObject(const json& obj, const Fields& fields, const std::string& prefix) {
  for (const auto& [key, value] : obj.items()) {
    const Field* f = Match(fields, key);
    if (!f) continue;
    if (auto st = SetField(value, *f, prefix + std::string(f->key)); !st) return st;
  }
  return runtime::Ok();
}

}  // namespace

runtime::Status DecodeRecord(const nlohmann::json& value, const Fields& fields) {
  if (value.is_null()) return runtime::Ok();
  if (!value.is_object()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into a record", KindOf(value)));
  }
  return DecodeObject(value, fields, "");
}

runtime::Status DecodeRecord(std::string_view body, const Fields& fields) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // The parser's own text quotes the reply; only the position is kept.
    return runtime::Fail(fmt::format("json: syntax error at byte {}", e.byte));
  }
  return DecodeRecord(doc, fields);
}

}  // namespace thirdparty
