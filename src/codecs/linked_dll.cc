// The bindings of the libraries that are linked into the program. Their
// loaded flags are set at start-up like those of the loaded libraries, so
// that a released binding reads as absent.
#include <atomic>

#include "codecs/lz4_dll.h"
#include "codecs/lzo_dll.h"
#include "codecs/reflate_dll.h"
#include "codecs/zstd_dll.h"

namespace zarnu {

namespace {
std::atomic<bool> g_lz4{false};
std::atomic<bool> g_lzo{false};
std::atomic<bool> g_zstd{false};
std::atomic<bool> g_reflate{false};
}  // namespace

void LoadLZ4Library() { g_lz4 = LZ4_versionNumber() > 0; }
void ReleaseLZ4Library() { g_lz4 = false; }
bool LZ4Loaded() { return g_lz4; }

void LoadLZOLibrary() { g_lzo = lzo_init() == LZO_E_OK; }
void ReleaseLZOLibrary() { g_lzo = false; }
bool LZOLoaded() { return g_lzo; }

void LoadZSTDLibrary() { g_zstd = ZSTD_versionNumber() > 0; }
void ReleaseZSTDLibrary() { g_zstd = false; }
bool ZSTDLoaded() { return g_zstd; }

void LoadReflateLibrary() { g_reflate = true; }
void ReleaseReflateLibrary() { g_reflate = false; }
bool ReflateLoaded() { return g_reflate; }

}  // namespace zarnu
