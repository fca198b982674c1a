// The DES-structured block cipher of client credential blocks (not standard DES: bits are
// taken least significant first and the halves are not swapped at the end), and the
// hex scramble of address tokens.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "gprotocol/bytes.h"

namespace gprotocol {

class Des {
 public:
  // Deciphers 1..512 bytes (a multiple of 8) in ECB mode with the key's first 8 bytes.
  // Gives the whole 512-byte result area (the plain text, then zeros), or an empty
  // result for refused input (no data, no key, too long, not a multiple of 8).
  Bytes Decrypt(std::span<const std::uint8_t> pData, std::span<const std::uint8_t> pKey);
  // The enciphering direction (clients and tests), same rules and result shape.
  Bytes Encrypt(std::span<const std::uint8_t> pData, std::span<const std::uint8_t> pKey);

 private:
  Bytes Run(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key, bool decipher);
  void BuildKey(std::span<const std::uint8_t> key);
  void Block(const std::uint8_t* in, std::uint8_t* out, bool decipher) const;

  // Each round's sub-key, six bits per S-box: even boxes in the first word, odd in the
  // second, at bits 0, 8, 16 and 24.
  std::array<std::uint32_t, 32> m_roundKeys{};
  std::array<std::uint8_t, 16> m_cDESKey{};
  std::array<std::uint8_t, 512> m_cOpBuff{};
  std::uint64_t m_nOpBuffSize = 0;
};

inline Des NewDes() { return Des(); }

// Two lower-case hex digits of the scramble table's entry for every byte of v.
std::string Encode2(std::span<const std::uint8_t> v);

}  // namespace gprotocol
