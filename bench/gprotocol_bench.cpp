// Encode and decode of typical message bodies with the default flags, beside plain zlib
// on the same bodies (the floor of the codec's cost).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>

#include "gprotocol/codec.h"
#include "gprotocol/pack.h"

namespace {

using gprotocol::Bytes;

// Half text (reply texts, names), half small numbers: compresses like real bodies.
Bytes TypicalBody(std::size_t n) {
  static const char kText[] = "return {status=0,msg=\"ok\",uid=104233,hall=\"10.1.2.3:7001\"}";
  // The seed is the size itself, so a given size yields the same bytes in every run and in each
  // benchmark here. The codec and zlib rows therefore compress identical input.
  std::mt19937 rng(static_cast<unsigned>(n));
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Blocks of 32 bytes alternate, numbers first: bytes 0 to 31 are random values 0 to 15, 32 to
    // 63 are text, and so on. The smallest size, 17, is thus numbers only. The minus 1 keeps the
    // terminating NUL of kText out of the body.
    b[i] = (i / 32) % 2 ? static_cast<std::uint8_t>(kText[i % (sizeof kText - 1)])
                        : static_cast<std::uint8_t>(rng() % 16);
  }
  return b;
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(17)->Arg(150)->Arg(8192)->Arg(20000); }

void BM_Encode(benchmark::State& state) {
  const Bytes body = TypicalBody(static_cast<std::size_t>(state.range(0)));
  std::size_t wire = 0;
  for (auto _ : state) {
    // The message is built inside the loop, so its construction and SetBody are timed together
    // with Encode.
    gprotocol::Message m = gprotocol::NewMessage(17);
    m.SetBody(body);
    Bytes out = m.Encode();
    wire = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts body bytes before compression, here and in the other benchmarks, so their
  // rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire);
}
BENCHMARK(BM_Encode)->Apply(Sizes);

void BM_Decode(benchmark::State& state) {
  const Bytes body = TypicalBody(static_cast<std::size_t>(state.range(0)));
  gprotocol::Message m = gprotocol::NewMessage(17);
  m.SetBody(body);
  const Bytes wire = m.Encode();
  for (auto _ : state) {
    // A new state each time lets no pass see what an earlier one left behind.
    gprotocol::DecodeState st;
    gprotocol::DecodeEach(
        st, wire, [](gprotocol::Message m) { benchmark::DoNotOptimize(m.GetBody().data()); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Decode)->Apply(Sizes);

// The floor: one zlib compression (a fresh stream each time, as compress2 does) ...
void BM_ZlibCompress(benchmark::State& state) {
  const Bytes body = TypicalBody(static_cast<std::size_t>(state.range(0)));
  Bytes out(compressBound(static_cast<uLong>(body.size())));
  for (auto _ : state) {
    // compress2 reads n as the buffer's capacity and overwrites it with the compressed length, so
    // it must be set again on each pass.
    uLongf n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, body.data(), static_cast<uLong>(body.size()), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ZlibCompress)->Apply(Sizes);

// ... the same with one reused stream (deflateReset), as the codec's pool does ...
void BM_ZlibDeflateReused(benchmark::State& state) {
  const Bytes body = TypicalBody(static_cast<std::size_t>(state.range(0)));
  z_stream zs{};
  deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  // The bound depends on the stream's settings, so it is asked for after deflateInit. With that
  // much room a single deflate call with Z_FINISH completes.
  Bytes out(deflateBound(&zs, static_cast<uLong>(body.size())));
  for (auto _ : state) {
    // A stream that has finished takes no new input until it is reset. The reset keeps the
    // allocated memory, which is the saving measured here.
    deflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&zs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ZlibDeflateReused)->Apply(Sizes);

// ... and one inflate of the same body.
void BM_ZlibInflate(benchmark::State& state) {
  const Bytes body = TypicalBody(static_cast<std::size_t>(state.range(0)));
  Bytes z(compressBound(static_cast<uLong>(body.size())));
  uLongf zn = static_cast<uLongf>(z.size());
  compress2(z.data(), &zn, body.data(), static_cast<uLong>(body.size()), Z_DEFAULT_COMPRESSION);
  Bytes out(body.size());
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    // The input length is zn, what compress2 really wrote, since z was sized for the worst case.
    uncompress(out.data(), &n, z.data(), zn);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ZlibInflate)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
