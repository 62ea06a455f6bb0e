#include "precompressors/zstd_precompressor.h"

#include <cstring>

// ZSTD_getCParams tells the window a level uses; it is exported by the
// shared library and answers for the very tables the compressor uses.
#define ZSTD_STATIC_LINKING_ONLY
#include "codecs/zstd_dll.h"

namespace zarnu {

namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
// Room beyond ZSTD_compressBound for the streaming paths' frame header and
// checksum, so a full destination always means a failed option.
constexpr size_t kStreamMargin = 64;

std::vector<uint8_t> ZSTDOptions() {
  std::vector<uint8_t> v;
  for (unsigned flags = 0; flags <= 0xE0; flags += 0x20)
    for (unsigned level = 1; level <= TZSTDPrecompressor::kMaxLevel; ++level)
      v.push_back(static_cast<uint8_t>(flags | level));
  return v;
}

bool Ok(size_t r) { return !ZSTD_isError(r); }

}  // namespace

std::vector<std::string> TZSTDPrecompressor::CodecNames() { return {"zstd"}; }

TZSTDPrecompressor::TZSTDPrecompressor(const std::string& Methods)
    : FCCtx(ZSTD_createCCtx()), FDCtx(ZSTD_createDCtx()) {
  const bool ready = ZSTDLoaded() && FCCtx != nullptr && FDCtx != nullptr;
  InitCodecs(Methods, {ZSTDOptions()}, {ready});
}

TZSTDPrecompressor::~TZSTDPrecompressor() {
  ZSTD_freeCCtx(FCCtx);
  ZSTD_freeDCtx(FDCtx);
}

int64_t TZSTDPrecompressor::Decompress(uint8_t, const uint8_t* src, size_t n, uint8_t* dst,
                                       size_t cap) {
  const size_t r = ZSTD_decompressDCtx(FDCtx, dst, cap, src, n);
  return Ok(r) ? static_cast<int64_t>(r) : -1;
}

bool TZSTDPrecompressor::QuickReject(uint8_t, uint8_t option, const uint8_t* unpacked, size_t n,
                                     const uint8_t* original, size_t original_size) {
  constexpr size_t kBlock = ZSTD_BLOCKSIZE_MAX;
  // The first block must not be the last one (that is marked in its
  // header), and the saving must be worth a second context set-up.
  if (n <= 2 * kBlock) return false;
  const uint8_t single = option & ~kOneWorker;
  int8_t& known = FPrefix[single];
  if (known == kPrefixUnknown) {
    known = 0;
    ZSTD_CCtx_reset(FCCtx, ZSTD_reset_session_and_parameters);
    const bool set = Ok(ZSTD_CCtx_setParameter(FCCtx, ZSTD_c_compressionLevel, single & kLevelMask)) &&
                     Ok(ZSTD_CCtx_setParameter(FCCtx, ZSTD_c_checksumFlag, (single & kChecksum) ? 1 : 0)) &&
                     ((single & kUnknownSize) != 0 || Ok(ZSTD_CCtx_setPledgedSrcSize(FCCtx, n)));
    if (!set) return false;
    FPrefixOut.resize(ZSTD_compressBound(kBlock) + kStreamMargin);
    ZSTD_outBuffer out{FPrefixOut.data(), FPrefixOut.size(), 0};
    ZSTD_inBuffer in{unpacked, kBlock, 0};
    // Flushing after exactly one block's input emits the frame header and
    // that block as a full compression would.
    for (;;) {
      const size_t left = ZSTD_compressStream2(FCCtx, &out, &in, ZSTD_e_flush);
      if (!Ok(left)) return false;
      if (left == 0 && in.pos == in.size) break;
      if (out.pos == out.size) return false;
    }
    known = out.pos > original_size || std::memcmp(FPrefixOut.data(), original, out.pos) != 0 ? 1 : 0;
  }
  return known == 1;
}

int TZSTDPrecompressor::BaseOption(uint8_t, uint8_t option) const {
  const int level = option & kLevelMask;
  const int flags = option & ~kLevelMask;
  // The ultra levels make level 19's bytes for small input (and restore
  // much faster at 19).
  if (level > kMaxBasicLevel) return flags | kMaxBasicLevel;
  // One worker thread makes the one-shot bytes unless the input spans
  // several of its jobs.
  if (flags == kOneWorker) return level;
  return -1;
}

