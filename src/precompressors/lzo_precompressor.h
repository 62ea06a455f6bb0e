// TLZOPrecompressor: LZO1C, LZO1X and LZO2A data announced as candidates
// (ID 3); the candidate's codec names the format.
//
// Option values (the option byte of a stream):
//
//   codec    option   how the stream is rebuilt
//   "lzo1c"  1        lzo1c_999_compress
//   "lzo1x"  1..9     lzo1x_999_compress_level at level v
//   "lzo1x"  11..19   lzo1x_999_compress_level at level v - 10, then
//                     lzo1x_optimize (the command line's -7..-9 blocks)
//   "lzo1x"  21       lzo1x_1_compress (the command line's -2..-6)
//   "lzo1x"  22       lzo1x_1_11_compress
//   "lzo1x"  23       lzo1x_1_12_compress
//   "lzo1x"  24       lzo1x_1_15_compress (the command line's -1)
//   "lzo2a"  1        lzo2a_999_compress
//
// A search tries level v before v + 10 (the optimize step often changes
// nothing), so a plain 999 stream is recorded with its plain level; the
// plain result is reused for the optimized trial.
//
// The compressors take no destination capacity, so the destination always
// holds the library's documented worst case (n + n/16 + 64 + 3, LZO2A
// n + n/8 + 128 + 3); the optimize step's scratch copy of the input lies
// after that.
#pragma once

#include <memory>
#include <vector>

#include "precompressors/candidate_precompressor.h"

namespace zarnu {

class TLZOPrecompressor : public TCandidatePrecompressor {
 public:
  explicit TLZOPrecompressor(const std::string& Methods);
  static std::vector<std::string> CodecNames();
  std::vector<std::string> Codecs() const override { return CodecNames(); }

  static constexpr uint8_t kOptimized = 10;  // added to a 999 level
  static constexpr uint8_t kLZO1X_1 = 21;
  static constexpr uint8_t kLZO1X_1_11 = 22;
  static constexpr uint8_t kLZO1X_1_12 = 23;
  static constexpr uint8_t kLZO1X_1_15 = 24;

 protected:
  int64_t Decompress(uint8_t codec, const uint8_t* src, size_t n, uint8_t* dst,
                     size_t cap) override;
  int64_t Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n, uint8_t* dst,
                   size_t cap) override;
  size_t Bound(uint8_t codec, uint8_t option, size_t n) const override;
  bool ScanCodec(uint8_t codec) const override { return codec < 3; }
  int BaseOption(uint8_t codec, uint8_t option) const override;
  size_t RankPrefix(uint8_t) const override { return size_t{64} << 10; }
  void NewStream() override { FLast.valid = false; }
  std::string LibraryName(uint8_t) const override { return "the LZO library"; }

 private:
  // Work memory of the compressors, allocated once per instance.
  std::unique_ptr<uint8_t[]> FWrkMem;
  // The last plain 999 result of the current stream: an optimized option
  // tried after its plain level (its base option) starts from it instead of
  // compressing again.
  struct {
    bool valid = false;
    const uint8_t* src = nullptr;
    size_t n = 0;
    uint8_t level = 0;
    std::vector<uint8_t> out;
  } FLast;
};

}  // namespace zarnu
