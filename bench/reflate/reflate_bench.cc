// Measures the reflate library on compressed files: restore-information
// overhead as % of the decompressed size, and reconstruct / rebuild speed
// in MB/s of decompressed data on one core. Accepts gzip files (all their
// members, as totals), zip files (first entry) and raw deflate files
// (".deflate").
// Reconstruct runs without its built-in verification, as zarnu calls it
// (zarnu proves every stream by a full rebuild of its own); "rec+reb" is
// the rate of reconstruct followed by that verifying rebuild, which is
// also what reconstruct with verification on costs.
//   reflate_bench LABEL FILE [LABEL FILE ...]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reflate/reflate.h"

namespace {

// Where the deflate data of the member at p of a gzip file starts (0 if
// there is no member there).
size_t GzipDeflateStart(const std::vector<uint8_t>& f, size_t p) {
  if (f.size() < p + 18 || f[p] != 0x1F || f[p + 1] != 0x8B) return 0;
  const uint8_t flags = f[p + 3];
  p += 10;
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
  return p < f.size() ? p : 0;
}

// The deflate streams of a file: every member of a gzip file, the first
// entry of a zip file, or the whole of a raw deflate file (".deflate").
// Members after the first are found as each one's stream ends, so only
// the first offset is given here; more_members tells whether to look.
size_t FirstDeflate(const std::vector<uint8_t>& f, const std::string& name, bool& more_members) {
  more_members = false;
  if (name.size() > 8 && name.substr(name.size() - 8) == ".deflate") return 0;
  if (const size_t p = GzipDeflateStart(f, 0)) {
    more_members = true;
    return p;
  }
  if (f.size() > 30 && f[0] == 'P' && f[1] == 'K' && f[2] == 3 && f[3] == 4)
    return 30 + size_t(f[26] | (f[27] << 8)) + size_t(f[28] | (f[29] << 8));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  std::printf("%-22s %12s %10s %9s %10s %10s %12s\n", "encoder", "plain", "info", "info %", "rec MB/s", "reb MB/s",
              "rec+reb MB/s");
  zarnu::reflate::ReconstructOptions options;
  options.verify = false;
  int failures = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string label = argv[i], path = argv[i + 1];
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
    bool members = false;
    size_t off = FirstDeflate(f, path, members);
    // Totals over the file's streams.
    size_t plain = 0, info = 0;
    double rec_s = 0, reb_s = 0;
    bool failed = false;
    for (;;) {
      zarnu::reflate::ReconstructResult r;
      const auto t0 = Clock::now();
      const auto st = zarnu::reflate::Reconstruct(f.data() + off, f.size() - off, options, r);
      const auto t1 = Clock::now();
      if (st != zarnu::reflate::Status::kOk) {
        std::printf("%-22s reconstruct failed: %s\n", label.c_str(), zarnu::reflate::StatusText(st));
        failed = true;
        break;
      }
      std::vector<uint8_t> back;
      const auto st2 = zarnu::reflate::Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back);
      const auto t2 = Clock::now();
      const bool same = st2 == zarnu::reflate::Status::kOk && back.size() == r.consumed &&
                        std::equal(back.begin(), back.end(), f.begin() + long(off));
      if (!same) {
        std::printf("%-22s REBUILD MISMATCH\n", label.c_str());
        failed = true;
        break;
      }
      plain += r.plain.size();
      info += r.info.size();
      rec_s += std::chrono::duration<double>(t1 - t0).count();
      reb_s += std::chrono::duration<double>(t2 - t1).count();
      // The next member starts after this one's 8-byte trailer.
      if (!members) break;
      off = GzipDeflateStart(f, off + size_t(r.consumed) + 8);
      if (off == 0) break;
    }
    if (failed) {
      ++failures;
      continue;
    }
    const double mb = double(plain) / 1e6;
    std::printf("%-22s %12zu %10zu %8.4f%% %10.1f %10.1f %12.1f\n", label.c_str(), plain, info,
                100.0 * double(info) / double(plain ? plain : 1), mb / rec_s, mb / reb_s, mb / (rec_s + reb_s));
  }
  return failures ? 1 : 0;
}
