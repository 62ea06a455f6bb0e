// A test-only precompressor family over a made-up stream format, so the
// pipelines can be exercised without any real codec.
//
// A "stream" in the input is  <<Sd:len>>payload  (codec 0) or
// <<Id:len>>payload  (codec 1), where d is a digit and len a decimal
// length. Its "decompressed" form is every payload byte followed by its
// complement (2 x len bytes). Process rebuilds the stream from that form
// and a trial option and compares it with the input: option d reproduces
// it, so digit 0 marks a stream nothing reproduces. Codec 1 also keeps
// restore information (the header text), appended by Process to the shared
// slot output. Digit X makes Process throw.
//
// Scan1 also finds markers inside other markers' payloads, so overlapping
// records reach the encoder, and it throws (after the records found so far)
// when it meets <<SCANFAIL>>.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "framework/precompressor.h"

namespace zarnu::test {

ZARNU_DECLARE_EXCEPTION(EMarkError, Exception);

struct TMarkControl {
  std::atomic<int> trials{0};          // options tried by Process
  std::atomic<int> process_calls{0};   // Process calls
  std::atomic<bool> fail_restore{false};
  // Report streams that start in the look-ahead too (beyond AvailSize), as
  // a careless scanner might.
  std::atomic<bool> scan_whole_view{false};
  // Called by Restore (on whichever thread restores) with the stored
  // payload, before anything else; set it only while no run is going.
  std::function<void(const std::string& stored)> on_restore;
  void Reset() {
    on_restore = nullptr;
    scan_whole_view = false;
    trials = 0;
    process_calls = 0;
    fail_restore = false;
  }
};
TMarkControl& MarkControl();

class TMarkPrecompressor : public TPrecompressor {
 public:
  // `names`: the two codec names (plain, with restore information).
  TMarkPrecompressor(const std::string& methods, std::vector<std::string> names);
  std::vector<std::string> Codecs() const override { return names_; }
  void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize,
             uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream& Temp, TInfoStore& Info1,
             TInfoStore& Info2) override;
  void Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
             TMemoryStream&, TInfoStore&, TInfoStore&) override {}
  void Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
               TSyncMemoryStream& MemInput2, TMemoryStream& Temp, TEncodeSI& StreamInfo) override;
  void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
               TDecodeSI& StreamInfo) override;

 private:
  std::vector<std::string> names_;
};

// A precompressor with no codecs (ID 0 of the test set).
class TNullPrecompressor : public TPrecompressor {
 public:
  TNullPrecompressor() : TPrecompressor(0) {}
  std::vector<std::string> Codecs() const override { return {}; }
  void Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
             TMemoryStream&, TInfoStore&, TInfoStore&) override {}
  void Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
             TMemoryStream&, TInfoStore&, TInfoStore&) override {}
  void Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
               TEncodeSI&) override {}
  void Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI&) override {
    throw EMarkError("the null precompressor cannot restore");
  }
};

// The test set: 0 null, 1 "mark"/"markinfo", 2 "twin"/"twininfo".
TPrecompressorSet CreateMarkSet(const std::string& methods);

// Builds a marker stream text.
std::string Marker(char digit, const std::string& payload, bool with_info = false);

}  // namespace zarnu::test
