// Encode driver and workers.
//
// Per batch every slot goes: started -> scanning its own chunk -> taking
// over the stream the slot before cut at its view's end -> scan done ->
// verified by any free workers, lowest slot first -> process done ->
// collected (block written) -> refilled. Slot r - 1 is refilled only after
// slot r is collected, because its look-ahead is slot r's chunk.
//
// A stream longer than a view goes on from slot to slot: each slot's scan
// cuts it where the next can resume, and hands that point and the window
// before it on (TContinuation). The hand-over runs in slot order, after
// each slot's own scan; slot 0 takes what the last slot of the previous
// batch handed on. Every piece is then verified like any other stream, on
// any worker.
//
// Waits are on TaskEvents (a condition variable every task signals when its
// status changes); workers signal it whenever a flag the driver or another
// worker waits for changes.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "container/container_format.h"
#include "container/history.h"
#include "container/pipeline.h"
#include "container/progress.h"
#include "container/worker_group.h"
#include "support/data_store.h"
#include "support/info_store.h"
#include "support/memory_stream.h"
#include "support/task.h"

namespace zarnu {

std::string FormatBytes(int64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof(buf), "%lld B", static_cast<long long>(bytes));
  } else {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
      v /= 1024;
      ++u;
    }
    std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
  }
  return buf;
}

namespace {

// The history file is saved after the last batch; a directory it cannot be
// written to is reported before the work instead of after it.
void CheckHistoryWritable(const std::string& file_name) {
  const auto slash = file_name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file_name.substr(0, slash);
  if (::access(dir.c_str(), W_OK) != 0)
    throw EFCreateError("Cannot create file \"" + file_name + "\". " + std::strerror(errno));
}

struct TEncodeSlot : TWorkerSlot {
  std::unique_ptr<TSyncMemoryStream> output;
  std::unique_ptr<TInfoStore> info1;
  std::unique_ptr<TInfoStore> info2;
  std::atomic<bool> scan_done{false};
  // The stream this slot cut for the next one; valid once handed_on.
  TContinuation continuation;
  std::atomic<bool> handed_on{false};
  std::atomic<bool> process_done{false};
  std::atomic<int> next_index{-1};
  std::atomic<int> current_slot{0};
};

class TEncoder {
 public:
  TEncoder(const TEncodeOptions& options, TStream& input, TStream& output,
           const TPrecompressorFactory& factory, TConsoleOutput* console, int64_t input_size)
      : options_(options),
        input_(input),
        output_(output),
        progress_(console, "precomp", input_size) {
    MakeWorkerSlots(options_.Threads, factory, options_.Method, slots_, workers_);
    for (auto& slot : slots_) {
      slot->output = std::make_unique<TSyncMemoryStream>();
      slot->info1 = std::make_unique<TInfoStore>(static_cast<int>(sizeof(TEncodeSI)));
      slot->info2 = std::make_unique<TInfoStore>(static_cast<int>(sizeof(TCandidateSI)));
    }
    const TPrecompressorSet& set0 = slots_[0]->set;
    codec_names_ = CodecNameTable(set0);
    stats_.resize(set0.size());
    for (size_t id = 0; id < set0.size(); ++id)
      for (const std::vector<uint8_t>& values : set0[id]->Options)
        stats_[id].push_back(std::make_unique<TStatStore>(values, kStatRange));
  }

  ~TEncoder() {
    // Whatever ended the run, no worker may outlive the items it uses.
    workers_.Stop();
  }

