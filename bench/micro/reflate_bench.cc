// The reflate library: Reconstruct (deflate stream -> plaintext + restore
// information) and Rebuild (the reverse), over 1 MiB of real text
// compressed by zlib and by the command-line tools. MB/s are of plaintext;
// the counter info_per_MB is restore information per MB of plaintext, the
// figure that decides the gain after the final compressor. Each case
// rebuilds once before timing and must give back the exact stream.
//   build-bench/reflate_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <string>

#include "bench_data.h"
#include "reflate/reflate.h"

namespace zarnu::bench {
namespace {

constexpr size_t kPlain = 1 << 20;

struct TCase {
  Bytes stream;  // raw deflate, possibly followed by a container trailer
  Bytes plain;
};

TCase MakeCase(const std::string& maker) {
  TCase c;
  c.plain = RealText(maker.rfind("zopfli", 0) == 0 ? kPlain / 4 : kPlain);
  if (maker.rfind("zlib-", 0) == 0)
    c.stream = ZlibDeflate(c.plain, std::stoi(maker.substr(5)), 8, -15);
  else
    c.stream = ToolDeflate(c.plain, maker);
  return c;
}

// Reconstructs and rebuilds once; an error text when the pair does not
// reproduce the stream.
std::string CheckPair(const TCase& c, reflate::ReconstructResult& r) {
  if (c.stream.empty()) return "could not make the stream (tool missing?)";
  const reflate::Status s = reflate::Reconstruct(c.stream.data(), c.stream.size(), {}, r);
  if (s != reflate::Status::kOk) return std::string("Reconstruct: ") + reflate::StatusText(s);
  if (r.plain != c.plain) return "Reconstruct gave other plaintext than the input";
  Bytes back;
  const reflate::Status b = reflate::Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back);
  if (b != reflate::Status::kOk) return std::string("Rebuild: ") + reflate::StatusText(b);
  if (back.size() != r.consumed || !std::equal(back.begin(), back.end(), c.stream.begin()))
    return "Rebuild differs from the original stream";
  return {};
}

void SetCounters(benchmark::State& state, const TCase& c, const reflate::ReconstructResult& r) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
  state.counters["info_per_MB"] = static_cast<double>(r.info.size()) * 1e6 / static_cast<double>(c.plain.size());
  state.counters["stream_bytes"] = static_cast<double>(r.consumed);
}

void Reconstruct(benchmark::State& state, const std::string& maker) {
  const TCase c = MakeCase(maker);
  reflate::ReconstructResult r;
  if (const std::string err = CheckPair(c, r); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    reflate::ReconstructResult out;
    benchmark::DoNotOptimize(reflate::Reconstruct(c.stream.data(), c.stream.size(), {}, out));
    benchmark::DoNotOptimize(out.info.data());
  }
  SetCounters(state, c, r);
}

void Rebuild(benchmark::State& state, const std::string& maker) {
  const TCase c = MakeCase(maker);
  reflate::ReconstructResult r;
  if (const std::string err = CheckPair(c, r); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  Bytes back;
  for (auto _ : state) {
    back.clear();
    benchmark::DoNotOptimize(reflate::Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back));
    benchmark::DoNotOptimize(back.data());
  }
  SetCounters(state, c, r);
}

const char* const kMakers[] = {"zlib-1", "zlib-6", "zlib-9", "gzip -n -6", "libdeflate-gzip -6",
                               "libdeflate-gzip -12", "zopfli --i5"};

[[maybe_unused]] const bool kRegistered = [] {
  for (const char* m : kMakers) {
    const std::string maker = m;
    benchmark::RegisterBenchmark(("Reconstruct/" + maker).c_str(), Reconstruct, maker)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Rebuild/" + maker).c_str(), Rebuild, maker)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace zarnu::bench

BENCHMARK_MAIN();
