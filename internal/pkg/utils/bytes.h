// Readers and writers of the fixed-layout records of the packet protocol: zero-terminated
// byte and UTF-16 texts, and little-endian images of fixed-size values.
#pragma once

#include <array>
#include <boost/pfr/core.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/pkg/utils/traits.h"
#include "utils/strings.h"

namespace pkgutils {

using Bytes = std::vector<std::uint8_t>;
using utils::Ternary;

// ---- Readers. They never fail: short or malformed input gives empty results.

// The bytes from `start` up to the first zero byte, and the bytes taken from `start`
// counting the zero; ({}, 0) when `start` is at or past the end or no zero follows.
std::pair<Bytes, std::size_t> GetUint8Slice(std::span<const std::uint8_t> buf, std::size_t start);
// GetUint8Slice as text.
std::pair<std::string, std::size_t> GetString(std::span<const std::uint8_t> buf, std::size_t start);
// The text before the first zero byte; "" when there is none.
std::string GetStringEx(std::span<const std::uint8_t> buf);

// Little-endian UTF-16 units from `start` up to a zero unit, and the bytes taken counting
// the zero unit. ({}, 0) when 2 bytes or fewer remain or no zero unit follows, so the
// caller goes on reading where the text began.
std::pair<std::vector<std::uint16_t>, std::size_t> GetUint16Slice(std::span<const std::uint8_t> buf,
                                                                  std::size_t start);
// Exactly `length` units from `start` (zero units included) when 2*length bytes remain;
// otherwise empty. For fixed-width text fields.
std::vector<std::uint16_t> GetUint16SliceWithLength(std::span<const std::uint8_t> buf,
                                                    std::size_t start, std::size_t length);
// UTF-8 of the units from index `start` to the first zero unit (or the end); surrogate
// pairs joined, an unpaired surrogate becomes U+FFFD. "" when `start` is past the end.
std::string Uint16s2String(std::span<const std::uint16_t> buf, std::size_t start = 0);

// ---- Writers and views.

// The bytes of `s` without copying; valid while `s` is.
inline std::span<const std::uint8_t> String2Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "a.b.c.d" of the four octets, most significant first.
std::string Long2IP(std::uint32_t ip);

namespace detail {

template <class T>
constexpr bool FixedSize();

template <class T, std::size_t... I>
constexpr bool AllFieldsFixed(std::index_sequence<I...>) {
  return (FixedSize<std::remove_cv_t<boost::pfr::tuple_element_t<I, T>>>() && ...);
}

// A value with a fixed-size image: numbers, booleans, enums, fixed arrays of them and
// aggregate records of these.
template <class T>
constexpr bool FixedSize() {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return true;
  } else if constexpr (std::is_array_v<T>) {
    return std::extent_v<T> > 0 && FixedSize<std::remove_cv_t<std::remove_extent_t<T>>>();
  } else if constexpr (IsStdArray<T>::value) {
    return FixedSize<typename T::value_type>();
  } else if constexpr (std::is_aggregate_v<T> && !std::is_union_v<T>) {
    return AllFieldsFixed<T>(std::make_index_sequence<boost::pfr::tuple_size_v<T>>());
  } else {
    return false;
  }
}

template <class T>
void AppendImage(Bytes& out, const T& v) {
  if constexpr (std::is_enum_v<T>) {
    AppendImage(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    U u;
    std::memcpy(&u, &v, sizeof u);
    AppendImage(out, u);
  } else if constexpr (std::is_array_v<T> || IsStdArray<T>::value) {
    for (const auto& e : v) AppendImage(out, e);
  } else {
    boost::pfr::for_each_field(v, [&](const auto& f) { AppendImage(out, f); });
  }
}

}  // namespace detail

// The little-endian image of a fixed-size value, fields in declaration order without
// gaps; a list of such values gives their images one after the other; a pointer gives
// its value's image and a missing value (null, empty optional) one zero byte. Values
// without a fixed-size image (texts, records holding lists) do not compile.
template <class T>
Bytes ToBytes(const T& v) {
  using D = std::remove_cvref_t<T>;
  Bytes out;
  if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    out.push_back(0);
  } else if constexpr (std::is_pointer_v<D> || detail::IsOptional<D>::value ||
                       detail::IsSmartPtr<D>::value) {
    if (v) return ToBytes(*v);
    out.push_back(0);
  } else if constexpr (detail::IsVector<D>::value) {
    static_assert(detail::FixedSize<typename D::value_type>(), "ToBytes: not a fixed-size value");
    for (const auto& e : v) detail::AppendImage(out, e);
  } else {
    static_assert(detail::FixedSize<D>(), "ToBytes: not a fixed-size value");
    detail::AppendImage(out, v);
  }
  return out;
}

}  // namespace pkgutils
