// Typed reading of YAML values for the configuration decoders. Every reader takes the value's
// key path for its error text: "loginsvr.yaml: line 3: tcp_port: 70000 does not fit ...".
// Absent keys and YAML nulls leave the target unchanged (the zero value or the default).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "configs/configs.h"

namespace configs::yamlread {

// Thrown by the readers and caught by the decoder entry points only.
struct BadValue {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::string fileName) : file_(std::move(fileName)) {}

  [[noreturn]] void Fail(const YAML::Node& node, std::string_view path,
                         std::string_view what) const;

  // A mapping child by key; an undefined node when absent.
  YAML::Node Child(const YAML::Node& map, std::string_view key) const;
  // True when `node` is a present, non-null mapping; absent/null false; otherwise an error.
  bool Section(const YAML::Node& node, std::string_view path) const;

  void Text(const YAML::Node& n, std::string_view path, std::string& out) const;
  void Bool(const YAML::Node& n, std::string_view path, bool& out) const;
  void Float(const YAML::Node& n, std::string_view path, double& out) const;
  // `secret`: the error text leaves the value out.
  void Int(const YAML::Node& n, std::string_view path, std::int64_t lo, std::uint64_t hi,
           std::uint64_t& bits, bool& negative, bool secret = false) const;

  template <class T>
  void Integer(const YAML::Node& n, std::string_view path, T& out, bool secret = false) const {
    if (!n.IsDefined() || n.IsNull()) return;
    out = IntegerValue<T>(n, path, secret);
  }
  template <class T>
  T IntegerValue(const YAML::Node& n, std::string_view path, bool secret = false) const;

  void Seconds(const YAML::Node& n, std::string_view path, configs::Seconds& out) const;
  void Millis(const YAML::Node& n, std::string_view path, std::uint64_t max,
              configs::Milliseconds& out) const;

  void TextList(const YAML::Node& n, std::string_view path, std::vector<std::string>& out) const;
  template <class T>
  void IntegerList(const YAML::Node& n, std::string_view path, std::vector<T>& out) const {
    if (!List(n, path)) return;
    out.clear();
    for (std::size_t i = 0; i < n.size(); ++i) {
      std::string p = std::string(path) + "[" + std::to_string(i) + "]";
      out.push_back(IntegerValue<T>(n[i], p));
    }
  }

  // Mappings: key -> value with the given readers.
  template <class K, class V, class ReadKey, class ReadValue>
  void Map(const YAML::Node& n, std::string_view path, std::map<K, V>& out, ReadKey readKey,
           ReadValue readValue) const {
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsMap()) Fail(n, path, "expected a mapping");
    out.clear();
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) Fail(kv.first, path, "expected a scalar key");
      std::string p = std::string(path) + "." + kv.first.Scalar();
      K key = readKey(kv.first, p);
      V value{};
      readValue(kv.second, p, value);
      out[key] = std::move(value);
    }
  }

  const std::string& file() const { return file_; }

 private:
  bool List(const YAML::Node& n, std::string_view path) const;
  std::string file_;
};

template <class T>
T Reader::IntegerValue(const YAML::Node& n, std::string_view path, bool secret) const {
  if (!n.IsDefined() || n.IsNull()) return T{};
  std::uint64_t bits = 0;
  bool negative = false;
  constexpr std::int64_t lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr std::uint64_t hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  Int(n, path, lo, hi, bits, negative, secret);
  if (negative) return static_cast<T>(-static_cast<std::int64_t>(bits - 1) - 1);
  return static_cast<T>(bits);
}

}  // namespace configs::yamlread
