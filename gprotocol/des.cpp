#include "gprotocol/des.h"

#include <algorithm>

namespace gprotocol {

namespace {

constexpr std::uint8_t IP_Table[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
constexpr std::uint8_t IPR_Table[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
constexpr std::uint8_t E_Table[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr std::uint8_t P_Table[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                      26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                      3,  9, 19, 13, 30, 6,  22, 11, 4,  25};
constexpr std::uint8_t PC1_Table[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                        10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                        63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                        14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t PC2_Table[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr std::uint8_t Rotate_Table[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr std::uint8_t S_Box[512] = {
    // S1
    14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
    9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
    11, 3, 14, 10, 0, 6, 13,
    // S2
    15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
    6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
    11, 6, 7, 12, 0, 5, 14, 9,
    // S3
    10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12,
    11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4,
    15, 14, 3, 11, 5, 2, 12,
    // S4
    7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1,
    10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9,
    4, 5, 11, 12, 7, 2, 14,
    // S5
    2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
    3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6,
    15, 0, 9, 10, 4, 5, 3,
    // S6
    12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
    0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
    11, 14, 1, 7, 6, 0, 8, 13,
    // S7
    4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
    2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9,
    5, 0, 15, 14, 2, 3, 12,
    // S8
    13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
    0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
    15, 12, 9, 0, 3, 5, 6, 11};

constexpr std::array<std::uint8_t, 256> MakeEncodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<std::uint8_t>((167 * b + 13) % 256);
  return t;
}
constexpr std::array<std::uint8_t, 256> dEncodeTable = MakeEncodeTable();

// The block as one 64-bit word: bit k is bit k % 8 of byte k / 8 (the order above), so the
// left half is the low word and the right half the high word.
std::uint64_t Load(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
void Store(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bit selection from a 64-bit word (out bit i = in bit table[i] - 1) as eight tables,
// one per input byte.
struct Permutation {
  std::array<std::array<std::uint64_t, 256>, 8> part{};
  template <std::size_t N>
  constexpr explicit Permutation(const std::uint8_t (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      if (table[i] == 0) continue;  // an output bit no input feeds
      const int from = table[i] - 1;
      for (int v = 0; v < 256; ++v) {
        if ((v >> (from % 8)) & 1) part[from / 8][v] |= std::uint64_t{1} << i;
      }
    }
  }
  std::uint64_t operator()(std::uint64_t in) const {
    std::uint64_t out = 0;
    for (int b = 0; b < 8; ++b) out |= part[b][(in >> (8 * b)) & 0xFF];
    return out;
  }
};

// For each S-box and its six input bits (bit m = expanded bit 6 * box + m), the 32-bit
// output after the P permutation (bit i = output bit i).
struct SpTables {
  std::array<std::array<std::uint32_t, 64>, 8> sp{};
  constexpr SpTables() {
    for (int box = 0; box < 8; ++box) {
      for (int c = 0; c < 64; ++c) {
        const int b0 = c & 1, b1 = (c >> 1) & 1, b2 = (c >> 2) & 1, b3 = (c >> 3) & 1,
                  b4 = (c >> 4) & 1, b5 = (c >> 5) & 1;
        const int v = S_Box[64 * box + 16 * (2 * b0 + b5) + 8 * b1 + 4 * b2 + 2 * b3 + b4];
        std::uint32_t out = 0;
        for (int i = 0; i < 32; ++i) {
          const int from = P_Table[i] - 1;  // s bit 4 * box + j holds (v >> j) & 1
          if (from / 4 == box && ((v >> (from % 4)) & 1)) out |= std::uint32_t{1} << i;
        }
        sp[box][c] = out;
      }
    }
  }
};

const Permutation& InitialPermutation() {
  static const Permutation p(IP_Table);
  return p;
}
const Permutation& FinalPermutation() {
  static const Permutation p(IPR_Table);
  return p;
}
// The key's 56 bits (first half in bits 0-27, second in 28-55).
const Permutation& KeyChoice1() {
  static const Permutation p(PC1_Table);
  return p;
}
// A round's 48-bit sub-key from them (PC2), laid out as the rounds take it: box b's six
// bits at bit 8 * (b / 2) of the low word for even b, of the high word for odd b.
struct SplitChoice {
  std::uint8_t table[64]{};
};
constexpr SplitChoice MakeSplitChoice() {
  SplitChoice s;
  for (int box = 0; box < 8; ++box) {
    for (int j = 0; j < 6; ++j) s.table[(box % 2) * 32 + 8 * (box / 2) + j] = PC2_Table[6 * box + j];
  }
  return s;
}
constexpr SplitChoice kSplitChoice = MakeSplitChoice();
const Permutation& KeyChoice2() {
  static const Permutation p(kSplitChoice.table);
  return p;
}

// A half of the key turned as the rounds turn it: bit i takes bit (i + n) % 28.
std::uint32_t TurnHalf(std::uint32_t half, int n) {
  return ((half >> n) | (half << (28 - n))) & 0x0FFFFFFF;
}
constexpr SpTables kSp{};

// Expanded bits 6 * box .. 6 * box + 5 are half bits 4 * box - 1 .. 4 * box + 4 (mod 32):
// bits 4 * box .. 4 * box + 5 of the half turned left by one. So the even boxes' inputs sit
// at bits 0, 8, 16 and 24 of that word and the odd boxes' at the same bits of it turned
// right by four more; a round's sub-key is laid out the same way, in two words.
std::uint32_t TurnLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// f(H, k): expand, mix with the sub-key, substitute, permute.
std::uint32_t RoundF(std::uint32_t half, const std::uint32_t* key) {
  const std::uint32_t even = TurnLeft(half, 1) ^ key[0];
  const std::uint32_t odd = TurnLeft(half, 29) ^ key[1];
  return kSp.sp[0][even & 0x3F] | kSp.sp[2][(even >> 8) & 0x3F] |
         kSp.sp[4][(even >> 16) & 0x3F] | kSp.sp[6][(even >> 24) & 0x3F] |
         kSp.sp[1][odd & 0x3F] | kSp.sp[3][(odd >> 8) & 0x3F] | kSp.sp[5][(odd >> 16) & 0x3F] |
         kSp.sp[7][(odd >> 24) & 0x3F];
}

}  // namespace

void Des::BuildKey(std::span<const std::uint8_t> key) {
  m_cDESKey.fill(0);
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 16), m_cDESKey.begin());
  const std::uint64_t cd = KeyChoice1()(Load(m_cDESKey.data()));
  std::uint32_t c = static_cast<std::uint32_t>(cd & 0x0FFFFFFF);
  std::uint32_t d = static_cast<std::uint32_t>(cd >> 28);
  for (int r = 0; r < 16; ++r) {
    c = TurnHalf(c, Rotate_Table[r]);
    d = TurnHalf(d, Rotate_Table[r]);
    const std::uint64_t sub = KeyChoice2()(std::uint64_t{c} | (std::uint64_t{d} << 28));
    m_roundKeys[2 * r] = static_cast<std::uint32_t>(sub);
    m_roundKeys[2 * r + 1] = static_cast<std::uint32_t>(sub >> 32);
  }
}

void Des::Block(const std::uint8_t* in, std::uint8_t* out, bool decipher) const {
  const std::uint64_t x = InitialPermutation()(Load(in));
  std::uint32_t l = static_cast<std::uint32_t>(x), r = static_cast<std::uint32_t>(x >> 32);
  for (int i = 0; i < 16; ++i) {
    if (!decipher) {
      // (L, R) := (R, L xor f(R, k_i))
      const std::uint32_t f = RoundF(r, m_roundKeys.data() + 2 * i);
      const std::uint32_t next = l ^ f;
      l = r;
      r = next;
    } else {
      // (L, R) := (R xor f(L, k_r), L), rounds 15 down to 0
      const std::uint32_t f = RoundF(l, m_roundKeys.data() + 2 * (15 - i));
      const std::uint32_t next = r ^ f;
      r = l;
      l = next;
    }
  }
  Store(out, FinalPermutation()(std::uint64_t{l} | (std::uint64_t{r} << 32)));
}

Bytes Des::Run(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
               bool decipher) {
  m_roundKeys.fill(0);
  m_cDESKey.fill(0);
  m_cOpBuff.fill(0);
  m_nOpBuffSize = 0;
  if (data.empty() || key.empty() || data.size() > m_cOpBuff.size() || data.size() % 8 != 0) {
    return {};
  }
  BuildKey(key);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    Block(data.data() + i, m_cOpBuff.data() + i, decipher);
  }
  return Bytes(m_cOpBuff.begin(), m_cOpBuff.end());
}

Bytes Des::Decrypt(std::span<const std::uint8_t> pData, std::span<const std::uint8_t> pKey) {
  return Run(pData, pKey, true);
}

Bytes Des::Encrypt(std::span<const std::uint8_t> pData, std::span<const std::uint8_t> pKey) {
  return Run(pData, pKey, false);
}

std::string Encode2(std::span<const std::uint8_t> v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size() * 2);
  for (std::uint8_t b : v) {
    std::uint8_t e = dEncodeTable[b];
    out += kHex[e >> 4];
    out += kHex[e & 0xF];
  }
  return out;
}

}  // namespace gprotocol
