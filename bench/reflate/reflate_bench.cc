// Measures the reflate library on compressed files: restore-information
// overhead as % of the decompressed size, and reconstruct / rebuild speed
// in MB/s of decompressed data on one core. Accepts gzip files (all their
// members, as totals), zip files (first entry) and raw deflate files
// (".deflate").
// Reconstruct runs without its built-in verification, as zarnu calls it
// (zarnu proves every stream by a full rebuild of its own); "rec+reb" is
// the rate of reconstruct followed by that verifying rebuild, which is
// also what reconstruct with verification on costs.
// The files are worked RUNS times over (default 3), one pass after the
// other, and each file's fastest run counts: on a shared machine the load
// of others can slow every run for a minute or more by a third.
//   reflate_bench [--runs RUNS] LABEL FILE [LABEL FILE ...]
#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// A file's streams together: plaintext and information bytes, seconds.
struct Totals {
  size_t plain = 0, info = 0;
  double rec_s = 0, reb_s = 0;
};

// One pass over a file's streams into t. False, with why, when a stream
// fails.
bool WorkFile(const std::string& path, const std::vector<uint8_t>& f, Totals& t, std::string& why) {
  using Clock = std::chrono::steady_clock;
  zarnu::reflate::ReconstructOptions options;
  options.verify = false;
  bool members = false;
  size_t off = FirstDeflate(f, path, members);
  t = Totals{};
  for (;;) {
    zarnu::reflate::ReconstructResult r;
    const auto t0 = Clock::now();
    const auto st = zarnu::reflate::Reconstruct(f.data() + off, f.size() - off, options, r);
    const auto t1 = Clock::now();
    if (st != zarnu::reflate::Status::kOk) {
      why = std::string("reconstruct failed: ") + zarnu::reflate::StatusText(st);
      return false;
    }
    std::vector<uint8_t> back;
    const auto st2 = zarnu::reflate::Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back);
    const auto t2 = Clock::now();
    const bool same = st2 == zarnu::reflate::Status::kOk && back.size() == r.consumed &&
                      std::equal(back.begin(), back.end(), f.begin() + long(off));
    if (!same) {
      why = "REBUILD MISMATCH";
      return false;
    }
    t.plain += r.plain.size();
    t.info += r.info.size();
    t.rec_s += std::chrono::duration<double>(t1 - t0).count();
    t.reb_s += std::chrono::duration<double>(t2 - t1).count();
    // The next member starts after this one's 8-byte trailer.
    if (!members) return true;
    off = GzipDeflateStart(f, off + size_t(r.consumed) + 8);
    if (off == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1, runs = 3;
  if (argc > 2 && std::string(argv[1]) == "--runs") {
    runs = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  // why: empty while the file has not failed.
  struct Entry {
    std::string label, path;
    Totals best;
    std::string why;
  };
  std::vector<Entry> entries;
  for (int i = first; i + 1 < argc; i += 2) entries.push_back({argv[i], argv[i + 1], {}, {}});
  for (int run = 0; run < runs; ++run) {
    for (Entry& e : entries) {
      if (!e.why.empty()) continue;
      std::ifstream in(e.path, std::ios::binary);
      const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
      Totals t;
      if (!WorkFile(e.path, f, t, e.why)) continue;
      // Every run must describe the file alike.
      if (run > 0 && (t.plain != e.best.plain || t.info != e.best.info)) {
        e.why = "RUNS DIFFER";
        continue;
      }
      if (run == 0) e.best = t;
      e.best.rec_s = std::min(e.best.rec_s, t.rec_s);
      e.best.reb_s = std::min(e.best.reb_s, t.reb_s);
    }
  }
  std::printf("%-22s %12s %10s %9s %10s %10s %12s\n", "encoder", "plain", "info", "info %", "rec MB/s", "reb MB/s",
              "rec+reb MB/s");
  int failures = 0;
  for (const Entry& e : entries) {
    if (!e.why.empty()) {
      std::printf("%-22s %s\n", e.label.c_str(), e.why.c_str());
      ++failures;
      continue;
    }
    const Totals& b = e.best;
    const double mb = double(b.plain) / 1e6;
    std::printf("%-22s %12zu %10zu %8.4f%% %10.1f %10.1f %12.1f\n", e.label.c_str(), b.plain, b.info,
                100.0 * double(b.info) / double(b.plain ? b.plain : 1), mb / b.rec_s, mb / b.reb_s,
                mb / (b.rec_s + b.reb_s));
  }
  return failures ? 1 : 0;
}
