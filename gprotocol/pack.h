// Body packing: zlib compression, byte substitution and the running XOR mask, each
// switched on by a header flag. This is scrambling, not protection.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "gprotocol/bytes.h"
#include "gprotocol/header.h"
#include "internal/pkg/runtime/error.h"

namespace gprotocol {

// Largest body the protocol takes in: a split message declaring more ends its
// connection, an inflated body growing beyond it is an inflate error.
inline constexpr std::size_t kMaxBodySize = 1 << 20;

// The substitution pair: a body byte b is sent as PackMixTable()[b]; a received byte c
// becomes ~UnpackMixTable()[c]. Written only at start-up, before any connection exists.
const std::array<std::uint8_t, 256>& PackMixTable();
const std::array<std::uint8_t, 256>& UnpackMixTable();
// Replaces both tables (the `pack_mix` section). Each must hold exactly 256 values.
runtime::Status SetPackMix(std::span<const std::uint8_t> encode,
                           std::span<const std::uint8_t> decode);
// Back to the built-in pair (tests).
void ResetPackMix();

// Packs `body` in place as the header's flags say and updates Flag, Mask and Len.
void PackBodyInPlace(Bytes& body, MsgHeader& header);
// Packs a copy of `body`; the caller's bytes are never changed. A null header stands for
// a default one that is not returned.
Bytes PackBody(std::span<const std::uint8_t> body, MsgHeader* header);

// Reverses the packing named by the header (only when MSG_HEADER_FLAG_FILLED is set).
// The only error is an inflate error (bad, damaged or short stream, or above kMaxBodySize).
runtime::Result<Bytes> UnpackBody(const MsgHeader& header, Bytes body);

// zlib stream (RFC 1950, default level) through a pool of compressors.
Bytes Compress(std::span<const std::uint8_t> data);
runtime::Result<Bytes> Inflate(std::span<const std::uint8_t> data,
                               std::size_t limit = kMaxBodySize);

// Mask step alone, forwards from `first` (returns the final mask) and backwards.
std::uint8_t MaskForward(std::span<std::uint8_t> body, std::uint8_t first);
std::uint8_t MaskBackward(std::span<std::uint8_t> body, std::uint8_t last);

}  // namespace gprotocol
