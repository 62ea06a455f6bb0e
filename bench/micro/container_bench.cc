// The container writer and reader through the encode and decode pipelines,
// in memory, with the program's own precompressor set.
//   Encode|Decode/none/threads:N   64 MiB of noise, no methods: chunking,
//       block layout, gaps, checksums and the ordered writer alone
//   Encode|Decode/zlib/threads:N   16 MiB of back-to-back zlib streams of
//       real text with methods zlib,reflate: verification and restore
// Chunks are 4 MiB (the command line's smallest is 16 MiB) so that four
// threads have work at once with inputs this small.
//   Blocks/write|read              the block layout itself: 4096 blocks of
//       16 entries and gaps written to memory and read back
// MB/s are of the original input. Every case decodes once before timing
// and must give back the input byte for byte.
//   build-bench/container_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_data.h"
#include "codecs/codec_libraries.h"
#include "container/container_format.h"
#include "container/pipeline.h"
#include "precompressors/builtin_precompressors.h"
#include "support/memory_stream.h"

namespace zarnu::bench {
namespace {

Bytes ZlibStreams(size_t size) {
  const Bytes text = RealText(4 << 20);
  Bytes out;
  for (size_t offset = 0; out.size() < size; offset = (offset + (64 << 10)) % (text.size() - (64 << 10))) {
    const Bytes plain(text.begin() + static_cast<std::ptrdiff_t>(offset),
                      text.begin() + static_cast<std::ptrdiff_t>(offset + (64 << 10)));
    const Bytes s = ZlibDeflate(plain, 6, 8, 15);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

const Bytes& Input(const std::string& methods) {
  static const Bytes noise = Noise(64 << 20, 7);
  static const Bytes streams = ZlibStreams(16 << 20);
  return methods.empty() ? noise : streams;
}

void Fill(TMemoryStream& s, const Bytes& data) {
  s.Clear();
  s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  s.SetPosition(0);
}

void EncodeTo(const Bytes& input, const std::string& methods, uint32_t threads, TMemoryStream& out) {
  TEncodeOptions o;
  o.Method = methods;
  o.Threads = threads;
  o.ChunkSize = 4 << 20;
  TMemoryStream in;
  Fill(in, input);
  out.Clear();
  Encode(o, in, out, CreatePrecompressors);
}

void DecodeTo(TMemoryStream& container, uint32_t threads, TMemoryStream& out) {
  container.SetPosition(0);
  if (!ReadMagic(container)) throw EContainerError("no container magic");
  TDecodeOptions o;
  o.Threads = threads;
  out.Clear();
  Decode(o, container, out, CreatePrecompressors);
}

// Encodes and decodes once; false (and the benchmark skipped) when the
// round trip does not give back the input.
bool RoundTrip(benchmark::State& state, const Bytes& input, const std::string& methods, uint32_t threads,
               TMemoryStream& container) {
  TMemoryStream back;
  EncodeTo(input, methods, threads, container);
  DecodeTo(container, threads, back);
  if (back.Size() != static_cast<int64_t>(input.size()) ||
      std::memcmp(back.Memory(), input.data(), input.size()) != 0) {
    state.SkipWithError("decode did not give back the input");
    return false;
  }
  state.counters["ratio"] = static_cast<double>(container.Size()) / static_cast<double>(input.size());
  return true;
}

void EncodeBench(benchmark::State& state, const std::string& methods) {
  const Bytes& input = Input(methods);
  const auto threads = static_cast<uint32_t>(state.range(0));
  TMemoryStream container;
  if (!RoundTrip(state, input, methods, threads, container)) return;
  for (auto _ : state) EncodeTo(input, methods, threads, container);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void DecodeBench(benchmark::State& state, const std::string& methods) {
  const Bytes& input = Input(methods);
  const auto threads = static_cast<uint32_t>(state.range(0));
  TMemoryStream container, back;
  if (!RoundTrip(state, input, methods, threads, container)) return;
  for (auto _ : state) DecodeTo(container, threads, back);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const auto& [name, methods] : {std::pair<const char*, const char*>{"none", ""}, {"zlib", "zlib,reflate"}}) {
    benchmark::RegisterBenchmark((std::string("Encode/") + name).c_str(), EncodeBench, std::string(methods))
        ->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Decode/") + name).c_str(), DecodeBench, std::string(methods))
        ->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  return true;
}();

// The block layout without the pipelines: what the ordered writer and the
// reader do per block.
constexpr int kBlocks = 4096, kEntries = 16;
constexpr uint32_t kGap = 256;

void WriteBlocks(TMemoryStream& out, const Bytes& gap) {
  out.Clear();
  WriteMagic(out);
  TBlockHeader header;
  for (int b = 0; b < kBlocks; ++b) {
    header.Reset();
    for (int e = 0; e < kEntries; ++e) header.Add({kGap, 1, 0, 66});
    header.WriteTo(out, true);
    for (int e = 0; e < kEntries; ++e) out.WriteBuffer(gap.data(), kGap);  // the payloads
    for (int e = 0; e <= kEntries; ++e) WriteGap(out, gap.data(), kGap);
  }
  WriteTerminator(out);
}

// Reads the blocks back; the bytes of all payloads and gaps, or -1 when the
// layout does not read back as written.
int64_t ReadBlocks(TMemoryStream& in, Bytes& buffer) {
  in.SetPosition(0);
  if (!ReadMagic(in)) return -1;
  TContainerReader reader(in);
  std::vector<TBlockEntry> entries;
  int64_t bytes = 0;
  for (int32_t count; (count = reader.ReadCount()) >= 0;) {
    const int64_t total = reader.ReadTotal();
    reader.ReadEntries(count, total, entries);
    in.ReadBuffer(buffer.data(), total);
    bytes += total;
    for (int32_t g = 0; g <= count; ++g) {
      const uint32_t n = reader.ReadGapLength();
      in.ReadBuffer(buffer.data(), n);
      bytes += n;
    }
  }
  return bytes;
}

void BlocksWrite(benchmark::State& state) {
  const Bytes gap = Noise(kGap, 3);
  TMemoryStream out;
  for (auto _ : state) WriteBlocks(out, gap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.Size());
}
BENCHMARK(BlocksWrite)->Name("Blocks/write")->Unit(benchmark::kMicrosecond);

void BlocksRead(benchmark::State& state) {
  const Bytes gap = Noise(kGap, 3);
  TMemoryStream in;
  WriteBlocks(in, gap);
  Bytes buffer(kGap * kEntries);
  const int64_t expected = int64_t{kBlocks} * (2 * kEntries + 1) * kGap;
  if (ReadBlocks(in, buffer) != expected) {
    state.SkipWithError("the blocks did not read back as written");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ReadBlocks(in, buffer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.Size());
}
BENCHMARK(BlocksRead)->Name("Blocks/read")->Unit(benchmark::kMicrosecond);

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
