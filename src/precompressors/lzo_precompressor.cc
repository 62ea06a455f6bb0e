#include "precompressors/lzo_precompressor.h"

#include "precompressors/precompressor_errors.h"

namespace zarnu {

std::vector<std::string> TLZOPrecompressor::CodecNames() { return {"lzo1c", "lzo1x", "lzo2a"}; }

TLZOPrecompressor::TLZOPrecompressor(const std::string& Methods) : TPrecompressor(0) {
  InitCodecs(Methods, {{1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1}}, {true, true, true});
}

// Searching, verifying and restoring of this family are not written yet:
// nothing is found, and a container that names one of its codecs cannot be
// restored by this build.
void TLZOPrecompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TLZOPrecompressor::Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TLZOPrecompressor::Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
                 TEncodeSI&) {}
void TLZOPrecompressor::Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI& StreamInfo) {
  throw ERestoreError(UnsupportedCodecMessage(CodecNames(), StreamInfo.Codec));
}

}  // namespace zarnu