size_t TZSTDPrecompressor::Bound(uint8_t, uint8_t, size_t n) const {
  const size_t b = ZSTD_compressBound(n);
  return b == 0 || ZSTD_isError(b) ? 0 : b + kStreamMargin;
}

bool TZSTDPrecompressor::OptionFits(uint8_t, uint8_t option, const uint8_t* original,
                                    size_t original_size, size_t unpacked_size) const {
  // Frame header: 4-byte magic, then the descriptor byte: bits 7-6 content
  // size field, bit 5 single segment, bit 2 checksum, bits 1-0 dictionary.
  if (original_size < 5) return false;
  const uint32_t magic = uint32_t{original[0]} | uint32_t{original[1]} << 8 |
                         uint32_t{original[2]} << 16 | uint32_t{original[3]} << 24;
  if (magic != kFrameMagic) return false;
  const uint8_t fhd = original[4];
  if ((fhd & 0x03) != 0) return false;  // we never write a dictionary ID
  const bool has_size = (fhd >> 6) != 0 || (fhd & 0x20) != 0;
  const bool has_checksum = (fhd & 0x04) != 0;
  if (has_checksum != ((option & kChecksum) != 0) || has_size != ((option & kUnknownSize) == 0))
    return false;
  // The window: a level's window for this size (or for an unknown size)
  // decides whether the header says "single segment" (the window covers
  // the content) or carries a window descriptor of that size.
  const unsigned window_log =
      ZSTD_getCParams(option & kLevelMask, has_size ? unpacked_size : ZSTD_CONTENTSIZE_UNKNOWN, 0).windowLog;
  const bool single_segment = (fhd & 0x20) != 0;
  const bool covers = has_size && window_log < 64 && (uint64_t{1} << window_log) >= unpacked_size;
  if (single_segment) return covers;
  if (covers || original_size < 6) return false;
  const uint8_t wd = original[5];
  return (wd & 0x07) == 0 && 10u + (wd >> 3) == window_log;
}

int64_t TZSTDPrecompressor::Compress(uint8_t, uint8_t option, const uint8_t* src, size_t n,
                                     uint8_t* dst, size_t cap) {
  const int level = option & kLevelMask;
  if (level < 1 || level > kMaxLevel) return -1;
  if ((option & ~kLevelMask) == 0) {
    const size_t r = ZSTD_compressCCtx(FCCtx, dst, cap, src, n, level);
    return Ok(r) ? static_cast<int64_t>(r) : -1;
  }
  ZSTD_CCtx_reset(FCCtx, ZSTD_reset_session_and_parameters);
  if (!Ok(ZSTD_CCtx_setParameter(FCCtx, ZSTD_c_compressionLevel, level)) ||
      !Ok(ZSTD_CCtx_setParameter(FCCtx, ZSTD_c_checksumFlag, (option & kChecksum) ? 1 : 0)) ||
      !Ok(ZSTD_CCtx_setParameter(FCCtx, ZSTD_c_nbWorkers, (option & kOneWorker) ? 1 : 0)))
    return -1;
  ZSTD_outBuffer out{dst, cap, 0};
  ZSTD_inBuffer in{src, n, 0};
  if ((option & kUnknownSize) == 0) {
    if (!Ok(ZSTD_CCtx_setPledgedSrcSize(FCCtx, n))) return -1;
  } else {
    // Without a pledged size the input must go in as "continue": ending the
    // frame in the same call would make the library take the input size as
    // the content size.
    while (in.pos < in.size) {
      const size_t before_in = in.pos, before_out = out.pos;
      if (!Ok(ZSTD_compressStream2(FCCtx, &out, &in, ZSTD_e_continue))) return -1;
      if (in.pos == before_in && out.pos == before_out && out.pos == out.size) return -1;
    }
  }
  for (;;) {
    const size_t left = ZSTD_compressStream2(FCCtx, &out, &in, ZSTD_e_end);
    if (!Ok(left)) return -1;
    if (left == 0) break;
    if (out.pos == out.size) return -1;
  }
  return static_cast<int64_t>(out.pos);
}

}  // namespace zarnu