  TRunSummary Run() {
    if (!options_.HistoryFile.empty()) CheckHistoryWritable(options_.HistoryFile);
    history_.Resize(options_.HistorySize);
    if (!options_.HistoryFile.empty() && ::access(options_.HistoryFile.c_str(), F_OK) == 0)
      history_.Load(options_.HistoryFile);

    WriteMagic(output_);
    TDigestReader digest(input_);
    store_ = std::make_unique<TDataStore>(digest, true, static_cast<int>(options_.Threads),
                                          int64_t{options_.ChunkSize});
    store_->Load();
    const int slots = static_cast<int>(slots_.size());
    while (!store_->Done()) {
      if (workers_.AnyErrored()) workers_.Fail();
      for (auto& slot : slots_) {
        slot->scan_done = false;
        slot->handed_on = false;
        slot->process_done = false;
        slot->current_slot = 0;
      }
      for (int s = 0; s < slots; ++s) {
        TEncodeSlot& slot = *slots_[s];
        slot.output->SetPosition(0);
        slot.info1->SetCount(0);
        slot.next_index = -1;
        slot.task->Perform([this](int id) { Worker(id); });
        slot.task->Start();
      }
      for (int r = 0; r < slots; ++r) {
        Collect(r);
        if (r >= 1) store_->LoadEx();
      }
      store_->LoadEx();
      workers_.Wait();
      if (workers_.AnyErrored()) workers_.Fail();
      carried_ = std::move(slots_.back()->continuation);
      slots_.back()->continuation = TContinuation{};
    }
    WriteTerminator(output_);
    WriteTrailer(output_, TTrailer{static_cast<uint64_t>(digest.Length()), digest.Digest()});
    summary_.OutputBytes += 4 + 4 + 20;  // magic, terminator, trailer
    summary_.InputBytes = digest.Length();

    workers_.Stop();
    workers_.Clear();
    slots_.clear();
    store_.reset();
    if (!options_.HistoryFile.empty()) history_.Save(options_.HistoryFile);
    history_.Clear();

    summary_.Precompressed = CodecCountList(counts_);
    summary_.Seconds = progress_.Elapsed();
    progress_.Update(summary_.InputBytes, Detail(), true);
    return summary_;
  }

