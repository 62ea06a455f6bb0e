#include "precompressors/lz4_precompressor.h"

#include <cstring>

#include "codecs/lz4_dll.h"

namespace zarnu {

namespace {

constexpr uint8_t kLZ4 = 0;
constexpr uint8_t kLZ4HC = 1;
// Frame header (magic, flags, block descriptor, header checksum) and the
// block size field before the block; the end mark after it.
constexpr size_t kFrameHead = 11;
constexpr size_t kFrameTail = 4;

// The frame preferences that make a single stripped block: 4 MiB
// independent blocks, no checksums, auto-flush, level `level`.
LZ4F_preferences_t FramePreferences(int level) {
  LZ4F_preferences_t p;
  std::memset(&p, 0, sizeof(p));
  p.frameInfo.blockSizeID = LZ4F_max4MB;
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  p.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  p.compressionLevel = level;
  p.autoFlush = 1;
  return p;
}

std::vector<uint8_t> LZ4Options() {
  std::vector<uint8_t> v;
  for (uint8_t i = 1; i <= 12; ++i) v.push_back(i);
  v.push_back(TLZ4Precompressor::kLegacyFastOption);
  return v;
}

std::vector<uint8_t> LZ4HCOptions() {
  std::vector<uint8_t> v;
  for (uint8_t i = 1; i <= 16; ++i) v.push_back(i);
  return v;
}

}  // namespace

std::vector<std::string> TLZ4Precompressor::CodecNames() { return {"lz4", "lz4hc"}; }

TLZ4Precompressor::TLZ4Precompressor(const std::string& Methods) {
  const bool loaded = LZ4Loaded();
  InitCodecs(Methods, {LZ4Options(), LZ4HCOptions()}, {loaded, loaded});
}

int64_t TLZ4Precompressor::Decompress(uint8_t, const uint8_t* src, size_t n, uint8_t* dst,
                                      size_t cap) {
  if (n > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || cap > static_cast<size_t>(INT32_MAX))
    return -1;
  const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                    static_cast<int>(n), static_cast<int>(cap));
  return r < 0 ? -1 : r;
}

size_t TLZ4Precompressor::Bound(uint8_t codec, uint8_t option, size_t n) const {
  if (n > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return 0;
  if (codec == kLZ4 && option != kLegacyFastOption) {
    const LZ4F_preferences_t p = FramePreferences(option);
    return LZ4F_compressFrameBound(n, &p);
  }
  return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
}

int TLZ4Precompressor::BaseOption(uint8_t codec, uint8_t option) const {
  // The frame compressor's level 1 block is LZ4_compress_default's output.
  return codec == kLZ4 && option == kLegacyFastOption ? 1 : -1;
}

bool TLZ4Precompressor::OptionFits(uint8_t codec, uint8_t option, const uint8_t*, size_t,
                                   size_t unpacked_size) const {
  // Larger input makes a frame of several blocks, which strips to nothing
  // that a single raw block could equal.
  if (codec == kLZ4 && option != kLegacyFastOption) return unpacked_size <= kMaxFrameBlock;
  return true;
}

int64_t TLZ4Precompressor::Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n,
                                    uint8_t* dst, size_t cap) {
  if (n > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || cap > static_cast<size_t>(INT32_MAX))
    return -1;
  const char* s = reinterpret_cast<const char*>(src);
  char* d = reinterpret_cast<char*>(dst);
  const int in = static_cast<int>(n);
  const int out = static_cast<int>(cap);
  if (codec == kLZ4HC) {
    const int r = LZ4_compress_HC(s, d, in, out, option);
    return r <= 0 ? -1 : r;
  }
  if (codec != kLZ4) return -1;
  if (option == kLegacyFastOption) {
    const int r = LZ4_compress_default(s, d, in, out);
    return r <= 0 ? -1 : r;
  }
  // Larger input would make a frame of several blocks: no raw block.
  if (option < 1 || option > 12 || n > kMaxFrameBlock) return -1;
  const LZ4F_preferences_t p = FramePreferences(option);
  const size_t r = LZ4F_compressFrame(dst, cap, src, n, &p);
  if (LZ4F_isError(r) || r < kFrameHead + kFrameTail) return -1;
  const size_t block = r - kFrameHead - kFrameTail;
  std::memmove(dst, dst + kFrameHead, block);
  return static_cast<int64_t>(block);
}

}  // namespace zarnu
