/*
 * Checks the packing steps singly and together: substitution tables, mask, compression, inflation
 * and round trips. PackBody records what it did in the header, and UnpackBody is given that same
 * header, so a round trip rests on Flag and Mask as they come back, not as they were set.
 * Compression is compared byte for byte with zlib's own compress2. The tables are shared by the
 * whole process, so a test that swaps them has to restore the built-in pair for later tests.
 */
#include "gprotocol/pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace gprotocol {
namespace {

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The phrase has 17 characters, so i % 17 never reaches its terminating zero and byte 17 starts
// again with 'r'. The repetition is what gives zlib matches to shorten.
Bytes TextLike(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("return {status=0}"[i % 17]);
  return b;
}

TEST(Tables, BuiltInPairIsConsistent) {
  ResetPackMix();
  std::array<int, 256> seen{};
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(PackMixTable()[x], (73 * x + 41) % 256);
    // The decode table holds the complement, since unpacking inverts after the lookup: 0 is sent
    // as 41, entry 41 holds 255, and ~255 is 0 again.
    EXPECT_EQ(UnpackMixTable()[PackMixTable()[x]], 255 - x);
    ++seen[UnpackMixTable()[x]];
  }
  for (int c : seen) EXPECT_EQ(c, 1);
}

TEST(Tables, SetPackMixChecksLengthsAndReplaces) {
  Bytes enc(256), dec(256);
  for (int x = 0; x < 256; ++x) enc[x] = static_cast<std::uint8_t>(x);
  for (int x = 0; x < 256; ++x) dec[x] = static_cast<std::uint8_t>(255 - x);
  auto bad = SetPackMix(Bytes(255), dec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid pack_mix configs, both encode and decode table must be of 256 bytes");
  EXPECT_FALSE(SetPackMix(enc, Bytes(257)));
  EXPECT_EQ(PackMixTable()[0], 41) << "a refused pair changes nothing";
  ASSERT_TRUE(SetPackMix(enc, dec));
  MsgHeader h = NewMessageDefaultHeader();
  h.Flag = MSG_HEADER_FLAG_ENCODE;
  Bytes body{1, 2, 3};
  EXPECT_EQ(PackBody(body, &h), body) << "identity table";
  EXPECT_EQ(*UnpackBody(h, body), body);
  ResetPackMix();
}

TEST(Pack, RoundTripOverFlagsAndSizes) {
  // Edges covered: 255 to 257 surround the wrap of the mask index, 8184 and 8185 give plain frames
  // of 8192 and 8193 bytes with the 8-byte header, and 70000 exceeds a 16-bit length.
  const std::size_t sizes[] = {0, 1, 3, 17, 150, 255, 256, 257, 8184, 8185, 20000, 70000};
  for (std::uint8_t flags = 0; flags < 8; ++flags) {
    for (std::size_t n : sizes) {
      for (int kind = 0; kind < 2; ++kind) {
        Bytes body = kind ? TextLike(n) : RandomBytes(n, static_cast<unsigned>(n));
        const Bytes original = body;
        MsgHeader h = NewMessageDefaultHeader(5);
        h.Flag = static_cast<std::uint8_t>(flags << 1);
        Bytes packed = PackBody(body, &h);
        EXPECT_EQ(body, original) << "caller's bytes untouched";
        EXPECT_TRUE(h.Flag & MSG_HEADER_FLAG_FILLED);
        // Len has 16 bits and wraps: 70000 plain bytes give 70008, stored as 4472, so a body this
        // large cannot be measured by Len alone.
        EXPECT_EQ(h.Len, static_cast<std::uint16_t>(8 + packed.size()));
        auto back = UnpackBody(h, packed);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, original) << "flags " << int(flags) << " size " << n;
      }
    }
  }
}

TEST(Pack, EmptyBodyGainsOnlyFilled) {
  MsgHeader h = NewMessageDefaultHeader();
  h.Mask = 9;
  Bytes packed = PackBody({}, &h);
  EXPECT_TRUE(packed.empty());
  EXPECT_EQ(h.Flag, 14 | MSG_HEADER_FLAG_FILLED);
  EXPECT_EQ(h.Len, 8);
  EXPECT_EQ(h.Mask, 9);
  auto back = UnpackBody(h, {});
  ASSERT_TRUE(back) << "an empty body is never inflated";
  EXPECT_TRUE(back->empty());
}

