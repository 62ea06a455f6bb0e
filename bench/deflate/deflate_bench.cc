// Deflate precompressor benchmarks.
//
//   Scan1/NoStreams/precheck:{1,0}/data:{0,1,2}  MB/s of Scan1 over random
//       bytes, text or this machine's machine code (no deflate streams),
//       with the header pre-check and with the plain rule.
//   Verify/zlib/level/memlevel      streams/s and MB/s (compressed input) of
//       Process for zlib-made streams with warm option statistics.
//   Verify/gzip/level               the same for GNU gzip -1..-9 streams, which
//       zlib does not reproduce: the zlib trials fail and reflate takes them.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "codecs/codec_libraries.h"
#include "deflate_fixtures.h"

namespace zarnu::deflate_test {
namespace {

void Scan1NoStreams(benchmark::State& state) {
  const int64_t kind = state.range(1);
  Bytes data = kind == 0   ? RandomData(16 << 20, 1)
               : kind == 1 ? TextData(16 << 20, 1)
                           : bench::MachineCode(16 << 20);
  THarness h("zlib");
  h.pre.SetHeaderPrecheck(state.range(0) != 0);
  for (auto _ : state) {
    h.output.SetPosition(0);
    h.info1.SetCount(0);
    benchmark::DoNotOptimize(h.Scan(data).size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(Scan1NoStreams)
    ->Name("Scan1/NoStreams")
    ->ArgNames({"precheck", "data"})
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// Many small files' worth of streams: each iteration verifies every stream.
void VerifyStreams(benchmark::State& state, Bytes data) {
  THarness h("zlib,reflate");
  const auto found = h.Scan(data);
  uint64_t bytes = 0;
  for (const auto& r : found) bytes += r.OriginalSize;
  // Warm the statistics as a run over many such streams would.
  for (auto r : found) h.Process(r);
  size_t verified = 0;
  for (auto _ : state) {
    const int64_t end = h.output.Position();
    for (auto r : found) {
      h.Process(r);
      verified += r.Status == 3;
    }
    h.output.SetPosition(end);
  }
  state.counters["streams/s"] = benchmark::Counter(static_cast<double>(found.size()) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  state.counters["verified"] = static_cast<double>(verified) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

Bytes ManyZlibStreams(int level, int mem) {
  Bytes out;
  for (int i = 0; i < 64; ++i) {
    const Bytes s = Deflate(TextData(32768, i), level, mem, 15);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

void VerifyZlib(benchmark::State& state) {
  VerifyStreams(state, ManyZlibStreams(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}
BENCHMARK(VerifyZlib)
    ->Name("Verify/zlib")
    ->ArgNames({"level", "memlevel"})
    ->ArgsProduct({{1, 6, 9}, {1, 4, 8, 9}})
    ->Unit(benchmark::kMillisecond);

void VerifyGzip(benchmark::State& state) {
  TTempDir dir;
  Bytes out;
  for (int i = 0; i < 16; ++i) {
    WriteFile(dir / "in.txt", TextData(65536, 100 + i));
    if (!RunShell("cd " + dir.Path() + " && gzip -" + std::to_string(state.range(0)) + " -c in.txt > o.gz")) return;
    const Bytes s = ReadFile(dir / "o.gz");
    out.insert(out.end(), s.begin(), s.end());
  }
  VerifyStreams(state, out);
}
BENCHMARK(VerifyGzip)->Name("Verify/gzip")->ArgName("level")->DenseRange(1, 9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarnu::deflate_test

int main(int argc, char** argv) {
  zarnu::LoadCodecLibraries();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zarnu::ReleaseCodecLibraries();
  return 0;
}
