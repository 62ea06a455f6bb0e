// TZSTDPrecompressor: Zstandard frames announced as candidates (ID 4).
//
// Option values (the option byte of a stream): the low five bits are the
// compression level L (1..22), the high three bits say how the frame was
// written.
//
//   option          how the stream is rebuilt
//   L               ZSTD_compress at level L (content size, no checksum)
//   0x20 | L        one-shot, with a content checksum
//   0x40 | L        streaming without a known size (no content size)
//   0x60 | L        streaming without a known size, with a content checksum
//   0x80 | ...      as the three above and L alone, but compressed the way
//                   the command-line tool does it: streaming through one
//                   worker thread (ZSTD_c_nbWorkers 1), the size pledged
//                   unless 0x40 is set. Default `zstd -L file` frames are
//                   0xA0 | L, piped `... | zstd -L` frames 0xE0 | L,
//                   `--no-check` ones 0x80 | L and 0xC0 | L.
//
// Levels 1..19 without flags are exactly the one-shot levels; 20..22 are
// the ultra levels. The checksum and content-size bits of an option, and
// the window its level uses for the stream's size, must agree with the
// frame header of the original stream, so a search tries only the options
// that can match it (a piped level-3 frame, say, leaves levels 3..7). A search tries L before 0x80 | L,
// since both make the same bytes when the input fits one worker job, and
// level 19 before the ultra levels of the same flags, since those make
// level 19's bytes for small input; so a one-shot stream is always recorded
// with its one-shot level, and the cheapest level is recorded that works.
//
// For streams of more than two blocks an option is first tried on the
// first block only: its frame header and first block depend on nothing
// after that block (the single-threaded and one-worker modes make the same
// first block), so a mismatch there rules the option out at a fraction of
// a full compression.
#pragma once

#include <array>
#include <vector>

#include "precompressors/candidate_precompressor.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace zarnu {

class TZSTDPrecompressor : public TCandidatePrecompressor {
 public:
  explicit TZSTDPrecompressor(const std::string& Methods);
  ~TZSTDPrecompressor() override;
  static std::vector<std::string> CodecNames();
  std::vector<std::string> Codecs() const override { return CodecNames(); }

  static constexpr uint8_t kLevelMask = 0x1F;
  static constexpr uint8_t kChecksum = 0x20;
  static constexpr uint8_t kUnknownSize = 0x40;
  static constexpr uint8_t kOneWorker = 0x80;
  static constexpr uint8_t kMaxLevel = 22;
  static constexpr uint8_t kMaxBasicLevel = 19;

 protected:
  int64_t Decompress(uint8_t codec, const uint8_t* src, size_t n, uint8_t* dst,
                     size_t cap) override;
  int64_t Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n, uint8_t* dst,
                   size_t cap) override;
  size_t Bound(uint8_t codec, uint8_t option, size_t n) const override;
  bool OptionFits(uint8_t codec, uint8_t option, const uint8_t* original, size_t original_size,
                  size_t unpacked_size) const override;
  bool QuickReject(uint8_t codec, uint8_t option, const uint8_t* unpacked, size_t n,
                   const uint8_t* original, size_t original_size) override;
  int BaseOption(uint8_t codec, uint8_t option) const override;
  void NewStream() override { FPrefix.fill(kPrefixUnknown); }
  std::string LibraryName(uint8_t) const override { return "the Zstandard library"; }

 private:
  // Library contexts, reused for every call of this instance (one worker).
  ZSTD_CCtx* FCCtx = nullptr;
  ZSTD_DCtx* FDCtx = nullptr;
  // Per option without the one-worker bit: whether the frame header and
  // first block made by that setting match the stream being verified.
  static constexpr int8_t kPrefixUnknown = -1;
  std::array<int8_t, 128> FPrefix{};
  std::vector<uint8_t> FPrefixOut;
};

}  // namespace zarnu
