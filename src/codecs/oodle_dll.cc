/*
 * Finds and binds a compression library at run time, keeping its handle, path and two typed entry
 * points in one shared state. Loading first releases whatever was bound, then gathers candidate
 * paths in up to two rounds and stops at the first file that opens. The accessors only read that
 * state, so a pointer fetched earlier must not be called after a release or a reload.
 */
#include "codecs/oodle_dll.h"

#include <vector>

#include "codecs/dynlib.h"

namespace zarnu {

namespace {
constexpr const char* kSource = "imports\\OodleDLL";

struct TOodleState {
  TLibHandle handle = nullptr;
  std::string path;
  std::vector<std::string> candidates;
  TOodleLZ_Compress compress = nullptr;
  TOodleLZ_Decompress decompress = nullptr;
};
TOodleState& State() {
  static TOodleState state;
  return state;
}

// The plain name, then "_<name>@0", "_<name>@2", ... "_<name>@64".
std::vector<std::string> EntryNames(const std::string& name) {
  std::vector<std::string> names{name};
  // Steps of 2 up to and including 64 give 33 decorated names, 34 with the plain one in front.
  for (int n = 0; n <= 64; n += 2) names.push_back("_" + name + "@" + std::to_string(n));
  return names;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Tries `list` from its start; true when a file loaded (and resolved).
bool TryList(TOodleState& s, size_t from) {
  for (size_t i = from; i < s.candidates.size(); ++i) {
    const std::string path = s.candidates[i];
    TLibHandle h = LoadLibraryFile(path);
    if (h == nullptr) continue;
    TLibraryResolver r(h, path, kSource);
    void* c = r.RequiredAny(EntryNames("OodleLZ_Compress"), "OodleLZ_Compress", 103);
    void* d = r.RequiredAny(EntryNames("OodleLZ_Decompress"), "OodleLZ_Decompress", 113);
    s.handle = h;
    s.path = path;
    s.compress = reinterpret_cast<TOodleLZ_Compress>(c);
    s.decompress = reinterpret_cast<TOodleLZ_Decompress>(d);
    return true;
  }
  return false;
}
}  // namespace

void LoadOodleLibrary(const std::string& program_dir) {
  ReleaseOodleLibrary();
  TOodleState& s = State();
  Append(s.candidates, ListMatchingFiles(program_dir, "liboo2core*.so*"));
  Append(s.candidates, ListMatchingFiles(program_dir, "oo2core*.so*"));
  if (TryList(s, 0)) return;
  // The first-round files have all failed to open by now, so the second round starts behind them:
  // with 3 such files it begins at index 3.
  const size_t second = s.candidates.size();
  Append(s.candidates, ListMatchingFiles(program_dir, "liboodle*.so*"));
  Append(s.candidates, ListMatchingFiles(program_dir, "oodle*.so*"));
  // Added by exact path, last in line; if the listing already held it, the failed open is merely
  // repeated.
  s.candidates.push_back(program_dir + "oodle.so");
  TryList(s, second);
}

void ReleaseOodleLibrary() {
  TOodleState& s = State();
  FreeLibraryHandle(s.handle);
  s = TOodleState{};
}

bool OodleLoaded() { return State().handle != nullptr; }
TOodleLZ_Compress OodleLZ_CompressEntry() { return State().compress; }
TOodleLZ_Decompress OodleLZ_DecompressEntry() { return State().decompress; }
const std::string& OodleLibraryPath() { return State().path; }

}  // namespace zarnu
