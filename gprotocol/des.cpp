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

// Bits one per byte, least significant bit of each byte first.
void ByteToBit(std::uint8_t* bits, const std::uint8_t* in, int nbits) {
  for (int k = 0; k < nbits; ++k) bits[k] = (in[k / 8] >> (k % 8)) & 1;
}
void BitToByte(std::uint8_t* out, const std::uint8_t* bits, int nbits) {
  for (int k = 0; k < nbits / 8; ++k) out[k] = 0;
  for (int k = 0; k < nbits; ++k) out[k / 8] |= static_cast<std::uint8_t>(bits[k] << (k % 8));
}
template <int N>
void Transform(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t (&table)[N]) {
  std::uint8_t tmp[N];
  for (int i = 0; i < N; ++i) tmp[i] = in[table[i] - 1];
  for (int i = 0; i < N; ++i) out[i] = tmp[i];
}
void RotateLeft(std::uint8_t* half, int n) {
  std::uint8_t tmp[28];
  for (int i = 0; i < 28; ++i) tmp[i] = half[(i + n) % 28];
  for (int i = 0; i < 28; ++i) half[i] = tmp[i];
}

// f(H, k): expand, mix with the sub-key, substitute, permute.
void RoundF(std::uint8_t* out32, const std::uint8_t* half, const std::uint8_t* subKey) {
  std::uint8_t e[48];
  Transform(e, half, E_Table);
  for (int i = 0; i < 48; ++i) e[i] ^= subKey[i];
  std::uint8_t s[32];
  for (int box = 0; box < 8; ++box) {
    const std::uint8_t* b = e + 6 * box;
    int row = 2 * b[0] + b[5];
    int col = 8 * b[1] + 4 * b[2] + 2 * b[3] + b[4];
    std::uint8_t v = S_Box[64 * box + 16 * row + col];
    for (int j = 0; j < 4; ++j) s[4 * box + j] = (v >> j) & 1;
  }
  Transform(out32, s, P_Table);
}

}  // namespace

void Des::BuildKey(std::span<const std::uint8_t> key) {
  m_cDESKey.fill(0);
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 16), m_cDESKey.begin());
  std::uint8_t bits[64];
  ByteToBit(bits, m_cDESKey.data(), 64);
  std::uint8_t cd[56];
  for (int i = 0; i < 56; ++i) cd[i] = bits[PC1_Table[i] - 1];
  for (int r = 0; r < 16; ++r) {
    RotateLeft(cd, Rotate_Table[r]);
    RotateLeft(cd + 28, Rotate_Table[r]);
    for (int i = 0; i < 48; ++i) m_bSubKey[48 * r + i] = cd[PC2_Table[i] - 1];
  }
}

void Des::Block(const std::uint8_t* in, std::uint8_t* out, bool decipher) const {
  std::uint8_t bits[64];
  ByteToBit(bits, in, 64);
  Transform(bits, bits, IP_Table);
  std::uint8_t* l = bits;
  std::uint8_t* r = bits + 32;
  std::uint8_t f[32];
  std::uint8_t tmp[32];
  for (int i = 0; i < 16; ++i) {
    if (!decipher) {
      // (L, R) := (R, L xor f(R, k_i))
      RoundF(f, r, m_bSubKey.data() + 48 * i);
      for (int j = 0; j < 32; ++j) {
        tmp[j] = r[j];
        r[j] = l[j] ^ f[j];
        l[j] = tmp[j];
      }
    } else {
      // (L, R) := (R xor f(L, k_r), L), rounds 15 down to 0
      RoundF(f, l, m_bSubKey.data() + 48 * (15 - i));
      for (int j = 0; j < 32; ++j) {
        tmp[j] = l[j];
        l[j] = r[j] ^ f[j];
        r[j] = tmp[j];
      }
    }
  }
  Transform(bits, bits, IPR_Table);
  BitToByte(out, bits, 64);
}

Bytes Des::Run(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
               bool decipher) {
  m_bSubKey.fill(0);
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
