// TOodlePrecompressor (ID 5): streams of the Oodle library's lzna, kraken,
// mermaid, selkie and leviathan compressors.
//
// Oodle data carries no signature this precompressor could search for: it
// only takes the candidates (TCandidateSI) that another precompressor, in
// practice the plug-in, announced for it in Info2. Each candidate is
// decompressed, the compression level that rebuilds the stream byte for byte
// is searched (levels 1..9, most often successful first), and decoding
// rebuilds the stream by compressing again at that level.
//
// All codec work is done by the Oodle library that the user places in the
// program directory (codecs/oodle_dll.h). Without it the five codecs are
// unavailable: candidates are ignored, and a container holding such a
// stream cannot be decoded (Restore raises ERestoreError naming the missing
// library).
//
// Codec -> compressor number passed to OodleLZ_Compress:
//   0 lzna 7, 1 kraken 8, 2 mermaid 9, 3 selkie 11, 4 leviathan 13.
// Option: the compression level.
//
// Thread safety: one instance per worker; the library is called from
// several workers at once, each on its own buffers.
//
// The candidate loop, the level search and Restore are the shared ones of
// TCandidatePrecompressor; this class supplies the two library calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "precompressors/candidate_precompressor.h"

namespace zarnu {

class TOodlePrecompressor : public TCandidatePrecompressor {
 public:
  explicit TOodlePrecompressor(const std::string& Methods);
  static std::vector<std::string> CodecNames();
  std::vector<std::string> Codecs() const override { return CodecNames(); }

  // The compressor number of a codec index, or -1 for an unknown codec.
  static int CompressorNumber(uint8_t codec);

 protected:
  int64_t Decompress(uint8_t codec, const uint8_t* src, size_t n, uint8_t* dst,
                     size_t cap) override;
  int64_t Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n, uint8_t* dst,
                   size_t cap) override;
  // The library takes no destination capacity and states no worst case
  // through these calls: n + n/8 + 64 KiB, a generous margin.
  size_t Bound(uint8_t codec, uint8_t option, size_t n) const override;
  std::string LibraryName(uint8_t codec) const override;
};

}  // namespace zarnu
