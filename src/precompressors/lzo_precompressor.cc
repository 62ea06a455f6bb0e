/*
 * Rebuilds LZO streams by trial: Decompress unpacks a candidate, and Compress packs the result
 * again under one option byte, giving a size or -1. Bound states how large the destination must
 * be, and Compress refuses a smaller one. BaseOption links an optimized option to its plain level,
 * whose output Compress keeps in FLast for reuse. Compress calls on one instance share FLast and
 * the work memory, so they must not overlap.
 */
#include "precompressors/lzo_precompressor.h"

#include <algorithm>

#include "codecs/lzo_dll.h"

namespace zarnu {

namespace {

constexpr uint8_t kLZO1C = 0;
constexpr uint8_t kLZO1X = 1;
constexpr uint8_t kLZO2A = 2;

// One buffer serves every compressor called in Compress, so it takes the largest requirement; a
// newly added compressor needs its constant in this list.
constexpr size_t kWrkMemSize = std::max({size_t{LZO1C_999_MEM_COMPRESS}, size_t{LZO1X_999_MEM_COMPRESS},
                                         size_t{LZO2A_999_MEM_COMPRESS}, size_t{LZO1X_1_MEM_COMPRESS},
                                         size_t{LZO1X_1_11_MEM_COMPRESS}, size_t{LZO1X_1_12_MEM_COMPRESS},
                                         size_t{LZO1X_1_15_MEM_COMPRESS}});

// For n = 65536 this gives 69699 bytes for LZO1C and LZO1X, and 73859 for LZO2A.
size_t WorstCase(uint8_t codec, size_t n) {
  return codec == kLZO2A ? n + n / 8 + 128 + 3 : n + n / 16 + 64 + 3;
}

// True for 11..19 only: 10 itself would mean level 0.
bool Optimized(uint8_t option) {
  return option > TLZOPrecompressor::kOptimized && option <= TLZOPrecompressor::kOptimized + 9;
}

std::vector<uint8_t> LZO1XOptions() {
  std::vector<uint8_t> v;
  for (uint8_t i = 1; i <= 9; ++i) v.push_back(i);
  for (uint8_t i = 1; i <= 9; ++i) v.push_back(TLZOPrecompressor::kOptimized + i);
  // Relies on the four constants being consecutive, 21 to 24.
  for (uint8_t i = TLZOPrecompressor::kLZO1X_1; i <= TLZOPrecompressor::kLZO1X_1_15; ++i)
    v.push_back(i);
  return v;
}

}  // namespace

std::vector<std::string> TLZOPrecompressor::CodecNames() { return {"lzo1c", "lzo1x", "lzo2a"}; }

TLZOPrecompressor::TLZOPrecompressor(const std::string& Methods)
    : FWrkMem(new uint8_t[kWrkMemSize]) {
  const bool ready = LZOLoaded();
  // The option lists are positional: their order must match the codec indices above and
  // CodecNames.
  InitCodecs(Methods, {{1}, LZO1XOptions(), {1}}, {ready, ready, ready});
}

int64_t TLZOPrecompressor::Decompress(uint8_t codec, const uint8_t* src, size_t n, uint8_t* dst,
                                      size_t cap) {
  // In: the room in dst; out: the bytes produced.
  lzo_uint len = cap;
  int r;
  switch (codec) {
    case kLZO1C: r = lzo1c_decompress_safe(src, n, dst, &len, nullptr); break;
    case kLZO1X: r = lzo1x_decompress_safe(src, n, dst, &len, nullptr); break;
    case kLZO2A: r = lzo2a_decompress_safe(src, n, dst, &len, nullptr); break;
    default: return -1;
  }
  // Trailing input is tolerated here; the exact comparison in Process
  // rejects such a stream later.
  if (r != LZO_E_OK && r != LZO_E_INPUT_NOT_CONSUMED) return -1;
  return static_cast<int64_t>(len);
}

int TLZOPrecompressor::BaseOption(uint8_t codec, uint8_t option) const {
  // The optimize step often leaves plain 999 output as it is.
  return codec == kLZO1X && Optimized(option) ? option - kOptimized : -1;
}

size_t TLZOPrecompressor::Bound(uint8_t codec, uint8_t option, size_t n) const {
  return WorstCase(codec, n) + (codec == kLZO1X && Optimized(option) ? n : 0);
}

int64_t TLZOPrecompressor::Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n,
                                    uint8_t* dst, size_t cap) {
  if (cap < Bound(codec, option, n)) return -1;
  lzo_uint len = 0;
  uint8_t* wrk = FWrkMem.get();
  // Stays an error when no branch matches, so an unlisted option such as 10 or 20 for LZO1X ends
  // in -1.
  int r = LZO_E_ERROR;
  if (codec == kLZO1C && option == 1) {
    r = lzo1c_999_compress(src, n, dst, &len, wrk);
  } else if (codec == kLZO2A && option == 1) {
    r = lzo2a_999_compress(src, n, dst, &len, wrk);
  } else if (codec == kLZO1X) {
    if (option >= 1 && option <= 9) {
      r = lzo1x_999_compress_level(src, n, dst, &len, wrk, nullptr, 0, nullptr, option);
      if (r == LZO_E_OK) {
        FLast.valid = true;
        FLast.src = src;
        FLast.n = n;
        FLast.level = option;
        FLast.out.assign(dst, dst + len);
      }
    } else if (Optimized(option)) {
      const uint8_t level = option - kOptimized;
      // The input is recognised by address and length, not content, so NewStream has to clear
      // FLast before a buffer is reused for other data.
      if (FLast.valid && FLast.src == src && FLast.n == n && FLast.level == level) {
        len = FLast.out.size();
        std::copy(FLast.out.begin(), FLast.out.end(), dst);
        r = LZO_E_OK;
      } else {
        r = lzo1x_999_compress_level(src, n, dst, &len, wrk, nullptr, 0, nullptr, level);
      }
      if (r == LZO_E_OK) {
        // The optimizer rewrites the compressed data in place and
        // decompresses into a scratch area, here the end of dst.
        lzo_uint out_len = n;
        // The capacity check puts the scratch area at or past WorstCase, clear of the compressed
        // bytes: with n = 65536 and cap = 135235 it starts at 69699.
        r = lzo1x_optimize(dst, len, dst + (cap - n), &out_len, nullptr);
        if (r == LZO_E_OK && out_len != n) r = LZO_E_ERROR;
      }
    } else if (option == kLZO1X_1) {
      r = lzo1x_1_compress(src, n, dst, &len, wrk);
    } else if (option == kLZO1X_1_11) {
      r = lzo1x_1_11_compress(src, n, dst, &len, wrk);
    } else if (option == kLZO1X_1_12) {
      r = lzo1x_1_12_compress(src, n, dst, &len, wrk);
    } else if (option == kLZO1X_1_15) {
      r = lzo1x_1_15_compress(src, n, dst, &len, wrk);
    }
  }
  if (r != LZO_E_OK || len > WorstCase(codec, n)) return -1;
  return static_cast<int64_t>(len);
}

}  // namespace zarnu
