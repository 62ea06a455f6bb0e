/*
 * Finds and binds one plug-in library from the program's directory. Loading fills a single shared
 * state that the accessors read, and releasing resets it. Nothing here takes a lock, so load and
 * release must not overlap with use by other threads.
 */
#include "codecs/external_dll.h"

#include <vector>

#include "codecs/dynlib.h"

namespace zarnu {

namespace {
constexpr const char* kSource = "imports\\ExternalDLL";

struct TPluginState {
  TLibHandle handle = nullptr;
  std::string path;
  std::vector<std::string> candidates;
  TPluginEntryPoints entries;
};
TPluginState& State() {
  static TPluginState state;
  return state;
}
}  // namespace

std::string PluginLibraryMask(const std::string& program_name) {
  std::string base = program_name;
  const auto dot = base.rfind('.');
  // The dot > 0 test keeps a leading dot: "tool.bin" gives "tool*.so", while ".tool" gives
  // ".tool*.so".
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base + "*.so";
}

void LoadPluginLibrary(const std::string& program_dir, const std::string& program_name) {
  ReleasePluginLibrary();
  TPluginState& s = State();
  s.candidates = ListMatchingFiles(program_dir, PluginLibraryMask(program_name));
  for (const auto& path : s.candidates) {
    TLibHandle h = LoadLibraryFile(path);
    if (h == nullptr) continue;
    // The first file that loads is the plug-in, whether or not it exports
    // what a plug-in must.
    TLibraryResolver r(h, path, kSource);
    // Filled locally and copied to the state only when complete. A missing required entry throws
    // from Required, leaving the state's handle null and later candidates untried.
    TPluginEntryPoints e;
    e.Init = r.Required("Zarnu_Init", 52);
    e.Free = r.Optional("Zarnu_Free");
    e.Codecs = r.Required("Zarnu_Codecs", 55);
    e.Scan1 = r.Required("Zarnu_Scan1", 57);
    e.Scan2 = r.Optional("Zarnu_Scan2");
    e.Process = r.Optional("Zarnu_Process");
    e.Restore = r.Optional("Zarnu_Restore");
    s.handle = h;
    s.path = path;
    s.entries = e;
    return;
  }
}

void ReleasePluginLibrary() {
  TPluginState& s = State();
  FreeLibraryHandle(s.handle);
  s.handle = nullptr;
  s.path.clear();
  s.candidates.clear();
  // These pointers lead into the library just closed, so they must not outlive it.
  s.entries = TPluginEntryPoints{};
}

bool PluginLibraryLoaded() { return State().handle != nullptr; }
const TPluginEntryPoints& PluginEntryPoints() { return State().entries; }
const std::string& PluginLibraryPath() { return State().path; }

}  // namespace zarnu
