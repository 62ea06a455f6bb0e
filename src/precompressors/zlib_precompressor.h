// TZlibPrecompressor: raw deflate streams (and the bodies of zlib streams).
//
// Codec 0 "zlib": the stream is rebuilt by zlib's raw deflate:
//   option 11..99 (no multiples of 10)   one of the 81 settings: level
//                                        option / 10, memory level option
//                                        % 10, 15-bit window
//   option 100..225                      memory level 8 and, with
//                                        i = option - 100: level i % 9 + 1,
//                                        Z_FILTERED when (i / 9) is odd,
//                                        window bits i / 18 + 9; tried only
//                                        for streams behind a zlib header
//                                        (PNG data), after the 81 failed
// Codec 1 "reflate": the stream is rebuilt by the reflate library from the
// decompressed data plus restore information; option = the level (1..9)
// that steers the library's prediction.
//
// Scan1 finds streams whose first block has dynamic Huffman codes and which
// decompress to more bytes than they take; Scan2 takes candidates that
// another precompressor announced. Process proves the setting that
// reproduces a stream byte for byte (streams no zlib setting reproduces are
// handed to the reflate codec); Restore rebuilds the original bytes, to a
// stream or in place.
//
// One instance per worker. Every setting is proven by comparing the rebuilt
// bytes with the original ones, never by checksums alone.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "framework/precompressor.h"

namespace zarnu {

// Header level class of the two bytes before a stream: 0x78 0x01 -> 1,
// 0x78 0x5E -> 5, 0x78 0x9C -> 6, 0x78 0xDA -> 9, anything else 0.
uint8_t HeaderLevel(uint8_t first, uint8_t second);
// Whether deflate level `level` can have written a stream of header class
// `header`.
bool LevelMatches(int level, uint8_t header);

// Fast pre-check of a candidate offset: false only when zlib's raw inflate
// of the `size` bytes at `data` certainly fails in the header of the first
// (dynamic) block: too many length or distance codes, an invalid
// code-length code, an invalid repeat, or invalid literal/length or
// distance codes. True also where the bytes end inside the header. `data`
// must have at least 32 readable bytes (`size` >= 32) and its first byte's
// low three bits must be 100 or 101.
bool DynamicBlockHeaderPlausible(const uint8_t* data, size_t size);

// The first offset from `p` below `avail` at which Scan1 tries zlib: its
// first byte's low three bits are 100 or 101, 32 bytes up to `total` follow
// it, and (with `precheck`) DynamicBlockHeaderPlausible holds over the bytes
// up to `total`; `avail` when there is none.
uint32_t NextCandidate(const uint8_t* base, uint32_t p, uint32_t avail, uint32_t total, bool precheck);

class TZlibPrecompressor : public TPrecompressor {
 public:
  // A stream that would decompress to more than this many bytes stays raw,
  // so that a crafted stream cannot exhaust the memory of a slot.
  static constexpr uint32_t kDefaultUnpackLimit = uint32_t{512} << 20;

