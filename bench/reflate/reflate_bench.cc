// Measures the reflate library on compressed files: restore-information
// overhead as % of the decompressed size, and reconstruct / rebuild speed
// in MB/s of decompressed data on one core (reconstruct with its own
// verification rebuild, and without it). Accepts gzip files, zip files
// (first entry) and raw deflate files (".deflate").
//   reflate_bench LABEL FILE [LABEL FILE ...]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reflate/reflate.h"

namespace {

size_t DeflateOffset(const std::vector<uint8_t>& f, const std::string& name) {
  if (name.size() > 8 && name.substr(name.size() - 8) == ".deflate") return 0;
  if (f.size() > 18 && f[0] == 0x1F && f[1] == 0x8B) {
    size_t p = 10;
    const uint8_t flags = f[3];
    if (flags & 4) p += 2 + (f[p] | (f[p + 1] << 8));
    if (flags & 8) {
      while (p < f.size() && f[p]) ++p;
      ++p;
    }
    if (flags & 16) {
      while (p < f.size() && f[p]) ++p;
      ++p;
    }
    if (flags & 2) p += 2;
    return p;
  }
  if (f.size() > 30 && f[0] == 'P' && f[1] == 'K' && f[2] == 3 && f[3] == 4)
    return 30 + size_t(f[26] | (f[27] << 8)) + size_t(f[28] | (f[29] << 8));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  std::printf("%-22s %12s %10s %9s %10s %10s %10s\n", "encoder", "plain", "info", "info %", "rec MB/s", "rec-nv MB/s",
              "reb MB/s");
  int failures = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string label = argv[i], path = argv[i + 1];
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
    const size_t off = DeflateOffset(f, path);
    zarnu::reflate::ReconstructResult r;
    const auto t0 = Clock::now();
    const auto st = zarnu::reflate::Reconstruct(f.data() + off, f.size() - off, {}, r);
    const auto t1 = Clock::now();
    if (st != zarnu::reflate::Status::kOk) {
      std::printf("%-22s reconstruct failed: %s\n", label.c_str(), zarnu::reflate::StatusText(st));
      ++failures;
      continue;
    }
    // The same without the verification rebuild; its information must be
    // the same.
    zarnu::reflate::ReconstructOptions nv;
    nv.verify = false;
    zarnu::reflate::ReconstructResult r2;
    const auto t3 = Clock::now();
    const auto st3 = zarnu::reflate::Reconstruct(f.data() + off, f.size() - off, nv, r2);
    const auto t4 = Clock::now();
    if (st3 != zarnu::reflate::Status::kOk || r2.info != r.info) {
      std::printf("%-22s INFO DIFFERS WITHOUT VERIFY\n", label.c_str());
      ++failures;
      continue;
    }
    std::vector<uint8_t> back;
    const auto t5 = Clock::now();
    const auto st2 = zarnu::reflate::Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back);
    const auto t6 = Clock::now();
    const bool same = st2 == zarnu::reflate::Status::kOk && back.size() == r.consumed &&
                      std::equal(back.begin(), back.end(), f.begin() + long(off));
    if (!same) {
      std::printf("%-22s REBUILD MISMATCH\n", label.c_str());
      ++failures;
      continue;
    }
    const double mb = double(r.plain.size()) / 1e6;
    std::printf("%-22s %12zu %10zu %8.4f%% %10.1f %11.1f %10.1f\n", label.c_str(), r.plain.size(), r.info.size(),
                100.0 * double(r.info.size()) / double(r.plain.size() ? r.plain.size() : 1),
                mb / std::chrono::duration<double>(t1 - t0).count(),
                mb / std::chrono::duration<double>(t4 - t3).count(),
                mb / std::chrono::duration<double>(t6 - t5).count());
  }
  return failures ? 1 : 0;
}
