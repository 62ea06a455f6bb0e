// Decode driver and workers.
//
// One thread: a block's payloads are read whole, then every stream is
// restored straight to the output between its gaps.
//
// More threads: the driver reads ahead. It reads block after block (entries,
// payloads, then the gaps, which it buffers) while the workers restore the
// streams of every block in flight, each in place over its own payload as
// soon as the driver has read that payload. Workers claim streams across the
// blocks in flight one at a time, lowest block first and in order within a
// block. The driver writes gaps and restored streams strictly in input
// order: the oldest block's, as its streams are done, and only when every
// byte of that block has been read.
//
// Read-ahead is bounded. At most min(threads, 16) blocks are in flight, and
// the budget for their buffered payload and gap bytes is that number times
// TDecodeOptions::ReadAheadBytesPerThread (64 MiB by default). The driver
// starts a block only while fewer blocks are in flight, the buffered bytes
// are below the budget and the workers could use more streams (fewer
// unclaimed streams are in flight than there are workers), and reads its
// payload only once the payload fits the budget beside the bytes already
// buffered; until then it writes out the oldest blocks, waiting for their
// streams. A block larger than the budget still decodes, alone. Gaps are
// known only as they arrive, so the buffered bytes stay below the budget
// plus the gaps of the last block read (or, when that block is alone, its
// own size). A block with no streams takes no place in flight: its bytes go
// straight to the output when nothing is in flight, else they are buffered
// after the newest block's tail (and count against the budget).
//
// Each block's payload buffer reserves its address space once, so it grows
// as bytes arrive without moving under the workers. Block buffers are reused;
// a buffer whose memory grew beyond its share of the budget is freed when its
// block is written.
//
// Errors: a worker failure is raised (as EThreadException) once the driver
// waits for that stream or starts its next block; a read or container error
// stops the workers and is raised at once, without writing the blocks still
// in flight.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "container/container_format.h"
#include "container/pipeline.h"
#include "container/progress.h"
#include "container/worker_group.h"
#include "support/memory_stream.h"
#include "support/task.h"

namespace zarnu {

namespace {

// Restore does not depend on the method string: every set is made with an
// empty one.
struct TDecodeSlot : TWorkerSlot {};

constexpr uint32_t kMaxBlocksInFlight = 16;

// One container block as the decoder holds it.
struct TBlock {
  int32_t count = 0;
  int64_t base = 0;  // the run-wide number of its first stream
  std::vector<TBlockEntry> entries;
  std::vector<int64_t> offsets;
  std::vector<uint32_t> restored;
  std::unique_ptr<std::atomic<bool>[]> done;
  size_t done_size = 0;
  TSyncMemoryStream payload;
  std::atomic<int64_t> arrived{0};  // payload bytes read so far
  // Threaded only: the gap before each stream, then the tail gap, back to
  // back; gap_ends[k] is where gap k ends.
  TMemoryStream gaps;
  std::vector<int64_t> gap_ends;
  int32_t written = 0;  // streams (with their gaps) already written
  bool gap_written = false;  // the gap before stream `written` is out
  bool complete = false;

  int64_t Buffered() { return payload.Size() + gaps.Size(); }
};

class TDecoder {
 public:
  TDecoder(const TDecodeOptions& options, TStream& reader, TStream& output,
           const TPrecompressorFactory& factory, TConsoleOutput* console, int64_t input_size)
      : options_(options),
        in_(reader),
        reader_(in_),
        output_(output),
        progress_(console, "decode", input_size) {
    MakeWorkerSlots(options_.Threads, factory, "", slots_, workers_);
    codec_names_ = CodecNameTable(slots_[0]->set);
  }

  // Every worker has returned before the blocks they use go away.
  ~TDecoder() { workers_.Stop(); }

  TRunSummary Run() {
    if (slots_.size() > 1)
      RunThreaded();
    else
      RunDirect();
    if (const std::optional<TTrailer> trailer = reader_.ReadTrailer()) {
      if (trailer->Length != static_cast<uint64_t>(output_.Length()) ||
          trailer->Hash != output_.Digest())
        throw EIntegrityError("restored data differs from the original: expected " +
                              std::to_string(trailer->Length) + " bytes with checksum " +
                              Hex(trailer->Hash) + ", restored " +
                              std::to_string(output_.Length()) + " bytes with checksum " +
                              Hex(output_.Digest()));
    }
    workers_.Stop();
    TRunSummary summary;
    summary.InputBytes = in_.Length() + 4;
    summary.OutputBytes = output_.Length();
    summary.Precompressed = CodecCountList(counts_);
    summary.Seconds = progress_.Elapsed();
    progress_.Update(in_.Length(), "", true);
    return summary;
  }

