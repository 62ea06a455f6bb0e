#include "precompressors/external_precompressor.h"

#include "precompressors/precompressor_errors.h"

namespace zarnu {

// The plug-in boundary is not connected yet: no library is ever loaded, so
// this precompressor finds nothing and offers no codecs.
TExtPrecompressor::TExtPrecompressor(const std::string&) : TPrecompressor(0) {}
TExtPrecompressor::~TExtPrecompressor() = default;
bool TExtPrecompressor::LibraryLoaded() { return false; }
std::vector<std::string> TExtPrecompressor::Codecs() const { return {}; }
void TExtPrecompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t,
                              TSyncMemoryStream&, TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TExtPrecompressor::Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t,
                              TSyncMemoryStream&, TMemoryStream&, TInfoStore&, TInfoStore&) {}
void TExtPrecompressor::Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&,
                                TMemoryStream&, TEncodeSI&) {}
void TExtPrecompressor::Restore(TStream*, TCustomMemoryStream&, TMemoryStream&,
                                TDecodeSI& StreamInfo) {
  throw ERestoreError("cannot restore a plug-in stream (codec " +
                      std::to_string(StreamInfo.Codec) + "): no plug-in library is loaded");
}

}  // namespace zarnu
