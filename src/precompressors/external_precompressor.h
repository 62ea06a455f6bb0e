// TExtPrecompressor: forwards every operation to the plug-in library, which
// adds codecs of its own and announces candidates for the built-in
// precompressors. Without a plug-in every operation does nothing.
//
// The boundary is the C ABI of <zarnu/plugin.h>. Nothing the plug-in reports
// is used unchecked: records it adds to Info1/Info2 are checked against the
// chunk and the output and dropped when they point outside them, Process
// results are checked against the slot output, and Restore results against
// the buffers they were made in (see plugin.h, "What the host checks").
#pragma once

#include <string>
#include <vector>

#include "codecs/external_dll.h"
#include "framework/precompressor.h"
#include "support/errors.h"

namespace zarnu {

// A plug-in call that reported failure (non-zero result) where the failure
// ends the command (Process).
ZARNU_DECLARE_EXCEPTION(EPluginError, Exception);

class TExtPrecompressor : public TPrecompressor {
 public:
  // Calls Zarnu_Init with Methods and the published codec table. An instance
  // whose Zarnu_Init fails stays inert and is not freed with Zarnu_Free.
  // When no table has been published yet, the first instance builds it
  // (BuildCodecNameTable: the plug-in sees Init with the empty table, Codecs
  // and Free) and publishes it.
  explicit TExtPrecompressor(const std::string& Methods);
  ~TExtPrecompressor() override;

  // True when a plug-in is connected: by default the library that the
  // loader found at start-up (codecs/external_dll.h).
  static bool LibraryLoaded();
  // Connects other entry points in place of the loader's (tests load their
  // own plug-ins); null goes back to the loader's. Forgets the published
  // codec table. Main thread only, while no instance exists.
  static void Connect(const TPluginEntryPoints* EntryPoints);
  // Publishes the codec table handed to every later Zarnu_Init. The table
  // is kept until the program ends, as the plug-in may keep it. Main thread
  // only.
  static void SetCodecTable(const std::vector<std::vector<std::string>>& Table);

  std::vector<std::string> Codecs() const override;
  void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  // A failing Zarnu_Process raises EPluginError. An invalid result leaves
  // the record as it came, with Status 2.
  void Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
               TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) override;
  // Raises ERestoreError when no plug-in (or no Zarnu_Restore) is there to
  // rebuild the stream, when the plug-in fails, or when its result does not
  // fit the buffers.
  void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
               TDecodeSI& StreamInfo) override;

 private:
  void Scan(void* entry, uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos,
            uint32_t AvailSize, uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp,
            TInfoStore& Info1, TInfoStore& Info2);

  bool active_ = false;  // Zarnu_Init succeeded for this instance
};

}  // namespace zarnu
