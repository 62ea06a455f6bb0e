// Decode driver and workers.
//
// One thread: a block's payloads are read whole, then every stream is
// restored straight to the output between its gaps.
//
// More threads: the workers claim the block's entries in order and restore
// each in place over its own payload as soon as the driver has read that
// payload, while the driver goes on reading; the driver writes gaps and
// restored streams strictly in order. The payload buffer reserves its
// address space once, so it grows as bytes arrive without moving under the
// workers.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <memory>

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

  ~TDecoder() { workers_.Stop(); }

  TRunSummary Run() {
    const bool threaded = slots_.size() > 1;
    for (int32_t count = reader_.ReadCount(); count >= 0; count = reader_.ReadCount()) {
      if (workers_.AnyErrored()) workers_.Fail();
      if (count > 0) {
        const int64_t total = reader_.ReadTotal();
        reader_.ReadEntries(count, total, entries_);
        Prepare(count);
        payload_.SetSize(0);
        if (threaded)
          RestoreThreaded(count, total);
        else
          RestoreDirect(count, total);
      }
      CopyGap();
      progress_.Update(in_.Length(), "");
    }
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

  // Checks every entry against the decoder's set and lays out the payload
  // offsets.
  void Prepare(int32_t count) {
    offsets_.resize(static_cast<size_t>(count));
    restored_.resize(static_cast<size_t>(count));
    if (done_size_ < static_cast<size_t>(count)) {
      done_ = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(count));
      done_size_ = static_cast<size_t>(count);
    }
    int64_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
      const TBlockEntry& e = entries_[static_cast<size_t>(i)];
      if (e.ID >= codec_names_.size() || e.Codec >= codec_names_[e.ID].size())
        throw EContainerError("damaged container: an entry names precompressor " +
                              std::to_string(e.ID) + ", codec " + std::to_string(e.Codec) +
                              ", which this build does not have");
      offsets_[static_cast<size_t>(i)] = offset;
      done_[static_cast<size_t>(i)] = false;
      offset += e.PayloadSize;
      ++counts_[codec_names_[e.ID][e.Codec]];
    }
  }

  TDecodeSI Record(int32_t k) const {
    const TBlockEntry& e = entries_[static_cast<size_t>(k)];
    TDecodeSI rec{};
    rec.Position = static_cast<uint32_t>(offsets_[static_cast<size_t>(k)]);
    rec.Size = e.PayloadSize;
    rec.ID = e.ID;
    rec.Codec = e.Codec;
    rec.Option = e.Option;
    return rec;
  }

  void CopyGap() { CopyExactly(in_, output_, reader_.ReadGapLength()); }

  void RestoreDirect(int32_t count, int64_t total) {
    CopyExactly(in_, payload_, total);
    TDecodeSlot& slot = *slots_[0];
    for (int32_t k = 0; k < count; ++k) {
      CopyGap();
      TDecodeSI rec = Record(k);
      TMemoryStreamEx view(payload_.Memory(), int64_t{rec.Position} + rec.Size);
      view.SetSize(int64_t{rec.Position} + rec.Size);
      const uint32_t stored = rec.Size;
      slot.set[rec.ID]->Restore(&output_, view, *slot.temp, rec);
      CheckFits(rec.Size, stored);
    }
  }

  void RestoreThreaded(int32_t count, int64_t total) {
    count_ = count;
    claim_ = -1;
    arrived_ = 0;
    for (auto& slot : slots_) {
      slot->task->Perform([this](int id) { Worker(id); });
      slot->task->Start();
    }
    const int64_t got = CopyBytes(in_, payload_, total, [this](int64_t n) {
      arrived_.store(n);
      TaskEvents::Notify();
    });
    if (got < total) {
      workers_.Stop();
      throw EReadError(kStreamReadError);
    }
    for (int32_t k = 0; k < count; ++k) {
      CopyGap();
      std::atomic<bool>& done = done_[static_cast<size_t>(k)];
      TaskEvents::WaitUntil([&] { return done.load() || workers_.Stopping(); });
      if (!done.load()) workers_.Fail();
      output_.WriteBuffer(payload_.Memory() + offsets_[static_cast<size_t>(k)],
                          restored_[static_cast<size_t>(k)]);
    }
    workers_.Wait();
    if (workers_.AnyErrored()) workers_.Fail();
  }

  void Worker(int s) {
    TDecodeSlot& slot = *slots_[static_cast<size_t>(s)];
    for (int32_t k = claim_.fetch_add(1) + 1; k < count_; k = claim_.fetch_add(1) + 1) {
      TDecodeSI rec = Record(k);
      const int64_t end = int64_t{rec.Position} + rec.Size;
      TaskEvents::WaitUntil([&] { return arrived_.load() >= end || workers_.Stopping(); });
      if (workers_.Stopping()) return;
      // The window ends with this stream's payload, so the restore cannot
      // reach another stream's bytes through the stream interface.
      TMemoryStreamEx view(payload_.Memory(), end);
      view.SetSize(end);
      const uint32_t stored = rec.Size;
      slot.set[rec.ID]->Restore(nullptr, view, *slot.temp, rec);
      CheckFits(rec.Size, stored);
      restored_[static_cast<size_t>(k)] = rec.Size;
      done_[static_cast<size_t>(k)] = true;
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
  std::vector<TBlockEntry> entries_;
  std::vector<int64_t> offsets_;
  std::vector<uint32_t> restored_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  size_t done_size_ = 0;
  TSyncMemoryStream payload_;
  std::atomic<int32_t> claim_{-1};
  std::atomic<int32_t> count_{0};
  std::atomic<int64_t> arrived_{0};
  std::map<std::string, int64_t> counts_;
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