TEST(Pack, IncompressibleBodyIsStillSubstitutedAndMasked) {
  MsgHeader h = NewMessageDefaultHeader();
  // A zlib stream carries a 2-byte header and a 4-byte checksum, so five bytes can never come out
  // shorter. The COMPRESS flag must then be cleared, or UnpackBody would try to inflate data that
  // was never compressed.
  Bytes body = RandomBytes(5, 1);
  Bytes packed = PackBody(body, &h);
  EXPECT_FALSE(h.Flag & MSG_HEADER_FLAG_COMPRESS);
  EXPECT_TRUE(h.Flag & MSG_HEADER_FLAG_ENCODE);
  EXPECT_TRUE(h.Flag & MSG_HEADER_FLAG_MASK);
  EXPECT_EQ(packed.size(), 5u);
  EXPECT_EQ(*UnpackBody(h, packed), body);
}

TEST(Pack, MaskSequence) {
  MsgHeader h = NewMessageDefaultHeader();
  h.Flag = MSG_HEADER_FLAG_MASK;
  Bytes body{0x10, 0x20, 0x30};
  Bytes packed = PackBody(body, &h);
  // The starting mask is recovered from the first byte. After each byte the mask is XORed with
  // that byte's index: with m = 0x5A the three bytes meet 0x5A, 0x5A and 0x5B, and 0x59 ends up in
  // the header.
  std::uint8_t m = packed[0] ^ 0x10;
  EXPECT_EQ(packed[1], 0x20 ^ m);
  EXPECT_EQ(packed[2], 0x30 ^ m ^ 1);
  EXPECT_EQ(h.Mask, m ^ 3);

  // Masking zeros exposes the mask itself. The indices 0 to 255 XOR to 0, so run[256] is 0x5A
  // again, and 256 to 299 count as 0 to 43, which also cancel out.
  Bytes run(300, 0);
  EXPECT_EQ(
      MaskForward(run, 0x5A), 0x5A ^ [] {
        std::uint8_t x = 0;
        for (int i = 0; i < 300; ++i) x ^= static_cast<std::uint8_t>(i);
        return x;
      }());
  EXPECT_EQ(
      run[256], 0x5A ^
                    [] {
                      std::uint8_t x = 0;
                      for (int i = 0; i < 256; ++i) x ^= static_cast<std::uint8_t>(i);
                      return x;
                    }())
      << "the index is taken mod 256";
  // The mask's course depends on length and start, not on the data, so a forward pass over a copy
  // yields the final mask from which the backward pass must return to its start, 0.
  Bytes copy = run;
  EXPECT_EQ(MaskBackward(run, MaskForward(copy, 0)), 0);
}

TEST(Pack, FilledHeaderIsLeftAlone) {
  MsgHeader h = NewMessageDefaultHeader();
  h.Flag |= MSG_HEADER_FLAG_FILLED;
  h.Len = 0;
  Bytes body{1, 2, 3};
  EXPECT_EQ(PackBody(body, &h), body);
  EXPECT_EQ(h.Len, 8);
  // Received without FILLED: plain, whatever the other flags say.
  MsgHeader plain = NewMessageDefaultHeader();
  EXPECT_EQ(*UnpackBody(plain, body), body);
}

TEST(Pack, ZeroFlagsGivesPlainBody) {
  MsgHeader h;
  Bytes body = TextLike(100);
  EXPECT_EQ(PackBody(body, &h), body);
  EXPECT_EQ(h.Flag, MSG_HEADER_FLAG_FILLED);
  EXPECT_EQ(h.Offset, 8);
  EXPECT_EQ(h.Len, 108);
}

