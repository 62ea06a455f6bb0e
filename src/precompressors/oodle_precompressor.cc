#include "precompressors/oodle_precompressor.h"

#include "precompressors/precompressor_errors.h"

namespace zarnu {

std::vector<std::string> TOodlePrecompressor::CodecNames() { return {"lzna", "kraken", "mermaid", "selkie", "leviathan"}; }

TOodlePrecompressor::TOodlePrecompressor(const std::string& Methods) : TPrecompressor(0) {
  const bool loaded = false;
  InitCodecs(Methods, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {loaded, loaded, loaded, loaded, loaded});
}

// Searching, verifying and restoring of this family are not written yet:
// nothing is found, and a container that names one of its codecs cannot be
// restored by this build.
void TOodlePrecompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TOodlePrecompressor::Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TOodlePrecompressor::Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
                 TEncodeSI&) {}
void TOodlePrecompressor::Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI& StreamInfo) {
  throw ERestoreError(UnsupportedCodecMessage(CodecNames(), StreamInfo.Codec));
}

}  // namespace zarnu
