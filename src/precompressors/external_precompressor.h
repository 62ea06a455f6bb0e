// TExtPrecompressor: forwards every operation to the plug-in library, which
// adds codecs of its own and announces candidates for the built-in
// precompressors. Without a plug-in every operation does nothing.
#pragma once

#include "framework/precompressor.h"

namespace zarnu {

class TExtPrecompressor : public TPrecompressor {
 public:
  explicit TExtPrecompressor(const std::string& Methods);
  ~TExtPrecompressor() override;
  // True when a plug-in library was loaded at start-up.
  static bool LibraryLoaded();
  std::vector<std::string> Codecs() const override;
  void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
               TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) override;
  void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
               TDecodeSI& StreamInfo) override;
};

}  // namespace zarnu
