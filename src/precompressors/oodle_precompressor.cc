#include "precompressors/oodle_precompressor.h"

#include <iterator>

#include "codecs/oodle_dll.h"
#include "support/text.h"

namespace zarnu {

namespace {

// OodleLZ_Compress as it is called: the library's eight arguments, then two
// optional trailing scratch arguments passed as null/0, so that a library
// whose function declares them never reads undefined values (for one that
// takes eight they are harmless: the caller removes the arguments).
using TCompressCall = intptr_t (*)(int32_t compressor, const void* source, intptr_t source_size,
                                   void* destination, int32_t level, const void* options,
                                   const void* dictionary_base, const void* long_range_matcher,
                                   void* scratch, intptr_t scratch_size);

}  // namespace

std::vector<std::string> TOodlePrecompressor::CodecNames() {
  return {"lzna", "kraken", "mermaid", "selkie", "leviathan"};
}

int TOodlePrecompressor::CompressorNumber(uint8_t codec) {
  static constexpr int kNumbers[] = {7, 8, 9, 11, 13};
  return codec < std::size(kNumbers) ? kNumbers[codec] : -1;
}

TOodlePrecompressor::TOodlePrecompressor(const std::string& Methods) {
  const std::vector<uint8_t> levels{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const bool loaded = OodleLoaded();
  InitCodecs(Methods, {levels, levels, levels, levels, levels},
             {loaded, loaded, loaded, loaded, loaded});
}

// The compressor number plays no part in decompression: every candidate
// codec decompresses alike.
int64_t TOodlePrecompressor::Decompress(uint8_t, const uint8_t* src, size_t n, uint8_t* dst,
                                        size_t cap) {
  const TOodleLZ_Decompress decompress = OodleLZ_DecompressEntry();
  if (decompress == nullptr) return -1;
  const intptr_t r = decompress(src, static_cast<intptr_t>(n), dst, static_cast<intptr_t>(cap), 0,
                                0, 0, nullptr, 0, nullptr, nullptr, nullptr, 0, 3);
  // A negative count, or more than the destination holds, is a failure.
  return r >= 0 && static_cast<size_t>(r) <= cap ? r : -1;
}

int64_t TOodlePrecompressor::Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n,
                                      uint8_t* dst, size_t cap) {
  const int compressor = CompressorNumber(codec);
  const auto compress = reinterpret_cast<TCompressCall>(
      reinterpret_cast<void (*)()>(OodleLZ_CompressEntry()));
  if (compressor < 0 || compress == nullptr) return -1;
  const intptr_t r = compress(compressor, src, static_cast<intptr_t>(n), dst, option, nullptr,
                              nullptr, nullptr, nullptr, 0);
  // The call cannot be told the capacity; a size beyond it is never used.
  return r > 0 && static_cast<size_t>(r) <= cap ? r : -1;
}

size_t TOodlePrecompressor::Bound(uint8_t, uint8_t, size_t n) const {
  return n + n / 8 + (size_t{64} << 10);
}

std::string TOodlePrecompressor::LibraryName(uint8_t) const {
  return "the Oodle library (liboo2core*.so in " + ProgramDirectory() + ")";
}

}  // namespace zarnu
