// Little-endian byte helpers of the packet protocol: fixed-size images of numbers and
// records, a checked reader for message bodies, UTF-16 text and IPv4 address helpers.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/pkg/utils/traits.h"

namespace gprotocol {

using Bytes = std::vector<std::uint8_t>;

// A malformed frame or body from a peer. Thrown by the decoder and the checked reader;
// the read loop ends the connection on it, a handler's guard only drops the message.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// The 4 little-endian bytes of n.
Bytes Uint32ToBytes(std::uint32_t n);
// The little-endian u32 at buf[start..start+4); the caller guarantees the 4 bytes exist.
inline std::uint32_t GetUint32(std::span<const std::uint8_t> buf, std::size_t start) {
  return GetU32(buf.data() + start);
}

// Appends little-endian images; records take part through a member
// `void AppendTo(ByteWriter&) const` that writes their fields in declaration order.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  template <class T>
  requires(std::is_arithmetic_v<T> || std::is_enum_v<T>) ByteWriter& Put(T v) {
    if constexpr (std::is_enum_v<T>) {
      return Put(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      out_.push_back(v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      U u = static_cast<U>(v);
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        out_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
      }
    } else {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      U u;
      std::memcpy(&u, &v, sizeof u);
      Put(u);
    }
    return *this;
  }
  ByteWriter& PutBytes(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  template <class T>
  ByteWriter& Append(const T& v);

  Bytes& bytes() { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

template <class T>
concept WireRecord = requires(const T& v, ByteWriter& w) {
  v.AppendTo(w);
};

namespace detail {
using pkgutils::detail::IsOptional;
using pkgutils::detail::IsStdArray;
using pkgutils::detail::IsVector;
}  // namespace detail

// The packed image of a value made only of fixed-size numbers and booleans: scalars,
// arrays and vectors of them, records with AppendTo, pointers to such values; a missing
// value (null pointer, empty optional) gives one zero byte. Texts and maps do not compile.
template <class T>
ByteWriter& ByteWriter::Append(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<D> || std::is_enum_v<D>) {
    Put(v);
  } else if constexpr (WireRecord<D>) {
    v.AppendTo(*this);
  } else if constexpr (std::is_array_v<D> || detail::IsStdArray<D>::value ||
                       detail::IsVector<D>::value) {
    for (const auto& e : v) Append(e);
  } else if constexpr (std::is_pointer_v<D> || detail::IsOptional<D>::value) {
    if (v) {
      Append(*v);
    } else {
      out_.push_back(0);
    }
  } else {
    static_assert(sizeof(D) == 0, "ToBytes: not a fixed-size value");
  }
  return *this;
}

template <class... T>
Bytes ToBytes(const T&... v) {
  ByteWriter w;
  (w.Append(v), ...);
  return w.Take();
}

// Reads a message body; every read is checked and a short body throws ProtocolError.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16() { return GetU16(Take(2)); }
  std::uint32_t U32() { return GetU32(Take(4)); }
  std::uint64_t U64() {
    const std::uint8_t* p = Take(8);
    return std::uint64_t{GetU32(p)} | (std::uint64_t{GetU32(p + 4)} << 32);
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  bool Bool() { return U8() != 0; }
  std::span<const std::uint8_t> Read(std::size_t n) { return {Take(n), n}; }
  template <std::size_t N>
  std::array<std::uint8_t, N> Array() {
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), Take(N), N);
    return a;
  }
  std::span<const std::uint8_t> Rest() {
    auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
  }

 private:
  const std::uint8_t* Take(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// UTF-8 of the UTF-16 units (zero units become NUL characters, unpaired surrogates
// U+FFFD). `start` is accepted and not used.
std::string Uint16SliceToBytes(std::span<const std::uint16_t> buf, int start = 0);

// IPv4 text (or its IPv4-mapped IPv6 form) as u32, first octet most significant; else 0.
std::uint32_t Ip2long(std::string_view ip);
// "a.b.c.d" of the four octets, most significant first.
std::string Long2ip(std::uint32_t ip);

}  // namespace gprotocol
