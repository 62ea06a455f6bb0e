// TLZ4Precompressor: raw LZ4 block data announced as candidates (ID 2).
//
// Option values (the option byte of a stream):
//
//   codec   option     how the stream is rebuilt
//   "lz4"   1..9       LZ4F_compressFrame at level v (4 MiB independent
//                      blocks, no checksums, auto-flush), frame stripped:
//                      the single block without its 11-byte head and 4-byte
//                      end mark; streams of at most 4 MiB
//   "lz4"   10..12     the same at the frame compressor's high levels
//                      (command-line frames made with -10..-12)
//   "lz4"   129        LZ4_compress_default of the whole stream, any size
//                      (the command line's legacy-format blocks at levels
//                      below 3, which hold 8 MiB)
//   "lz4hc" 1..16      LZ4_compress_HC at level v
//
// A search tries option 1 before 129 (they make the same bytes up to
// 4 MiB), so such a stream is recorded with the frame compressor's level.
//
// Every compressor gets a destination of its documented worst-case size
// (LZ4F_compressFrameBound, LZ4_compressBound), so an option either
// reproduces the stream or produces different bytes; it never fails for
// lack of room.
#pragma once

#include "precompressors/candidate_precompressor.h"

namespace zarnu {

class TLZ4Precompressor : public TCandidatePrecompressor {
 public:
  explicit TLZ4Precompressor(const std::string& Methods);
  static std::vector<std::string> CodecNames();
  std::vector<std::string> Codecs() const override { return CodecNames(); }

  static constexpr uint8_t kLegacyFastOption = 129;
  // Largest input the frame compressor turns into a single block.
  static constexpr size_t kMaxFrameBlock = size_t{4} << 20;

 protected:
  int64_t Decompress(uint8_t codec, const uint8_t* src, size_t n, uint8_t* dst,
                     size_t cap) override;
  int64_t Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n, uint8_t* dst,
                   size_t cap) override;
  size_t Bound(uint8_t codec, uint8_t option, size_t n) const override;
  bool OptionFits(uint8_t codec, uint8_t option, const uint8_t* original, size_t original_size,
                  size_t unpacked_size) const override;
  int BaseOption(uint8_t codec, uint8_t option) const override;
  // Above 64 KiB + 11 bytes: below that the fast compressor hashes into
  // 16-bit tables, which parse differently from a larger block's from the
  // first match on.
  size_t RankPrefix(uint8_t) const override { return size_t{128} << 10; }
  std::string LibraryName(uint8_t) const override { return "the LZ4 library"; }
};

}  // namespace zarnu
