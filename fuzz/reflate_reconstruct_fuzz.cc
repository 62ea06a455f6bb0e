// Reconstructing arbitrary bytes: either a clean refusal or restore
// information that rebuilds exactly the bytes described.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reflate/reflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnu::reflate::ReconstructOptions o;
  o.max_plain = 1 << 20;  // a decompression bomb is not a finding
  o.include_trailing = size > 0 && (data[size - 1] & 1);
  zarnu::reflate::ReconstructResult r;
  if (zarnu::reflate::Reconstruct(data, size, o, r) != zarnu::reflate::Status::kOk) return 0;
  std::vector<uint8_t> back;
  if (zarnu::reflate::Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back) !=
      zarnu::reflate::Status::kOk)
    abort();
  if (back.size() != r.consumed || r.consumed > size) abort();
  for (size_t i = 0; i < back.size(); ++i)
    if (back[i] != data[i]) abort();
  return 0;
}
