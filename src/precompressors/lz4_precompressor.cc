#include "precompressors/lz4_precompressor.h"

#include "precompressors/precompressor_errors.h"

namespace zarnu {

std::vector<std::string> TLZ4Precompressor::CodecNames() { return {"lz4", "lz4hc"}; }

TLZ4Precompressor::TLZ4Precompressor(const std::string& Methods) : TPrecompressor(0) {
  InitCodecs(Methods, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, {true, true});
}

// Searching, verifying and restoring of this family are not written yet:
// nothing is found, and a container that names one of its codecs cannot be
// restored by this build.
void TLZ4Precompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TLZ4Precompressor::Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TLZ4Precompressor::Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
                 TEncodeSI&) {}
void TLZ4Precompressor::Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI& StreamInfo) {
  throw ERestoreError(UnsupportedCodecMessage(CodecNames(), StreamInfo.Codec));
}

}  // namespace zarnu