 private:
  static std::string Hex(uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
  }

  // No stream our encoder stores restores to more bytes than its payload,
  // and the threaded decoder restores in place; a container that claims
  // otherwise is refused whatever the thread count, so every t# gives the
  // same result.
  static void CheckFits(uint32_t restored, uint32_t stored) {
    if (restored > stored)
      throw EContainerError("damaged container: a restored stream of " + std::to_string(restored) +
                            " bytes does not fit its payload of " + std::to_string(stored) + " bytes");
  }

  // Reads a block's total and entries, checks every entry against the
  // decoder's set and lays out the payload offsets; returns the total.
  int64_t ReadHeader(TBlock& b, int32_t count) {
    const int64_t total = reader_.ReadTotal();
    reader_.ReadEntries(count, total, b.entries);
    b.count = count;
    b.offsets.resize(static_cast<size_t>(count));
    b.restored.resize(static_cast<size_t>(count));
    if (b.done_size < static_cast<size_t>(count)) {
      b.done = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(count));
      b.done_size = static_cast<size_t>(count);
    }
    int64_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
      const TBlockEntry& e = b.entries[static_cast<size_t>(i)];
      if (e.ID >= codec_names_.size() || e.Codec >= codec_names_[e.ID].size())
        throw EContainerError("damaged container: an entry names precompressor " +
                              std::to_string(e.ID) + ", codec " + std::to_string(e.Codec) +
                              ", which this build does not have");
      b.offsets[static_cast<size_t>(i)] = offset;
      b.done[static_cast<size_t>(i)] = false;
      offset += e.PayloadSize;
      ++counts_[codec_names_[e.ID][e.Codec]];
    }
    return total;
  }

  static TDecodeSI Record(const TBlock& b, int32_t k) {
    const TBlockEntry& e = b.entries[static_cast<size_t>(k)];
    TDecodeSI rec{};
    rec.Position = static_cast<uint32_t>(b.offsets[static_cast<size_t>(k)]);
    rec.Size = e.PayloadSize;
    rec.ID = e.ID;
    rec.Codec = e.Codec;
    rec.Option = e.Option;
    return rec;
  }

  void CopyGap() { CopyExactly(in_, output_, reader_.ReadGapLength()); }

  // ---- One thread ----

  void RunDirect() {
    TBlock& b = direct_;
    for (int32_t count = reader_.ReadCount(); count >= 0; count = reader_.ReadCount()) {
      if (count > 0) {
        const int64_t total = ReadHeader(b, count);
        b.payload.SetSize(0);
        CopyExactly(in_, b.payload, total);
        TDecodeSlot& slot = *slots_[0];
        for (int32_t k = 0; k < count; ++k) {
          CopyGap();
          TDecodeSI rec = Record(b, k);
          TMemoryStreamEx view(b.payload.Memory(), int64_t{rec.Position} + rec.Size);
          view.SetSize(int64_t{rec.Position} + rec.Size);
          const uint32_t stored = rec.Size;
          slot.set[rec.ID]->Restore(&output_, view, *slot.temp, rec);
          CheckFits(rec.Size, stored);
        }
      }
      CopyGap();
      progress_.Update(in_.Length(), "");
    }
  }

  // ---- More threads ----

  void RunThreaded() {
    max_blocks_ = std::min<uint32_t>(options_.Threads, kMaxBlocksInFlight);
    share_ = options_.ReadAheadBytesPerThread > 0 ? options_.ReadAheadBytesPerThread : kReadAheadBytesPerThread;
    budget_ = share_ * max_blocks_;
    for (auto& slot : slots_) {
      slot->task->Perform([this](int id) { Worker(id); });
      slot->task->Start();
    }
    for (int32_t count = reader_.ReadCount(); count >= 0; count = reader_.ReadCount()) {
      FlushReady();
      if (count == 0) {
        // Nothing to restore: the bytes follow the newest block's tail, or go
        // straight out when nothing is in flight, so such blocks take no
        // place among the blocks in flight.
        while (!inflight_.empty() && buffered_ >= budget_) FlushStep(false);
        if (inflight_.empty()) {
          CopyGap();
        } else {
          TBlock& last = *inflight_.back();
          const int64_t before = last.gaps.Size();
          CopyExactly(in_, last.gaps, reader_.ReadGapLength());
          last.gap_ends.back() = last.gaps.Size();
          buffered_ += last.gaps.Size() - before;
        }
        progress_.Update(in_.Length(), "");
        continue;
      }
      while (!RoomForBlock()) FlushStep(true);
      ReadBlock(count);
      FlushReady();
      progress_.Update(in_.Length(), "");
    }
    while (!inflight_.empty()) FlushStep(false);
    finished_ = true;
    TaskEvents::Notify();
    workers_.Wait();
    if (workers_.AnyErrored()) workers_.Fail();
  }

