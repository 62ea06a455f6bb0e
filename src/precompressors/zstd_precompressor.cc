#include "precompressors/zstd_precompressor.h"

#include "precompressors/precompressor_errors.h"

namespace zarnu {

std::vector<std::string> TZSTDPrecompressor::CodecNames() { return {"zstd"}; }

TZSTDPrecompressor::TZSTDPrecompressor(const std::string& Methods) : TPrecompressor(0) {
  InitCodecs(Methods, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}}, {true});
}

// Searching, verifying and restoring of this family are not written yet:
// nothing is found, and a container that names one of its codecs cannot be
// restored by this build.
void TZSTDPrecompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TZSTDPrecompressor::Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TZSTDPrecompressor::Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
                 TEncodeSI&) {}
void TZSTDPrecompressor::Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI& StreamInfo) {
  throw ERestoreError(UnsupportedCodecMessage(CodecNames(), StreamInfo.Codec));
}

}  // namespace zarnu
