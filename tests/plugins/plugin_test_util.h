// Helpers shared by the plug-in tests: test data, files, and one chunk run
// through a worker's precompressor set the way the encoder runs it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zarnu/records.h>

#include "codecs/external_dll.h"
#include "files.h"

namespace zarnu {

using Bytes = std::vector<uint8_t>;

// Text-like data: words of a small vocabulary chosen by a fixed generator,
// so every tool compresses it well and every run sees the same bytes.
inline Bytes MakeText(size_t size, uint32_t seed) {
  static const char* kWords[] = {"alpha ",  "beta ",  "gamma ", "delta\n", "epsilon ", "zeta ",
                                 "eta ",    "theta, ", "iota ", "kappa ",  "lambda. ", "mu ",
                                 "nu ",     "xi ",     "omicron ", "pi\n", "rho ", "sigma "};
  Bytes out;
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

using testutil::ReadFile;
using testutil::TTempDir;
using testutil::WriteFile;

// The seven exports of a plug-in opened with dlopen (null when absent).
TPluginEntryPoints ResolvePluginExports(void* handle);

struct TRunResult {
  std::vector<TCandidateSI> candidates;  // Info2 after the plug-in's scans
  std::vector<TEncodeSI> records;        // every record, after Process
  int verified = 0;                      // records with Status 3
};

// Scan1, sort of the candidates and Scan2 for every precompressor of the set
// made for `methods`, in ID order; then Process of every record; then
// Restore of every verified record from its decompressed data, compared
// with the original bytes (a difference is a test failure).
TRunResult RunChunk(const std::string& methods, const Bytes& input, int64_t mem_pos,
                    uint32_t avail, uint32_t total);

}  // namespace zarnu
