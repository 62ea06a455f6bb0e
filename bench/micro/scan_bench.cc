// Deflate Scan1+Scan2 over 16 MiB chunks that hold streams (the deflate
// benchmarks in bench/deflate cover chunks without any): every candidate
// the header checks pass is inflated, so this is the scan's cost on
// typical archives. MB/s are of chunk bytes; "streams" is the number the
// scan reported, which must include every stream put in that begins with
// a dynamic-Huffman block.
//   text          real text, no streams (many offsets pass the bit tests)
//   zlib-dense    back-to-back zlib streams of 64 KiB of text each
//   zlib-sparse   noise with one zlib stream per MiB
//   zlib-tiny     back-to-back zlib streams of 600 bytes of text each
//   build-bench/scan_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "codecs/codec_libraries.h"
#include "deflate_fixtures.h"

namespace zarnu::bench {
namespace {

constexpr size_t kChunk = 16 << 20;

struct TInput {
  Bytes data;
  size_t streams = 0;
};

// Streams of `piece` text bytes each, back to back (gap == 0) or with
// `gap` bytes of noise before each.
TInput Streams(size_t piece, size_t gap) {
  const Bytes text = RealText(4 << 20);
  TInput in;
  size_t offset = 0;
  uint32_t seed = 1;
  while (in.data.size() < kChunk) {
    if (gap != 0) {
      const Bytes n = Noise(gap, seed++);
      in.data.insert(in.data.end(), n.begin(), n.end());
    }
    if (offset + piece > text.size()) offset = 0;
    const Bytes plain(text.begin() + static_cast<std::ptrdiff_t>(offset),
                      text.begin() + static_cast<std::ptrdiff_t>(offset + piece));
    offset += piece;
    const Bytes s = ZlibDeflate(plain, 6, 8, 15);
    if (in.data.size() + s.size() > kChunk) break;
    in.data.insert(in.data.end(), s.begin(), s.end());
    // Scan1 looks for streams that start with a dynamic-Huffman block;
    // zlib writes very short inputs with fixed codes.
    if (((s[2] >> 1) & 3) == 2) ++in.streams;
  }
  in.data.resize(kChunk, 0);
  return in;
}

TInput MakeInput(const std::string& kind) {
  if (kind == "text") return {RealText(kChunk), 0};
  if (kind == "zlib-dense") return Streams(64 << 10, 0);
  if (kind == "zlib-sparse") return Streams(32 << 10, (1 << 20) - 8000);
  return Streams(600, 0);
}

void Scan(benchmark::State& state, const std::string& kind) {
  TInput in = MakeInput(kind);
  deflate_test::THarness h("zlib,reflate");
  size_t found = h.Scan(in.data).size();
  if (found < in.streams) {
    state.SkipWithError(("the scan found " + std::to_string(found) + " of " + std::to_string(in.streams) +
                         " streams").c_str());
    return;
  }
  for (auto _ : state) {
    h.output.SetPosition(0);
    h.info1.SetCount(0);
    h.info2.SetCount(0);
    found = h.Scan(in.data).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["streams"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.data.size()));
}
[[maybe_unused]] const bool kRegistered = [] {
  for (const char* kind : {"text", "zlib-dense", "zlib-sparse", "zlib-tiny"})
    benchmark::RegisterBenchmark((std::string("Scan1/") + kind).c_str(), Scan, std::string(kind))
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace zarnu::bench

int main(int argc, char** argv) {
  zarnu::LoadCodecLibraries();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zarnu::ReleaseCodecLibraries();
  return 0;
}
