/*
 * Checks the byte readers and writers of pkgutils on small literal buffers whose results can be
 * worked out by hand. The reader cases pair a decoded value with the number of bytes consumed,
 * where zero stands for nothing read. The ToBytes cases fix the packed little-endian layout field
 * by field, and the last test covers string views, dotted IPv4 text and Ternary. Each test builds
 * its own data, so the order of the tests does not matter.
 */
#include "internal/pkg/utils/bytes.h"

#include <gtest/gtest.h>

namespace {

using pkgutils::Bytes;

TEST(GetUint16Slice, Table) {
  struct Case {
    Bytes in;
    std::size_t start;
    std::vector<std::uint16_t> units;
    // Bytes consumed from `start`, terminator included: two letters and the zero unit take 3 * 2 =
    // 6.
    std::size_t count;
  };
  const Case cases[] = {
      {{0x41, 0, 0x42, 0, 0, 0}, 0, {0x41, 0x42}, 6},
      {{0, 0, 0x41, 0}, 0, {}, 2},  // an empty text is a lone zero unit
      {{0, 0}, 0, {}, 0},           // 2 bytes or fewer remain
      {{0x41, 0, 0x42}, 0, {}, 0},  // no terminator, odd tail
      {{0x41, 0, 0x42, 0}, 0, {}, 0},
      {{9, 9, 0x2D, 0x4E, 0, 0}, 2, {0x4E2D}, 4},
      {{0x41, 0, 0, 0}, 4, {}, 0},
      {{0x41, 0, 0, 0}, 9, {}, 0},
  };
  for (const auto& c : cases) {
    auto [units, n] = pkgutils::GetUint16Slice(c.in, c.start);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(n, c.count);
  }
}

TEST(GetUint16SliceWithLength, FixedWidthFields) {
  const Bytes buf = {0x41, 0, 0, 0, 0x42, 0, 7};
  EXPECT_EQ(pkgutils::GetUint16SliceWithLength(buf, 0, 3),
            (std::vector<std::uint16_t>{0x41, 0, 0x42}));
  // An odd start is allowed: bytes 1 to 6 pair up as 00 00, 00 42 and 00 07, low byte first.
  EXPECT_EQ(pkgutils::GetUint16SliceWithLength(buf, 1, 3),
            (std::vector<std::uint16_t>{0, 0x4200, 0x0700}));
  EXPECT_TRUE(pkgutils::GetUint16SliceWithLength(buf, 2, 3).empty());  // 5 bytes < 6
  EXPECT_TRUE(pkgutils::GetUint16SliceWithLength(buf, 8, 0).empty());
  // Twice this count wraps to 0 in size_t, so a bounds check on the doubled count alone would let
  // it through.
  EXPECT_TRUE(pkgutils::GetUint16SliceWithLength(buf, 0, SIZE_MAX / 2 + 1).empty());
}

TEST(Uint16s2String, Table) {
  struct Case {
    std::vector<std::uint16_t> in;
    // Counts units, not bytes: start 2 skips 0x41 and the zero and yields "B".
    std::size_t start;
    std::string out;
  };
  const Case cases[] = {
      {{0x41, 0, 0x42}, 0, "A"},
      {{0x41, 0, 0x42}, 2, "B"},
      {{0x41, 0x42}, 5, ""},
      {{0x4E2D, 0x6587}, 0, "中文"},
      {{0xD83D, 0xDE00, 0x21}, 0, "\xF0\x9F\x98\x80!"},  // surrogate pair
      {{0xD83D, 0x41},
       0,
       "\xEF\xBF\xBD"
       "A"},                          // lone high surrogate
      {{0xDE00}, 0, "\xEF\xBF\xBD"},  // lone low surrogate
      {{0xD83D}, 0, "\xEF\xBF\xBD"},
      {{}, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pkgutils::Uint16s2String(c.in, c.start), c.out);
}

TEST(GetUint8Slice, Table) {
  const Bytes buf = {0x61, 0x62, 0, 0x63};
  auto [b1, n1] = pkgutils::GetUint8Slice(buf, 1);
  EXPECT_EQ(b1, Bytes{0x62});
  // The count runs from the start offset, not from the front of the buffer: 0x62 and its zero make
  // 2.
  EXPECT_EQ(n1, 2u);
  auto [b2, n2] = pkgutils::GetUint8Slice(Bytes{0x61, 0x62}, 0);
  EXPECT_TRUE(b2.empty());
  EXPECT_EQ(n2, 0u);
  auto [b3, n3] = pkgutils::GetUint8Slice(buf, 2);  // empty text: the zero alone
  EXPECT_TRUE(b3.empty());
  EXPECT_EQ(n3, 1u);
  EXPECT_EQ(pkgutils::GetUint8Slice(buf, 4).second, 0u);
  EXPECT_EQ(pkgutils::GetString(buf, 0), (std::pair<std::string, std::size_t>{"ab", 3}));
  // 0x63 has no zero behind it, so the text is not returned and nothing counts as consumed.
  EXPECT_EQ(pkgutils::GetString(buf, 3), (std::pair<std::string, std::size_t>{"", 0}));
  EXPECT_EQ(pkgutils::GetStringEx(buf), "ab");
  // A missing terminator and a leading zero both give "", so a caller of GetStringEx cannot tell
  // them apart.
  EXPECT_EQ(pkgutils::GetStringEx(Bytes{0x61, 0x62}), "");
  EXPECT_EQ(pkgutils::GetStringEx(Bytes{0, 0x61}), "");
}

enum class Kind : std::uint16_t { A = 0x0102 };
struct Inner {
  std::uint16_t a;
  std::array<std::uint8_t, 2> b;
};
// The packed image takes 1 + 4 + 1 + 2 + 4 + 1 = 13 bytes; the struct in memory is larger where y
// is aligned.
struct Record {
  std::uint8_t x;
  std::uint32_t y;  // no padding before it in the image
  bool flag;
  Kind kind;
  Inner inner;
  std::int8_t z;
};

TEST(ToBytes, PackedLittleEndianImages) {
  // An absent value is written as one zero byte, whatever the width of the type it could have
  // held.
  EXPECT_EQ(pkgutils::ToBytes(nullptr), Bytes{0});
  EXPECT_EQ(pkgutils::ToBytes(std::optional<int>()), Bytes{0});
  const std::uint32_t* none = nullptr;
  EXPECT_EQ(pkgutils::ToBytes(none), Bytes{0});
  EXPECT_EQ(pkgutils::ToBytes(std::int32_t{1}), (Bytes{1, 0, 0, 0}));
  const std::uint32_t v = 0x01020304;
  EXPECT_EQ(pkgutils::ToBytes(&v), (Bytes{4, 3, 2, 1}));
  // -2 is 0xFFFE in two's complement, so 0xFE comes first; likewise 1.0f below is 0x3F800000.
  EXPECT_EQ(pkgutils::ToBytes(std::int16_t{-2}), (Bytes{0xFE, 0xFF}));
  EXPECT_EQ(pkgutils::ToBytes(1.0f), (Bytes{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(pkgutils::ToBytes(std::vector<std::uint16_t>{1, 2}), (Bytes{1, 0, 2, 0}));
  const Record r{7, 0x0A0B0C0D, true, Kind::A, {0x1122, {0x33, 0x44}}, -1};
  EXPECT_EQ(pkgutils::ToBytes(r),
            (Bytes{7, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0x02, 0x01, 0x22, 0x11, 0x33, 0x44, 0xFF}));
  const std::array<Inner, 2> arr{Inner{1, {2, 3}}, Inner{4, {5, 6}}};
  EXPECT_EQ(pkgutils::ToBytes(arr), (Bytes{1, 0, 2, 3, 4, 0, 5, 6}));
}

TEST(Views, StringBytesAndIP) {
  const std::string s = "ab";
  auto b = pkgutils::String2Bytes(s);
  EXPECT_EQ(b.size(), 2u);
  // Equal addresses show that the result borrows the storage of `s`, so `s` must outlive it.
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(pkgutils::Long2IP(0xC0A80001), "192.168.0.1");
  EXPECT_EQ(pkgutils::Long2IP(0), "0.0.0.0");
  EXPECT_EQ(pkgutils::Long2IP(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(pkgutils::Ternary(false, 1, 2), 2);
}

}  // namespace
