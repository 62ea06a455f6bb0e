#include "precompressors/zlib_precompressor.h"

#include "precompressors/precompressor_errors.h"

namespace zarnu {

namespace {
// 10 x level + memory level: 11..99 without multiples of 10.
std::vector<uint8_t> ZlibOptions() {
  std::vector<uint8_t> v;
  for (int l = 1; l <= 9; ++l)
    for (int m = 1; m <= 9; ++m) v.push_back(static_cast<uint8_t>(10 * l + m));
  return v;
}
}  // namespace

std::vector<std::string> TZlibPrecompressor::CodecNames() { return {"zlib", "reflate"}; }

TZlibPrecompressor::TZlibPrecompressor(const std::string& Methods) : TPrecompressor(0) {
  InitCodecs(Methods, {ZlibOptions(), {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {true, true});
}

// Searching, verifying and restoring of this family are not written yet:
// nothing is found, and a container that names one of its codecs cannot be
// restored by this build.
void TZlibPrecompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TZlibPrecompressor::Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
               TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TZlibPrecompressor::Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
                 TEncodeSI&) {}
void TZlibPrecompressor::Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI& StreamInfo) {
  throw ERestoreError(UnsupportedCodecMessage(CodecNames(), StreamInfo.Codec));
}

}  // namespace zarnu
