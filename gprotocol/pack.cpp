#include "gprotocol/pack.h"

#include <fmt/format.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace gprotocol {

namespace {

struct MixTables {
  std::array<std::uint8_t, 256> pack;
  std::array<std::uint8_t, 256> unpack;
};

MixTables BuiltIn() {
  MixTables t;
  for (int x = 0; x < 256; ++x) {
    t.pack[x] = static_cast<std::uint8_t>((73 * x + 41) % 256);
  }
  for (int x = 0; x < 256; ++x) {
    t.unpack[t.pack[x]] = static_cast<std::uint8_t>(255 - x);
  }
  return t;
}

MixTables& Tables() {
  static MixTables t = BuiltIn();
  return t;
}

// Bodies up to this size go through a compressor with the smallest memory level. Its
// output is a default stream's for them: the memory level sets the hash table's size and
// the symbols a block holds (127 at the smallest); such a body gives fewer symbols, and no
// hash chain of it is longer than the 32 candidates a match search may visit, so the
// same matches are found. Its reset clears 512 bytes of hash table instead of 64 KiB.
constexpr std::size_t kSmallBody = 34;
constexpr int kSmallMemLevel = 1;
constexpr int kDefaultMemLevel = 8;  // deflateInit's

// One compressor of each memory level and one decompressor per thread, reset between
// bodies: no lock, no allocation per body. Same level and strategy as a fresh stream, so
// the same bytes.
struct Deflater {
  z_stream zs{};
  bool ok = false;
  bool dirty = false;  // used since the last reset
  Bytes out;           // scratch output, kept between bodies
  explicit Deflater(int memLevel) {
    ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, memLevel,
                      Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
  bool Ready() {
    if (ok && dirty) ok = deflateReset(&zs) == Z_OK;
    dirty = true;
    return ok;
  }
};

struct Inflater {
  z_stream zs{};
  bool ok = false;
  bool dirty = false;
  Inflater() { ok = inflateInit(&zs) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
  bool Ready() {
    if (ok && dirty) ok = inflateReset(&zs) == Z_OK;
    dirty = true;
    return ok;
  }
};

Deflater& ThreadDeflater(std::size_t bodySize) {
  thread_local Deflater small(kSmallMemLevel);
  thread_local Deflater large(kDefaultMemLevel);
  return bodySize <= kSmallBody ? small : large;
}

Inflater& ThreadInflater() {
  thread_local Inflater i;
  return i;
}

// Deflates `data` into the thread's scratch buffer when the stream fits in `budget`
// bytes; the stream itself, or an empty span when it does not fit.
std::span<const std::uint8_t> DeflateWithin(std::span<const std::uint8_t> data,
                                            std::size_t budget) {
  Deflater& d = ThreadDeflater(data.size());
  if (!d.Ready()) return {};
  if (d.out.size() < budget) d.out.resize(budget);
  d.zs.next_in = const_cast<Bytef*>(data.data());
  d.zs.avail_in = static_cast<uInt>(data.size());
  d.zs.next_out = d.out.data();
  d.zs.avail_out = static_cast<uInt>(budget);
  // Out of room before the end: the stream is longer than the budget.
  if (deflate(&d.zs, Z_FINISH) != Z_STREAM_END) return {};
  return {d.out.data(), static_cast<std::size_t>(d.zs.total_out)};
}

// No zlib stream of a body this short is shorter than the body: a 2-byte header, the
// 4-byte check and at least 3 bytes of deflate data already come to 9, and 10 bytes
// need a match that costs 4.
constexpr std::size_t kNeverShorter = 10;

std::uint8_t RandomMask() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::uint8_t>(rng() >> 7);
}

}  // namespace

const std::array<std::uint8_t, 256>& PackMixTable() { return Tables().pack; }
const std::array<std::uint8_t, 256>& UnpackMixTable() { return Tables().unpack; }

runtime::Status SetPackMix(std::span<const std::uint8_t> encode,
                           std::span<const std::uint8_t> decode) {
  if (encode.size() != 256 || decode.size() != 256) {
    return runtime::Fail(fmt::format(
        "invalid pack_mix configs, both encode and decode table must be of {} bytes", 256));
  }
  std::copy(encode.begin(), encode.end(), Tables().pack.begin());
  std::copy(decode.begin(), decode.end(), Tables().unpack.begin());
  return runtime::Ok();
}

void ResetPackMix() { Tables() = BuiltIn(); }

std::uint8_t MaskForward(std::span<std::uint8_t> body, std::uint8_t first) {
  std::uint8_t m = first;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] ^= m;
    m ^= static_cast<std::uint8_t>(i);
  }
  return m;
}

