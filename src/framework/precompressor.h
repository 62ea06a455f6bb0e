// The precompressor interface.
//
// A precompressor handles one family of codecs: it finds the family's
// streams in a chunk (Scan1: its own search; Scan2: candidates that another
// precompressor announced in Info2), proves which codec option recompresses
// each stream to the identical bytes (Process), and rebuilds the original
// bytes at decode time (Restore). The drivers know precompressors only
// through this interface, their index in the set (ID) and a codec index.
//
// Outcomes are values, not exceptions: a stream that is not this format, is
// corrupt, or does not reproduce simply produces no record or keeps a status
// below 2. Exceptions from Scan1/Scan2 are swallowed by the driver; an
// exception from Process ends the run; Restore raises when it cannot rebuild.
//
// A stream longer than a view is carried on from slot to slot: a scanner
// that cuts such a stream where it can be resumed hands a TContinuation to
// the next slot's instance of the same precompressor (TakeContinuation),
// and that one describes the next piece of it (ScanContinuation).
//
// Threads: one set of instances per worker. Process may run on any worker
// for any slot's records; the slot output (MemInput2) is shared and must be
// appended to only between Acquire() and Release().
#pragma once

#include <zarnu/records.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/stat_store.h"
#include "support/info_store.h"
#include "support/memory_stream.h"

namespace zarnu {

// StatStore[ID][Codec], created with each codec's Options and a range of 64.
using TStatStores = std::vector<std::vector<std::unique_ptr<TStatStore>>>;

// Where a stream cut at the end of a view goes on, and the decompressed
// bytes just before that point, which the next piece refers back to.
struct TContinuation {
  int64_t Position = -1;  // absolute input position; -1: nothing to continue
  uint8_t ID = 0;         // the precompressor that cut the stream
  std::vector<uint8_t> History;
};

// Number of option statistics kept per codec (the window length).
inline constexpr uint8_t kStatRange = 64;

class TPrecompressor {
 public:
  explicit TPrecompressor(uint8_t codecs) { SetCodecs(codecs); }
  virtual ~TPrecompressor() = default;
  TPrecompressor(const TPrecompressor&) = delete;
  TPrecompressor& operator=(const TPrecompressor&) = delete;

  // Codec names in codec-index order.
  virtual std::vector<std::string> Codecs() const = 0;

  // MemInput: the slot's chunk view (chunk + look-ahead). Streams start
  // below AvailSize and may run on to TotalSize. MemPos: absolute input
  // position of MemInput's first byte. Output: the slot output, positioned
  // where the next stream's decompressed data goes.
  virtual void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
                     uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp,
                     TInfoStore& Info1, TInfoStore& Info2) = 0;
  virtual void Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
                     uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp,
                     TInfoStore& Info1, TInfoStore& Info2) = 0;
  // After this instance's scans of a view: the stream it cut so that the
  // next slot can go on with it. False when there is none.
  virtual bool TakeContinuation(TContinuation& Out) {
    (void)Out;
    return false;
  }
  // Describes the piece of a stream that the previous slot cut at
  // In.Position (inside this view, below AvailSize), adding its record to
  // Info1 like Scan1; a piece that again runs beyond the view becomes this
  // instance's continuation. Runs after Scan1 and Scan2.
  virtual void ScanContinuation(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
                                uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, const TContinuation& In,
                                TInfoStore& Info1) {
    (void)ID, (void)MemInput, (void)MemPos, (void)AvailSize, (void)TotalSize, (void)Output, (void)Temp,
        (void)In, (void)Info1;
  }
  // MemInput1: the record's slot chunk view; MemInput2: that slot's output.
  virtual void Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                       TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) = 0;
  // Output null: restore in place over the stored bytes at Position in
  // MemInput, never writing beyond Position + the stored Size (an in-place
  // result that would not fit is an error). Sets Size to the restored count.
  virtual void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                       TDecodeSI& StreamInfo) = 0;

  // Per codec, by codec index. Fixed after construction.
  std::vector<std::vector<uint8_t>> Options;
  std::vector<bool> Available;
  std::vector<bool> Enabled;

  bool AnyAvailable() const;
  bool AnyEnabled() const;

 protected:
  void SetCodecs(uint8_t codecs);
  // The common rule: a codec is asked for when an entry of the
  // comma-separated `methods` equals its name (letter case ignored);
  // Enabled = asked for && available.
  void InitCodecs(const std::string& methods, const std::vector<std::vector<uint8_t>>& options,
                  const std::vector<bool>& available);
};

using TPrecompressorSet = std::vector<std::unique_ptr<TPrecompressor>>;

// Makes one worker's precompressor set for a method string. The program
// passes the built-in factory; tests pass their own.
using TPrecompressorFactory = std::function<TPrecompressorSet(const std::string& methods)>;

// Packs ID (bits 0-3) and Codec (bits 4-7) into one byte.
inline uint8_t PackNibbles(uint8_t id, uint8_t codec) {
  return static_cast<uint8_t>((id & 0x0F) | ((codec & 0x0F) << 4));
}
inline void UnpackNibbles(uint8_t b, uint8_t& id, uint8_t& codec) {
  id = b & 0x0F;
  codec = b >> 4;
}

}  // namespace zarnu
