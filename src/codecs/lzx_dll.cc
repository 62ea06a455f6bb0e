/*
 * Keeps one process-wide handle and path for an optional library, filled by the first candidate
 * file that loads and cleared on release; the loaded check looks at nothing but that handle.
 */
#include "codecs/lzx_dll.h"

#include "codecs/dynlib.h"

namespace zarnu {

namespace {
constexpr const char* kSource = "imports\\LZXDLL";

struct TLZXState {
  TLibHandle handle = nullptr;
  std::string path;
};
TLZXState& State() {
  static TLZXState state;
  return state;
}
}  // namespace

void LoadLZXLibrary(const std::string& program_dir) {
  ReleaseLZXLibrary();
  for (const char* name : {"libxcompress.so", "xcompress.so"}) {
    const std::string path = program_dir + name;
    TLibHandle h = LoadLibraryFile(path);
    if (h == nullptr) continue;
    TLibraryResolver r(h, path, kSource);
    r.Required("XMemCreateDecompressionContext", 123);
    r.Required("XMemDecompress", 125);
    r.Required("XMemDestroyDecompressionContext", 128);
    // Stored after the three lookups have returned, so the library does not read as loaded while
    // its entry points are still unchecked.
    State().handle = h;
    State().path = path;
    return;
  }
}

void ReleaseLZXLibrary() {
  FreeLibraryHandle(State().handle);
  State() = TLZXState{};
}

bool LZXLoaded() { return State().handle != nullptr; }
const std::string& LZXLibraryPath() { return State().path; }

}  // namespace zarnu