std::uint8_t MaskBackward(std::span<std::uint8_t> body, std::uint8_t last) {
  std::uint8_t m = last;
  for (std::size_t i = body.size(); i-- > 0;) {
    m ^= static_cast<std::uint8_t>(i);
    body[i] ^= m;
  }
  return m;
}

Bytes Compress(std::span<const std::uint8_t> data) {
  const std::size_t bound = compressBound(static_cast<uLong>(data.size())) + 16;
  auto z = DeflateWithin(data, bound);
  return Bytes(z.begin(), z.end());
}

runtime::Result<Bytes> Inflate(std::span<const std::uint8_t> data, std::size_t limit) {
  Inflater& inf = ThreadInflater();
  if (!inf.Ready()) return runtime::Fail("zlib: inflate init failed");
  z_stream& zs = inf.zs;
  Bytes out;
  out.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(data.size() * 4, 256)));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  for (;;) {
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (zs.avail_out == 0) {
      // One byte of room above the limit tells a body of exactly `limit` from a larger one.
      if (out.size() > limit) {
        rc = Z_MEM_ERROR;
        break;
      }
      out.resize(std::min(out.size() * 2, limit + 1));
      continue;
    }
    if (zs.avail_in == 0) {
      rc = Z_BUF_ERROR;  // input used up before the stream ended
      break;
    }
  }
  std::size_t total = zs.total_out;
  if (rc == Z_STREAM_END && total > limit) rc = Z_MEM_ERROR;
  switch (rc) {
    case Z_STREAM_END:
      out.resize(total);
      return out;
    case Z_MEM_ERROR:
      return runtime::Fail(fmt::format("zlib: inflated body above {} bytes", limit));
    case Z_BUF_ERROR:
      return runtime::Fail("unexpected EOF");
    case Z_NEED_DICT:
    case Z_DATA_ERROR:
      return runtime::Fail(zs.msg ? fmt::format("zlib: invalid stream: {}", zs.msg)
                                  : std::string("zlib: invalid stream"));
    default:
      return runtime::Fail("zlib: inflate failed");
  }
}

void PackBodyInPlace(Bytes& body, MsgHeader& header) {
  if (header.Len == 0) header.Len = HLMsg;
  if (header.Offset == 0) header.Offset = HLMsg;
  if (header.Flag & MSG_HEADER_FLAG_FILLED) return;
  header.Flag |= MSG_HEADER_FLAG_FILLED;
  if (body.empty()) return;
  if (header.Flag & MSG_HEADER_FLAG_COMPRESS) {
    // Only a stream shorter than the body replaces it: deflate stops once it cannot be.
    auto z = body.size() > kNeverShorter ? DeflateWithin(body, body.size() - 1)
                                         : std::span<const std::uint8_t>{};
    if (!z.empty()) {
      body.assign(z.begin(), z.end());
    } else {
      header.Flag &= static_cast<std::uint8_t>(~MSG_HEADER_FLAG_COMPRESS);
    }
  }
  if (header.Flag & MSG_HEADER_FLAG_ENCODE) {
    const auto& t = Tables().pack;
    for (auto& b : body) b = t[b];
  }
  if (header.Flag & MSG_HEADER_FLAG_MASK) {
    header.Mask = MaskForward(body, RandomMask());
  }
  header.Len = static_cast<std::uint16_t>(header.Len + body.size());
}

Bytes PackBody(std::span<const std::uint8_t> body, MsgHeader* header) {
  MsgHeader local = NewMessageDefaultHeader();
  Bytes out(body.begin(), body.end());
  PackBodyInPlace(out, header ? *header : local);
  return out;
}

runtime::Result<Bytes> UnpackBody(const MsgHeader& header, Bytes body) {
  if (!(header.Flag & MSG_HEADER_FLAG_FILLED)) return body;
  if (header.Flag & MSG_HEADER_FLAG_MASK) MaskBackward(body, header.Mask);
  if (header.Flag & MSG_HEADER_FLAG_ENCODE) {
    const auto& t = Tables().unpack;
    for (auto& b : body) b = static_cast<std::uint8_t>(~t[b]);
  }
  // An empty body was never compressed (packing stops before compression).
  if ((header.Flag & MSG_HEADER_FLAG_COMPRESS) && !body.empty()) {
    return Inflate(body);
  }
  return body;
}

}  // namespace gprotocol