  std::unique_ptr<TBlock> TakeBlock() {
    if (pool_.empty()) return std::make_unique<TBlock>();
    std::unique_ptr<TBlock> b = std::move(pool_.back());
    pool_.pop_back();
    return b;
  }

  // Reads one whole block with streams into a buffer and puts it in flight;
  // its streams become claimable before its payload arrives.
  void ReadBlock(int32_t count) {
    std::unique_ptr<TBlock> owned = TakeBlock();
    TBlock& b = *owned;
    b.count = 0;
    b.written = 0;
    b.gap_written = false;
    b.complete = false;
    b.payload.SetSize(0);
    b.gaps.Clear();
    b.gap_ends.clear();
    b.arrived = 0;
    const int64_t total = ReadHeader(b, count);
    while (!inflight_.empty() && buffered_ + total > budget_) FlushStep(false);
    b.base = next_base_;
    next_base_ += b.count;
    {
      std::lock_guard<std::mutex> lock(ring_mu_);
      inflight_.push_back(std::move(owned));
      published_.store(next_base_);
    }
    TaskEvents::Notify();
    const int64_t got = CopyBytes(in_, b.payload, total, [this, &b](int64_t n) {
      b.arrived.store(n);
      TaskEvents::Notify();
      FlushReady();
    });
    if (got < total) {
      workers_.Stop();
      throw EReadError(kStreamReadError);
    }
    for (int32_t k = 0; k <= count; ++k) {
      CopyExactly(in_, b.gaps, reader_.ReadGapLength());
      b.gap_ends.push_back(b.gaps.Size());
    }
    b.complete = true;
    buffered_ += b.Buffered();
  }

  void WriteGap(const TBlock& b, int32_t k) {
    const int64_t start = k == 0 ? 0 : b.gap_ends[static_cast<size_t>(k) - 1];
    output_.WriteBuffer(b.gaps.Memory() + start, b.gap_ends[static_cast<size_t>(k)] - start);
  }

  // The gap before the next stream to write, unless it is out already.
  void WriteNextGap(TBlock& b) {
    if (b.gap_written) return;
    WriteGap(b, b.written);
    b.gap_written = true;
  }

  void WriteStream(TBlock& b) {
    const size_t k = static_cast<size_t>(b.written);
    output_.WriteBuffer(b.payload.Memory() + b.offsets[k], b.restored[k]);
    ++b.written;
    b.gap_written = false;
  }

  // The workers are about to run out of streams: fewer unclaimed streams
  // are in flight than there are workers (idle workers have claimed ahead,
  // so the difference goes below zero).
  bool Hungry() const {
    return published_.load() - claim_.load() < static_cast<int64_t>(slots_.size());
  }

  // Whether the driver may start the next block with streams. It reads
  // ahead only while the workers could use more streams, so blocks of many
  // small streams are not buffered far ahead for nothing.
  bool RoomForBlock() const {
    return inflight_.empty() ||
           (inflight_.size() < max_blocks_ && buffered_ < budget_ && Hungry());
  }

  // Writes the tail of the oldest block, whose streams are all written, and
  // takes it out of flight.
  void Retire() {
    std::unique_ptr<TBlock> b;
    {
      std::lock_guard<std::mutex> lock(ring_mu_);
      b = std::move(inflight_.front());
      inflight_.pop_front();
    }
    WriteGap(*b, b->count);
    buffered_ -= b->Buffered();
    // Keep the buffers for the next block unless they grew beyond the
    // block's share of the budget.
    if (b->payload.Capacity() + b->gaps.Capacity() <= share_) pool_.push_back(std::move(b));
  }