// The compression step gives what a fresh zlib stream at the default level gives, and
// keeps it exactly when it is shorter, for bodies of every kind and size (short bodies,
// bodies just above and below the break-even, one stream used for many bodies).
TEST(Pack, CompressionIsAFreshStreamsOutputKeptWhenShorter) {
  auto reference = [](const Bytes& b) {
    uLongf n = compressBound(static_cast<uLong>(b.size()));
    Bytes z(n);
    EXPECT_EQ(compress2(z.data(), &n, b.data(), static_cast<uLong>(b.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    z.resize(n);
    return z;
  };
  std::vector<Bytes> bodies;
  for (std::size_t n = 1; n <= 40; ++n) {
    bodies.push_back(Bytes(n, 0));
    bodies.push_back(TextLike(n));
    bodies.push_back(RandomBytes(n, static_cast<unsigned>(n)));
  }
  for (std::size_t n : {97u, 128u, 255u, 1000u, 5000u, 70000u}) {
    bodies.push_back(TextLike(n));
    bodies.push_back(RandomBytes(n, static_cast<unsigned>(n)));
    Bytes half = RandomBytes(n, 7);
    std::fill(half.begin(), half.begin() + static_cast<std::ptrdiff_t>(n / 2), 'a');
    bodies.push_back(half);
  }
  int compressed = 0;
  for (const auto& body : bodies) {
    const Bytes want = reference(body);
    EXPECT_EQ(Compress(body), want) << body.size();
    MsgHeader h = NewMessageDefaultHeader();
    h.Flag = MSG_HEADER_FLAG_COMPRESS;
    Bytes packed = body;
    PackBodyInPlace(packed, h);
    // Only a strictly shorter stream is kept; one of equal length leaves the body plain and the
    // flag cleared.
    if (want.size() < body.size()) {
      ++compressed;
      EXPECT_EQ(h.Flag, MSG_HEADER_FLAG_FILLED | MSG_HEADER_FLAG_COMPRESS) << body.size();
      EXPECT_EQ(packed, want) << body.size();
    } else {
      EXPECT_EQ(h.Flag, MSG_HEADER_FLAG_FILLED) << body.size();
      EXPECT_EQ(packed, body) << body.size();
    }
    auto back = UnpackBody(h, packed);
    ASSERT_TRUE(back) << body.size();
    EXPECT_EQ(*back, body);
  }
  // Without this the loop could pass with hardly a body taking the compressed branch.
  EXPECT_GT(compressed, 20);
}

// The short bodies (the check-version answer is 17 bytes) go through a smaller compressor:
// its streams are a default stream's for bodies of every shape, matches and none.
TEST(Pack, ShortBodiesOfEveryShapeGiveTheDefaultStream) {
  std::mt19937 rng(20261227);
  int compressed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::size_t n = 11 + rng() % 30;  // 11..40: both sides of the switch
    const unsigned alphabet = 1 + rng() % 256;
    const int shape = static_cast<int>(rng() % 4);
    Bytes body(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto fresh = static_cast<std::uint8_t>(rng() % alphabet);
      switch (shape) {
        case 0: body[k] = fresh; break;                                  // few or many symbols
        case 1: body[k] = k > 0 && rng() % 3 ? body[k - 1] : fresh; break;  // runs
        case 2: body[k] = k > 2 && rng() % 3 == 0 ? body[rng() % k] : fresh; break;  // copies
        default: body[k] = rng() % 4 == 0 ? 0 : fresh;                       // zero padding
      }
    }
    uLongf len = compressBound(static_cast<uLong>(n));
    Bytes want(len);
    ASSERT_EQ(compress2(want.data(), &len, body.data(), static_cast<uLong>(n), Z_DEFAULT_COMPRESSION),
              Z_OK);
    want.resize(len);
    ASSERT_EQ(Compress(body), want) << "size " << n << " shape " << shape;
    MsgHeader h = NewMessageDefaultHeader();
    h.Flag = MSG_HEADER_FLAG_COMPRESS;
    Bytes packed = body;
    PackBodyInPlace(packed, h);
    if (want.size() < n) {
      ++compressed;
      ASSERT_EQ(packed, want) << "size " << n << " shape " << shape;
    } else {
      ASSERT_EQ(packed, body) << "size " << n << " shape " << shape;
    }
  }
  EXPECT_GT(compressed, 1000);
}

TEST(Inflate, ErrorsAndCap) {
  Bytes z = Compress(TextLike(1000));
  EXPECT_EQ(*Inflate(z), TextLike(1000));
  EXPECT_FALSE(Inflate(Bytes(z.begin(), z.end() - 6))) << "ends early";
  Bytes damaged = z;
  damaged[z.size() / 2] ^= 0xFF;
  EXPECT_FALSE(Inflate(damaged));
  // The low four bits of a zlib stream's first byte must be 8 for deflate; here they are 1.
  EXPECT_FALSE(Inflate(Bytes{1, 2, 3, 4}));

  // Exactly 1 << 20 bytes still inflate; the one byte more added below is refused.
  Bytes exact(kMaxBodySize, 0);
  EXPECT_TRUE(Inflate(Compress(exact)));
  exact.push_back(0);
  auto over = Inflate(Compress(exact));
  ASSERT_FALSE(over);
  MsgHeader h = NewMessageDefaultHeader();
  // Set by hand, as no PackBody call fills this header; without FILLED the body would be returned
  // as it is and no error seen.
  h.Flag = MSG_HEADER_FLAG_FILLED | MSG_HEADER_FLAG_COMPRESS;
  EXPECT_FALSE(UnpackBody(h, Compress(exact))) << "inflated body above the cap";
}

}  // namespace
}  // namespace gprotocol
