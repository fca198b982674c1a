/*
 * Checks the helpers below the frame codec: ids and addresses as text and numbers, heartbeat and
 * route records, byte reading and writing, the block cipher and the scramble. The cipher is tested
 * in two ways: round trips show that both directions agree with each other, and fixed vectors show
 * that they agree with what clients compute. A change that altered both directions alike would
 * pass the first and fail only the second.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "gprotocol/bytes.h"
#include "gprotocol/des.h"
#include "gprotocol/header.h"
#include "gprotocol/uuid.h"

namespace gprotocol {
namespace {

TEST(UUIDText, StringStrAndInt) {
  UUID u;
  // Sixteen different byte values make a swapped or dropped byte show up in both texts.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(u.String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(u.Str(), "000102030405060708090a0b0c0d0e0f");
  // CRC-32 (IEEE) of the bytes 0..15.
  EXPECT_EQ(u.Int(), 0xCECEE288u);
}

TEST(UUIDGenerate, VersionOneIncreasingAndUnique) {
  std::set<UUID> seen;
  std::uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    auto id = GenerateUUID();
    ASSERT_TRUE(id.has_value());
    const auto& b = id->bytes;
    EXPECT_EQ(b[6] >> 4, 1) << "version";
    EXPECT_EQ(b[8] & 0xC0, 0x80) << "variant";
    // A version 1 id stores its time with the low 32 bits first, then the middle 16, then the high
    // 12 beside the version. The parts are put back in order of weight, with the version nibble
    // masked off, because comparing the raw bytes would not follow time.
    std::uint64_t t = (std::uint64_t{b[6] & 0x0Fu} << 56) | (std::uint64_t{b[7]} << 48) |
                      (std::uint64_t{b[4]} << 40) | (std::uint64_t{b[5]} << 32) |
                      (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) |
                      (std::uint64_t{b[2]} << 8) | b[3];
    EXPECT_GT(t, last);
    last = t;
    // The second member is false when the id was already in the set.
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(Address, Ip2longAndLong2ip) {
  // The first octet weighs most: 1 * 2^24 + 2 * 65536 + 3 * 256 + 4 = 16909060. An IPv4-mapped
  // IPv6 text counts as its IPv4 address; text that is incomplete, carries a port or is another
  // IPv6 address gives 0.
  struct Case {
    const char* text;
    std::uint32_t want;
  } cases[] = {
      {"1.2.3.4", 16909060},
      {"::ffff:1.2.3.4", 16909060},
      {"::1", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"", 0},
      {"1.2.3", 0},
      {"1.2.3.4:80", 0},
      {"host", 0},
      {"2001:db8::1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Ip2long(c.text), c.want) << c.text;
  EXPECT_EQ(Long2ip(16909060), "1.2.3.4");
  EXPECT_EQ(Long2ip(0), "0.0.0.0");
}

TEST(Heart, BodySizes) {
  EXPECT_EQ(NewMsgHeart().ToBytes().size(), 4u);
  EXPECT_EQ(NewMsgHeart(1).ToBytes().size(), 8u);
  // With no delay only the stamp is written, low byte first.
  MsgHeart h{0x01020304, 0};
  EXPECT_EQ(h.ToBytes(), (Bytes{4, 3, 2, 1}));
}

TEST(Route, SwapExchangesServers) {
  MsgBaseRoute r;
  r.FromServer = 1;
  r.ToServer = 2;
  r.Swap();
  EXPECT_EQ(r.FromServer, 2);
  EXPECT_EQ(r.ToServer, 1);
}

// Mixes field widths to show that records are written without padding: 2 + 1 + 2 * 4 = 11 bytes,
// where the struct in memory is usually larger.
struct Rec {
  std::uint16_t a = 0x0102;
  bool b = true;
  std::array<std::uint32_t, 2> c{5, 6};
  void AppendTo(ByteWriter& w) const { w.Append(a).Append(b).Append(c); }
};

TEST(Bytes, ToBytesAndCheckedReader) {
  EXPECT_EQ(ToBytes(Rec{}), (Bytes{2, 1, 1, 5, 0, 0, 0, 6, 0, 0, 0}));
  const Rec* none = nullptr;
  // A null record pointer is written as a single zero byte.
  EXPECT_EQ(ToBytes(none), (Bytes{0}));
  EXPECT_EQ(ToBytes(std::int8_t{-1}, std::uint64_t{1}), (Bytes{0xFF, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Uint32ToBytes(0x01020304), (Bytes{4, 3, 2, 1}));
  Bytes b{1, 2, 3, 4, 5};
  // Reads four bytes from offset 1, low byte first: 2, 3, 4, 5.
  EXPECT_EQ(GetUint32(b, 1), 0x05040302u);

  ByteReader r(b);
  EXPECT_EQ(r.U16(), 0x0201);
  // Three bytes are left after the first read, one too few for a 32-bit value.
  EXPECT_THROW(r.U32(), ProtocolError);
  EXPECT_EQ(r.U8(), 3);  // a failed read takes nothing
  EXPECT_EQ(r.Remaining(), 2u);
}

TEST(Bytes, Utf16ToUtf8) {
  // Covers each length of output: one byte for a letter, three for 0x4E2D, four for the surrogate
  // pair, which joins to U+1F600. The zero unit is kept as text, and the lone 0xDC00 becomes
  // U+FFFD (EF BF BD). That makes 1 + 3 + 1 + 4 + 3 + 1 = 13 bytes, and the expected string needs
  // its length given because of the zero inside.
  std::uint16_t text[] = {'a', 0x4E2D, 0, 0xD83D, 0xDE00, 0xDC00, 'z'};
  EXPECT_EQ(Uint16SliceToBytes(text),
            std::string("a\xE4\xB8\xAD\0\xF0\x9F\x98\x80\xEF\xBF\xBDz", 13));
  EXPECT_EQ(Uint16SliceToBytes({}), "");
}

TEST(Cipher, RoundTripOverRandomKeysAndBlocks) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Keys of 1 to 20 bytes fall on both sides of the 8 that count; data runs from one block to
    // the full 512 bytes.
    Bytes key(1 + rng() % 20), data(8 * (1 + rng() % 64));
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Des des = NewDes();
    Bytes sealed = des.Encrypt(data, key);
    ASSERT_EQ(sealed.size(), 512u);
    // Only the part that holds cipher text is passed back. The zeros after it are not enciphered
    // blocks and would decipher to noise, failing the zero-tail check below.
    Bytes plain = des.Decrypt(Bytes(sealed.begin(), sealed.begin() + data.size()), key);
    ASSERT_EQ(plain.size(), 512u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin()));
    EXPECT_TRUE(
        std::all_of(plain.begin() + data.size(), plain.end(), [](auto b) { return b == 0; }));
    EXPECT_FALSE(std::equal(data.begin(), data.end(), sealed.begin()));
  }
}

TEST(Cipher, KeyUseAndRefusals) {
  Bytes data(16, 0x5A);
  Des des;
  Bytes k8{1, 2, 3, 4, 5, 6, 7, 8};
  Bytes k12{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9};
  EXPECT_EQ(des.Decrypt(data, k8), des.Decrypt(data, k12)) << "only 8 key bytes count";
  Bytes k3{1, 2, 3};
  // A short key acts as if filled up with zeros to 8 bytes.
  Bytes k3padded{1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(des.Decrypt(data, k3), des.Decrypt(data, k3padded));
  EXPECT_NE(des.Decrypt(data, k8), des.Decrypt(data, k3));

  // One case for each refusal: 7 and 9 are not multiples of 8, 0 is no data, 520 is a multiple of
  // 8 but above 512, and the last kind has no key.
  struct Case {
    std::size_t dataLen, keyLen;
  } refused[] = {{7, 8}, {0, 8}, {520, 8}, {16, 0}, {9, 8}};
  for (auto c : refused) {
    EXPECT_TRUE(des.Decrypt(Bytes(c.dataLen, 1), Bytes(c.keyLen, 1)).empty())
        << c.dataLen << "/" << c.keyLen;
  }
  // The largest accepted input fills the whole result area.
  EXPECT_EQ(des.Decrypt(Bytes(512, 1), k8).size(), 512u);
}

TEST(Cipher, KnownBlock) {
  // Pins the tables, bit order and round structure: clients must produce this too.
  Bytes key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  Bytes block{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  Des des;
  Bytes sealed = des.Encrypt(block, key);
  // Keeps the one enciphered block and drops the zero tail, so that both the hex text and the
  // Decrypt call see 8 bytes.
  sealed.resize(8);
  std::string hex;
  for (auto b : sealed) hex += fmt::format("{:02x}", b);
  // Worked out independently of this code from the table values and round structure.
  EXPECT_EQ(hex, "d172a2135bdccb97");
  Bytes plain = des.Decrypt(sealed, key);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), plain.begin()));
}

// Keys of every length, several blocks: what clients compute (pinned when the cipher ran
// bit by bit).
TEST(Cipher, KnownMessages) {
  // All three fields are hex text; plain and sealed have the same length.
  struct Case {
    const char *key, *plain, *sealed;
  } cases[] = {
      {"60801b24beb7297fc1", "3ce34a42e0a5fcf19e6ff7ca6e5f6f0b1c5b273672b74966",
       "ecefd13277df8a5648a45779dd14284f3e0cb58142c91c50"},
      {"2a1f61", "961b5677459d3df33684395636fe947e", "b214aec33a5ef0b585e2170bd868d2d6"},
      {"615aca87b0", "e8b55e8d60b7802bcdf716668bbb306f", "3be5e818218444b035282dd779e21bd1"},
      {"6788cd1d16fe30", "e8bc2d6b410881a1", "e0b4e7057ed605ba"},
      {"408cb507b28b", "b2dbfc7a3e3b0d827657946968f9ddf4", "1d7b6e85410bbc91962cf8d19dce2536"},
      {"7b573a", "034378aa0bafd45a45b0e63341efd9fce0f6533389f49caa",
       "4a7c1a9f414f1fa3533ade4cd8b61a0674633c26f1432698"},
  };
  auto bytes = [](std::string_view hex) {
    Bytes b;
    // Takes two digits at a time; the bound would leave out an odd last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return b;
  };
  for (const auto& c : cases) {
    Des des;
    const Bytes key = bytes(c.key), plain = bytes(c.plain), sealed = bytes(c.sealed);
    Bytes got = des.Encrypt(plain, key);
    // Compares only the message's length, since the result is always the 512-byte area.
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), got.begin())) << c.key;
    got = des.Decrypt(sealed, key);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got.begin())) << c.key;
  }
}

TEST(Scramble, Encode2) {
  EXPECT_EQ(Encode2(Bytes{0x00, 0xFF}), "0d66");  // 13 and (167*255+13) % 256 = 102
  // By the same formula, 167 * 1 + 13 = 180, which is b4.
  EXPECT_EQ(Encode2(Bytes{1}), "b4");
  EXPECT_EQ(Encode2(Bytes{}), "");
}

}  // namespace
}  // namespace gprotocol