  explicit TZlibPrecompressor(const std::string& Methods,
                              uint32_t UnpackLimit = kDefaultUnpackLimit);
  ~TZlibPrecompressor() override;
  static std::vector<std::string> CodecNames();
  std::vector<std::string> Codecs() const override { return CodecNames(); }
  void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  // A stream running beyond the view is cut at its first byte-aligned
  // block boundary past the chunk's end; the next slot describes the rest
  // as pieces whose data begins with the 32 KiB window before them (their
  // Reserved field holds the window's length; codec reflate only).
  bool TakeContinuation(TContinuation& Out) override;
  void ScanContinuation(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
                        uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, const TContinuation& In,
                        TInfoStore& Info1) override;
  void Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
               TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) override;
  void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
               TDecodeSI& StreamInfo) override;

  // The reflate level to try for a stream (when its option is not known):
  // outward from the header class or the most successful level, run on the
  // stream's first block only, stopping in a direction once it no longer
  // gives less restore information. A stream of several blocks is first
  // described whole at the starting level, and searched only where the
  // library says that another level could give less. 0: the library cannot
  // describe the stream.
  int ReflateLevelSearch(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                         TSyncMemoryStream& MemInput2, TMemoryStream& Temp, const TEncodeSI& StreamInfo);

  // Scan1 normally rejects most offsets with DynamicBlockHeaderPlausible
  // before trying zlib; turning it off gives the plain rule (for the tests
  // and benchmarks that show both find the same streams).
  void SetHeaderPrecheck(bool on) { precheck_ = on; }
  // Compressed bytes per piece of a long stream. One that ends in the view
  // is split into about eight pieces of 1 to 4 MiB, so that a stream of a
  // few MiB keeps several workers busy while a long one does not pay the
  // fixed cost of a piece (its estimation and level search) too often; one
  // that runs on past the view, or goes on from a cut, into pieces of
  // 4 MiB, and so does one whose first block shows a greedy zlib-style
  // parser (those skip inserting the positions inside long matches, which
  // a piece's window cannot tell, so the start of each piece costs more),
  // unless its writer started afresh from a preset window every few
  // blocks: then it is cut only there. One that 7-Zip's encoder model
  // plans is described in a few bytes whole but not in pieces, and is cut
  // only into pieces of 16 MiB.
  // SetPieceSize fixes one size (tests use small pieces). The size depends
  // on the stream alone, never on the number of workers.
  static constexpr uint32_t kMinPieceSize = uint32_t{1} << 20;
  static constexpr uint32_t kMaxPieceSize = uint32_t{4} << 20;
  static constexpr uint32_t kPlannedPieceSize = uint32_t{16} << 20;
  void SetPieceSize(uint32_t bytes) { piece_size_ = std::max<uint32_t>(bytes, 1); }
  // The plain rule's trial at one offset: raw inflate of the 32 bytes at
  // `data` with sync flush succeeds and consumes all 32.
  bool TrialInflate(const uint8_t* data, TMemoryStream& Temp);

  // Called with the level and the input length of every raw2hif run before
  // it starts: the level search's trials (`keep` false) and the run that
  // makes a stream's restore information (`keep` true). For tests that
  // watch which levels the search tries; null by default.
  using TRaw2hifObserver = std::function<void(int level, uint32_t size, bool keep)>;
  void SetRaw2hifObserver(TRaw2hifObserver observer) { raw2hif_observer_ = std::move(observer); }

 private:
  // After a raw2hif run: the level search could not find less.
  bool SearchCannotGain() const;
  struct TInflateRun {
    uint64_t in = 0, out = 0;  // compressed and decompressed bytes kept
    bool ok = false;           // something is kept
    bool ended = false;        // the stream's final block is among them
    bool resumable = false;    // cut where the next slot goes on
  };
  TInflateRun InflateRun(const uint8_t* next, uint32_t left, uint64_t pending, bool ended, uint64_t limit,
                         uint64_t resume_at, bool resume_early, TSyncMemoryStream& Output, TMemoryStream& Temp);
  void AddPieces(uint8_t ID, uint8_t codec, const uint8_t* base, uint32_t p, uint32_t avail, const TInflateRun& run,
                 int64_t plain, uint32_t hist, uint32_t piece, TInfoStore& Info1);
  // The piece size for the stream of run, `stream` its compressed bytes
  // (nullptr: it goes on from a cut). For a greedy parser's stream it may
  // leave in aligned_ only the boundaries KeepRestartsOnly keeps.
  uint32_t PieceSize(const TInflateRun& run, const uint8_t* stream);
  // Keeps of aligned_ only the boundaries where a writer that compresses
  // blocks of a whole number of windows apart (pigz) started afresh from a
  // preset window, which inserts every position: a sync flush (an empty
  // stored block) ends there, after a multiple of 32 KiB of data. Returns
  // whether there is any; when there is none, aligned_ stays as it was.
  bool KeepRestartsOnly(const uint8_t* stream);
  bool ZlibWritesPrefix(const uint8_t* original, uint32_t n, const uint8_t* plain, uint64_t plain_size,
                        TMemoryStream& Temp);
  void NoteContinuation(uint8_t ID, int64_t MemPos, uint32_t start, uint32_t end, TSyncMemoryStream& Output,
                        int64_t plain_begin, int64_t plain_end);
  // Pieces after a cut can be described (only the reflate codec can).
  bool Resumable() const;
  z_stream* Deflater(int option);
  void ProcessZlib(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                   TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo);
  void ProcessReflate(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                      TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo);
  // raw2hif over `size` bytes; returns the restore information length, 0
  // when the run failed. With `keep` the information is collected from the
  // start of Temp, and the run must consume all `size` bytes and report
  // `unpacked` decompressed bytes; without, Temp is only scratch.
  // With a window, the stream goes on from it, and the information
  // describes window + decompressed bytes as the data.
  uint32_t RunRaw2hif(int level, const uint8_t* data, uint32_t size, uint32_t unpacked,
                      TMemoryStream& Temp, bool keep, const uint8_t* window = nullptr, uint32_t window_size = 0);
  // hif2raw of (data, info): true when it rebuilds exactly `original`.
  bool VerifyHif2raw(int level, const uint8_t* data, uint32_t data_size, const uint8_t* info,
                     uint32_t info_size, const uint8_t* original, uint32_t original_size);
  void RestoreZlib(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                   TDecodeSI& StreamInfo);
  void RestoreReflate(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                      TDecodeSI& StreamInfo);

  // FZStream1[(level-1) * 9 + memlevel-1] for the 81 settings, then one per
  // wide option value; set up on first use and then only reset.
  std::array<z_stream, 81 + 126> FZStream1{};
  std::array<bool, 81 + 126> FZReady{};
  z_stream FZStream2{};
  bool FZStream2Ready = false;
  void* FHR1 = nullptr;
  void* FHR2 = nullptr;
  uint32_t unpack_limit_;
  bool precheck_ = true;
  int trial_result_ = Z_OK;  // zlib's result of the last TrialInflate
  TRaw2hifObserver raw2hif_observer_;
  // The restore information of the level search's best whole-stream trial
  // and its level (0: none).
  std::vector<uint8_t> search_info_;
  int search_info_level_ = 0;
  // Scratch buffers handed to the reflate library (their addresses must not
  // move while the library holds them).
  std::vector<uint8_t> scratch1_;
  std::vector<uint8_t> scratch2_;
  // The stream this view's scans cut for the next slot, and the offset of
  // its record in the view.
  TContinuation continuation_;
  uint64_t continuation_start_ = 0;
  // The byte-aligned block boundaries (compressed, decompressed bytes) of
  // the last InflateRun, and the piece size (0: by the stream's length).
  std::vector<std::pair<uint64_t, uint64_t>> aligned_;
  uint32_t piece_size_ = 0;
};

}  // namespace zarnu
