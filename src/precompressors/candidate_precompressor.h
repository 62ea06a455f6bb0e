// TCandidatePrecompressor: the shared shape of the precompressors whose
// streams carry no signature (LZ4, LZO, Zstandard, Oodle).
//
// Such a precompressor has no search of its own (Scan1 does nothing). It
// takes the TCandidateSI records that another precompressor announced for
// its ID in Info2 (Scan2), decompresses each into the slot output, proves
// which option of the codec recompresses the stream to exactly the original
// bytes (Process), and rebuilds the original bytes at decode time (Restore),
// either to a stream or in place over the stored data.
//
// A codec family plugs in by deriving from this class, filling the codec
// arrays with InitCodecs in its constructor, and supplying:
//   Decompress(codec, src, n, dst, cap) -> bytes produced, or -1
//   Compress(codec, option, src, n, dst, cap) -> bytes produced, or -1
//   Bound(codec, option, n) -> the destination size Compress needs for n
//       input bytes: the library's documented worst case (plus any scratch
//       space the option's compressor uses at the end of the destination)
// and optionally OptionFits (a cheap filter that rules out options before
// compressing, e.g. from header flags of the original stream), QuickReject
// (a cheaper trial, e.g. on a prefix, that proves an option cannot match;
// it must never reject an option that reproduces the stream), BaseOption
// (see below), ScanCodec (which candidate codecs Scan2 decompresses at all),
// NewStream (called before the compressions of each stream, e.g. to drop a
// cache) and LibraryName (for the error raised when a stream must be
// restored without its library).
//
// Base options: a family may define extra option values beyond the basic
// ones of a codec (other library calls that reproduce more streams). Where
// an extra value can produce the same bytes as a basic one, BaseOption names
// that basic value, and the search tries it first (following the chain to
// its end), so a stream that the basic options cover is always recorded
// with its basic value.
//
// Safety rules applied to every family:
//   - candidates are checked before use: window, buffer bounds, expansion,
//     and a cap on the decompressed size (kMaxCandidateSize, and never more
//     than the slot output can still take), so a crafted candidate cannot
//     make the scan allocate without limit;
//   - a candidate that claims Status 3 is verified like one with Status 1;
//   - verification is exact: the recompressed bytes must equal the original
//     bytes in content and length;
//   - Restore raises ERestoreError for an unknown codec, an option the
//     family does not define, a missing library, a record outside the block
//     data, a compressor failure, and an in-place result larger than the
//     stored bytes it would replace.
//
// Threads: Scan2 runs on the slot's own worker; Process and Restore may run
// on any worker, each with its own instance, so per-instance library
// contexts need no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/precompressor.h"

namespace zarnu {

class TCandidatePrecompressor : public TPrecompressor {
 public:
  // Largest decompressed size a candidate may claim.
  static constexpr uint32_t kMaxCandidateSize = uint32_t{256} << 20;

  void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
               TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) override;
  void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
               TDecodeSI& StreamInfo) override;

  // True when `option` is one of the settings `codec` defines (and so one
  // Restore can rebuild).
  bool ValidOption(uint8_t codec, uint8_t option) const;

 protected:
  TCandidatePrecompressor() : TPrecompressor(0) {}

  virtual int64_t Decompress(uint8_t codec, const uint8_t* src, size_t n, uint8_t* dst,
                             size_t cap) = 0;
  virtual int64_t Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n,
                           uint8_t* dst, size_t cap) = 0;
  virtual size_t Bound(uint8_t codec, uint8_t option, size_t n) const = 0;

  // False when `option` cannot reproduce `original` (original_size bytes,
  // decompressing to unpacked_size bytes), judged without compressing.
  virtual bool OptionFits(uint8_t codec, uint8_t option, const uint8_t* original,
                          size_t original_size, size_t unpacked_size) const;
  // True when `option` certainly does not reproduce `original` from the
  // n bytes at `unpacked`, found with less work than a full compression.
  virtual bool QuickReject(uint8_t codec, uint8_t option, const uint8_t* unpacked, size_t n,
                           const uint8_t* original, size_t original_size);
  // How many first bytes of a stream to compress with each option before
  // the full trials, for a codec whose compression of such a prefix makes
  // the first bytes of its full compression, mostly: then Process tries
  // first the options whose output for the prefix agrees longest with the
  // original. 0: no ranking.
  virtual size_t RankPrefix(uint8_t) const { return 0; }
  // A more basic option that may produce the same bytes as `option`, or -1.
  // Followed repeatedly, it must end (at most 7 steps).
  virtual int BaseOption(uint8_t codec, uint8_t option) const;
  // Called before the first compression of each stream in Process and
  // Restore.
  virtual void NewStream() {}
  // Whether Scan2 decompresses candidates of this codec index.
  virtual bool ScanCodec(uint8_t codec) const;
  // The library a codec needs, for error messages ("the LZ4 library").
  virtual std::string LibraryName(uint8_t codec) const = 0;

 private:
  // `values` reordered (stably) by how many leading bytes of `original`
  // each option's compression of a prefix of `unpacked` reproduces.
  void RankByPrefix(uint8_t codec, std::vector<uint8_t>& values, const uint8_t* unpacked,
                    size_t unpacked_size, const uint8_t* original, size_t original_size,
                    TMemoryStream& Temp);
  // Compresses into Temp (grown to the bound); returns the produced count
  // or -1.
  int64_t CompressToTemp(uint8_t codec, uint8_t option, const uint8_t* src, size_t n,
                         TMemoryStream& Temp);
  // Compresses with `option` and compares with the original exactly.
  bool Reproduces(uint8_t codec, uint8_t option, const uint8_t* unpacked, size_t unpacked_size,
                  const uint8_t* original, size_t original_size, TMemoryStream& Temp);
};

}  // namespace zarnu
