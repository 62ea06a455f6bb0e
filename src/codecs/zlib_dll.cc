#include "codecs/zlib_dll.h"

#include <atomic>

namespace zarnu {

namespace {
std::atomic<bool> g_loaded{false};
}

void LoadZLibLibrary() {
  // A zlib whose major version differs from the one compiled against would
  // not accept our stream records; treat it as absent.
  g_loaded = zlibVersion()[0] == ZLIB_VERSION[0];
}
void ReleaseZLibLibrary() { g_loaded = false; }
bool ZLibLoaded() { return g_loaded; }

std::string ZLibErrorText(int code) {
  switch (code) {
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return "zlib error " + std::to_string(code);
  }
}

void RaiseZCompressionError(int code) { throw EZCompressionError(ZLibErrorText(code)); }

}  // namespace zarnu
