// Reconstructing arbitrary bytes: either a clean refusal or restore
// information that rebuilds exactly the bytes described. The last input
// byte also picks a preset window before the stream (none, or part of a
// fixed text) that matches may reach into.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reflate/reflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnu::reflate::ReconstructOptions o;
  o.max_plain = 1 << 20;  // a decompression bomb is not a finding
  o.include_trailing = size > 0 && (data[size - 1] & 1);
  static const std::vector<uint8_t> window = [] {
    std::vector<uint8_t> w;
    for (uint32_t i = 0; w.size() < 32768; ++i) {
      const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
      for (const char* c = words[(i * 7 + i / 5) % 5]; *c; ++c) w.push_back(uint8_t(*c));
      if (i % 11 == 0) w.push_back(uint8_t(i));
    }
    w.resize(32768);
    return w;
  }();
  const unsigned pick = size > 0 ? (data[size - 1] >> 1) & 3 : 0;
  if (pick) {
    // 1, 300 or all 32768 bytes: the end of the text.
    o.window_size = pick == 1 ? 1 : pick == 2 ? 300 : window.size();
    o.window = window.data() + window.size() - o.window_size;
  }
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