 private:
  // -2: every slot is verified; -1: none is ready yet; else the lowest slot
  // whose scan is done and whose records are not all handed out.
  int NextProcessSlot() const {
    bool all_done = true;
    for (size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]->process_done) continue;
      all_done = false;
      if (slots_[s]->scan_done) return static_cast<int>(s);
    }
    return all_done ? -2 : -1;
  }

  void Worker(int s) {
    TEncodeSlot& slot = *slots_[s];
    TMemoryStreamEx& view = store_->Slot(s);
    const int64_t mem_pos = store_->Position(s);
    const uint32_t total = static_cast<uint32_t>(view.Size());
    const uint32_t avail = std::min<uint32_t>(options_.ChunkSize, total);
    for (size_t i = 0; i < slot.set.size(); ++i) {
      // A scanner that fails only ends its own part of the scan.
      try {
        const uint8_t id = static_cast<uint8_t>(i);
        slot.set[i]->Scan1(id, view, mem_pos, avail, total, *slot.output, *slot.temp, *slot.info1,
                           *slot.info2);
        slot.info2->Sort64();
        slot.set[i]->Scan2(id, view, mem_pos, avail, total, *slot.output, *slot.temp, *slot.info1,
                           *slot.info2);
      } catch (const std::exception&) {
      }
    }
    TakeOver(s, view, mem_pos, avail, total);
    slot.info1->Sort();
    slot.scan_done = true;
    TaskEvents::Notify();

    for (;;) {
      int o = -1;
      TaskEvents::WaitUntil([&] {
        o = NextProcessSlot();
        return o != -1 || workers_.Stopping();
      });
      if (workers_.Stopping()) o = -2;
      slot.current_slot = o;
      TaskEvents::Notify();
      if (o == -2) return;
      TEncodeSlot& other = *slots_[o];
      const int k = other.next_index.fetch_add(1) + 1;
      if (k < other.info1->Count()) {
        Verify(slot, other, store_->Slot(o), k);
      } else {
        other.process_done = true;
        TaskEvents::Notify();
      }
    }
  }

  // Describes the piece of a stream that the slot before (for slot 0: the
  // previous batch's last slot) cut, then hands this slot's own cut on.
  void TakeOver(int s, TMemoryStreamEx& view, int64_t mem_pos, uint32_t avail, uint32_t total) {
    TEncodeSlot& slot = *slots_[s];
    const TContinuation* in = &carried_;
    if (s > 0) {
      TEncodeSlot& prev = *slots_[s - 1];
      TaskEvents::WaitUntil([&] { return prev.handed_on.load() || workers_.Stopping(); });
      in = &prev.continuation;
    }
    slot.continuation = TContinuation{};
    if (!workers_.Stopping()) {
      for (size_t i = 0; i < slot.set.size(); ++i) {
        // As in the scan, a failure only loses the piece.
        try {
          if (in->Position >= 0 && in->ID == i)
            slot.set[i]->ScanContinuation(static_cast<uint8_t>(i), view, mem_pos, avail, total, *slot.output,
                                          *slot.temp, *in, *slot.info1);
          TContinuation out;
          if (slot.continuation.Position < 0 && slot.set[i]->TakeContinuation(out))
            slot.continuation = std::move(out);
        } catch (const std::exception&) {
        }
      }
    }
    slot.handed_on = true;
    TaskEvents::Notify();
  }

  void Verify(TEncodeSlot& self, TEncodeSlot& owner, TMemoryStreamEx& chunk, int k) {
    TEncodeSI rec;
    owner.info1->Get(&rec, k);
    THistoryData known{};
    const bool hit = history_.Lookup(rec, known);
    if (hit) {
      rec.ID = known.ID;
      rec.Codec = known.Codec;
      rec.Option = known.Option;
      // A remembered success is proven again with its option alone, so a
      // checksum collision can never store a stream that does not rebuild.
      rec.Status = known.Status == 3 ? 1 : 2;
    }
    if (rec.Status != 2 && rec.ID < self.set.size()) {
      // A private window over the chunk: several workers read it at once.
      TMemoryStreamEx input(chunk.Memory(), chunk.Size());
      input.SetSize(chunk.Size());
      self.set[rec.ID]->Process(stats_, input, *owner.output, *self.temp, rec);
    }
    if (!hit) history_.Record(rec);
    if (rec.Status == 3 && rec.ID < stats_.size() && rec.Codec < stats_[rec.ID].size())
      stats_[rec.ID][rec.Codec]->Add(rec.Option);
    owner.info1->Update(&rec, k);
  }

  // True when a record can be stored and rebuilt: it lies inside the view
  // and the slot output, names a codec of the set, and its payload is at
  // least as long as the stream, so an in-place restore fits.
  bool Storable(const TEncodeSI& rec, TEncodeSlot& slot, int64_t view_size, int64_t& payload) const {
    payload = int64_t{rec.UnpackedSize} + rec.InfoSize + (rec.InfoSize != 0 ? 4 : 0);
    const int64_t out_size = slot.output->Size();
    if (rec.OriginalSize == 0 || int64_t{rec.ActualPosition} + rec.OriginalSize > view_size)
      return false;
    if (int64_t{rec.StorePosition} + rec.UnpackedSize > out_size) return false;
    if (rec.InfoSize != 0 && int64_t{rec.InfoPosition} + rec.InfoSize > out_size) return false;
    if (rec.ID >= 16 || rec.Codec >= 16 || rec.ID >= slot.set.size()) return false;
    if (rec.Codec >= codec_names_[rec.ID].size()) return false;
    return payload <= UINT32_MAX && payload >= rec.OriginalSize;
  }

  void Collect(int r) {
    TEncodeSlot& slot = *slots_[r];
    TaskEvents::WaitUntil([&] { return slot.process_done.load() || workers_.Stopping(); });
    if (workers_.Stopping()) workers_.Fail();
    for (auto& w : slots_) {
      TaskEvents::WaitUntil([&] { return w->current_slot.load() != r || workers_.Stopping(); });
      if (workers_.Stopping()) workers_.Fail();
    }

    TMemoryStreamEx& view = store_->Slot(r);
    const int64_t view_size = view.Size();
    const uint8_t* data = view.Memory();
    const uint8_t* out_mem = slot.output->Memory();
    int64_t gap_start = carry_;
    header_.Reset();
    kept_.clear();
    const int count = slot.info1->Count();
    summary_.StreamsFound += count;
    for (int i = 0; i < count; ++i) {
      TEncodeSI rec;
      slot.info1->Get(&rec, i);
      int64_t payload = 0;
      if (rec.Status != 3 || rec.ActualPosition < carry_ || rec.ActualPosition >= options_.ChunkSize)
        continue;
      if (!Storable(rec, slot, view_size, payload)) continue;
      if (!header_.Add(TBlockEntry{static_cast<uint32_t>(payload), rec.ID, rec.Codec, rec.Option}))
        continue;
      kept_.push_back(rec);
      carry_ = int64_t{rec.ActualPosition} + rec.OriginalSize;
    }
    header_.WriteTo(output_, count > 0);
    int64_t written = 4 + (count > 0 ? 8 + 8 * int64_t{header_.Count()} : 0);
    for (const TEncodeSI& rec : kept_) {
      if (rec.InfoSize != 0) output_.WriteBuffer(&rec.UnpackedSize, 4);
      output_.WriteBuffer(out_mem + rec.StorePosition, rec.UnpackedSize);
      if (rec.InfoSize != 0) output_.WriteBuffer(out_mem + rec.InfoPosition, rec.InfoSize);
      written += int64_t{rec.UnpackedSize} + rec.InfoSize + (rec.InfoSize != 0 ? 4 : 0);
      ++counts_[codec_names_[rec.ID][rec.Codec]];
    }
    for (const TEncodeSI& rec : kept_) {
      const uint32_t n = static_cast<uint32_t>(rec.ActualPosition - gap_start);
      WriteGap(output_, data + gap_start, n);
      written += 4 + int64_t{n};
      gap_start = int64_t{rec.ActualPosition} + rec.OriginalSize;
    }
    const int64_t end = std::min<int64_t>(options_.ChunkSize, view_size);
    const int64_t tail = std::max<int64_t>(0, end - gap_start);
    WriteGap(output_, data + (tail > 0 ? gap_start : 0), static_cast<uint32_t>(tail));
    written += 4 + tail;
    carry_ = std::max<int64_t>(0, carry_ - options_.ChunkSize);

    summary_.OutputBytes += written;
    done_bytes_ += end;
    progress_.Update(done_bytes_, Detail());
  }

  std::string Detail() const {
    int64_t stored = 0;
    for (const auto& [key, count] : counts_) stored += count;
    return std::to_string(summary_.StreamsFound) + " streams found, " + std::to_string(stored) +
           " precompressed";
  }

  const TEncodeOptions& options_;
  TStream& input_;
  TStream& output_;
  TProgressLine progress_;
  std::vector<std::unique_ptr<TEncodeSlot>> slots_;
  TWorkerGroup workers_;
  std::vector<std::vector<std::string>> codec_names_;  // per ID, of slot 0's set
  TStatStores stats_;
  THistoryDatabase history_;
  std::unique_ptr<TDataStore> store_;
  TBlockHeader header_;
  std::vector<TEncodeSI> kept_;
  int64_t carry_ = 0;
  TContinuation carried_;  // from the previous batch's last slot
  std::map<std::string, int64_t> counts_;
  int64_t done_bytes_ = 0;
  TRunSummary summary_;
};

}  // namespace

TRunSummary Encode(const TEncodeOptions& options, TStream& input, TStream& output,
                   const TPrecompressorFactory& factory, TConsoleOutput* console,
                   int64_t input_size) {
  CheckEncodeOptions(options);
  TEncoder encoder(options, input, output, factory, console, input_size);
  return encoder.Run();
}

}  // namespace zarnu
