// Support library hot paths: record sorting, small buffered reads and writes,
// chunked input, task signalling.
//   build-x/support_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "support/buffered_stream.h"
#include "support/data_store.h"
#include "support/info_store.h"
#include "support/memory_stream.h"
#include "support/task.h"

namespace zarnu {
namespace {

constexpr int kRecord = 36;

void FillRecords(TInfoStore& s, int n, uint32_t spread) {
  std::mt19937 rng(1);
  uint8_t rec[kRecord] = {};
  s.SetCount(0);
  for (int i = 0; i < n; ++i) {
    const uint32_t key = rng() % spread;
    std::memcpy(rec, &key, 4);
    s.Add(rec);
  }
}

// Sorting n shuffled 36-byte records by their 32-bit key.
void BM_InfoStoreSort(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TInfoStore s(kRecord);
  for (auto _ : state) {
    state.PauseTiming();
    FillRecords(s, n, 1u << 30);
    state.ResumeTiming();
    s.Sort(true);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InfoStoreSort)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMicrosecond);

// Container-style reads: a 16 MiB input read as 4-byte fields through a
// 64 KiB reader.
void BM_BufferedReadFields(benchmark::State& state) {
  const int64_t size = 16 << 20;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = std::make_unique<TMemoryStream>();
    source->SetSize(size);
    std::memset(source->Memory(), 7, static_cast<size_t>(size));
    state.ResumeTiming();
    TBufferedRead reader(std::move(source));
    uint32_t field = 0, sum = 0;
    while (reader.Read(&field, 4) == 4) sum += field;
    benchmark::DoNotOptimize(sum);
    bytes += size;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BufferedReadFields)->Unit(benchmark::kMillisecond);

// Container-style writes: 4-byte fields through a 64 KiB writer into memory.
void BM_BufferedWriteFields(benchmark::State& state) {
  auto sink = std::make_unique<TMemoryStream>();
  TMemoryStream* raw = sink.get();
  TBufferedWrite writer(std::move(sink));
  const uint32_t field = 0x01020304;
  int64_t bytes = 0;
  for (auto _ : state) {
    writer.Write(&field, 4);
    bytes += 4;
    if (raw->Size() > (64 << 20)) raw->Clear();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BufferedWriteFields);

// Dynamic chunked input over an in-memory input: 4 slots of 4 MiB.
void BM_DataStoreBatches(benchmark::State& state) {
  const int slots = 4;
  const int64_t chunk = 4 << 20;
  TMemoryStream input;
  input.SetSize(int64_t{64} << 20);
  std::memset(input.Memory(), 1, static_cast<size_t>(input.Size()));
  int64_t bytes = 0;
  for (auto _ : state) {
    input.SetPosition(0);
    TDataStore d(input, true, slots, chunk);
    d.Load();
    while (!d.Done())
      for (int i = 0; i < slots; ++i) d.LoadEx();
    bytes += input.Size();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DataStoreBatches)->Unit(benchmark::kMillisecond);

// One Start/Wait round trip of an idle task (the per-slot cost per batch).
void BM_TaskRoundTrip(benchmark::State& state) {
  TTask task(0);
  int runs = 0;
  task.Perform([&](int) { ++runs; });
  for (auto _ : state) {
    task.Start();
    task.Wait();
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_TaskRoundTrip)->Unit(benchmark::kMicrosecond);

// Notify with nobody waiting, as every task status change does.
void BM_TaskEventsNotifyIdle(benchmark::State& state) {
  for (auto _ : state) TaskEvents::Notify();
}
BENCHMARK(BM_TaskEventsNotifyIdle);

}  // namespace
}  // namespace zarnu