  // Writes what is ready of the oldest complete blocks, without waiting.
  void FlushReady() {
    if (workers_.AnyErrored()) workers_.Fail();
    while (!inflight_.empty() && inflight_.front()->complete) {
      TBlock& b = *inflight_.front();
      while (b.written < b.count && b.done[static_cast<size_t>(b.written)].load()) {
        WriteNextGap(b);
        WriteStream(b);
      }
      if (b.written < b.count) return;
      Retire();
    }
  }

  // Writes the next stream of the oldest block, waiting for it, or takes
  // the block out of flight when every stream is written. `until_room`:
  // give up the wait once there is room to start the next block.
  void FlushStep(bool until_room) {
    TBlock& b = *inflight_.front();
    if (b.written == b.count) {
      Retire();
      return;
    }
    WriteNextGap(b);
    std::atomic<bool>& done = b.done[static_cast<size_t>(b.written)];
    TaskEvents::WaitUntil(
        [&] { return done.load() || workers_.Stopping() || (until_room && RoomForBlock()); });
    if (done.load())
      WriteStream(b);
    else if (workers_.Stopping())
      workers_.Fail();
  }

  // The block in flight that holds stream `g`; it cannot leave flight while
  // that stream is not done.
  TBlock& BlockOf(int64_t g) {
    std::lock_guard<std::mutex> lock(ring_mu_);
    for (const auto& b : inflight_)
      if (g >= b->base && g < b->base + b->count) return *b;
    throw EThreadException("a claimed stream is in no block in flight");
  }

  void Worker(int s) {
    TDecodeSlot& slot = *slots_[static_cast<size_t>(s)];
    for (;;) {
      const int64_t g = claim_.fetch_add(1);
      // This claim may leave the workers short of streams: wake the driver,
      // which may be waiting only for that to read the next block.
      if (published_.load() - (g + 1) < static_cast<int64_t>(slots_.size())) TaskEvents::Notify();
      TaskEvents::WaitUntil(
          [&] { return g < published_.load() || finished_.load() || workers_.Stopping(); });
      if (workers_.Stopping() || g >= published_.load()) return;
      TBlock& b = BlockOf(g);
      const int32_t k = static_cast<int32_t>(g - b.base);
      TDecodeSI rec = Record(b, k);
      const int64_t end = int64_t{rec.Position} + rec.Size;
      TaskEvents::WaitUntil([&] { return b.arrived.load() >= end || workers_.Stopping(); });
      if (workers_.Stopping()) return;
      // The window ends with this stream's payload, so the restore cannot
      // reach another stream's bytes through the stream interface.
      TMemoryStreamEx view(b.payload.Memory(), end);
      view.SetSize(end);
      const uint32_t stored = rec.Size;
      slot.set[rec.ID]->Restore(nullptr, view, *slot.temp, rec);
      CheckFits(rec.Size, stored);
      b.restored[static_cast<size_t>(k)] = rec.Size;
      b.done[static_cast<size_t>(k)] = true;
      TaskEvents::Notify();
    }
  }

  const TDecodeOptions& options_;
  TDigestReader in_;
  TContainerReader reader_;
  TDigestWriter output_;
  TProgressLine progress_;
  std::vector<std::unique_ptr<TDecodeSlot>> slots_;
  TWorkerGroup workers_;
  std::vector<std::vector<std::string>> codec_names_;  // per ID, of slot 0's set
  std::map<std::string, int64_t> counts_;
  TBlock direct_;  // the one block of the one-thread path

  // Threaded: the blocks in flight, oldest first. The driver alone changes
  // the ring, under ring_mu_; workers look blocks up under it.
  std::deque<std::unique_ptr<TBlock>> inflight_;
  std::mutex ring_mu_;
  std::vector<std::unique_ptr<TBlock>> pool_;
  uint32_t max_blocks_ = 0;
  int64_t share_ = 0;
  int64_t budget_ = 0;
  int64_t buffered_ = 0;   // payload and gap bytes of the complete blocks in flight
  int64_t next_base_ = 0;  // streams put in flight so far
  std::atomic<int64_t> published_{0};
  std::atomic<int64_t> claim_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace

TRunSummary Decode(const TDecodeOptions& options, TStream& reader, TStream& output,
                   const TPrecompressorFactory& factory, TConsoleOutput* console,
                   int64_t input_size) {
  CheckDecodeOptions(options);
  TDecoder decoder(options, reader, output, factory, console, input_size);
  return decoder.Run();
}

}  // namespace zarnu
