// TLZOPrecompressor: 
#pragma once

#include "framework/precompressor.h"

namespace zarnu {

class TLZOPrecompressor : public TPrecompressor {
 public:
  explicit TLZOPrecompressor(const std::string& Methods);
  static std::vector<std::string> CodecNames();
  std::vector<std::string> Codecs() const override { return CodecNames(); }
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
