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

#ifdef ZARNU_HAVE_REFLATE
void LoadReflateLibrary() { g_reflate = true; }
#else
// This build carries no reflate library: the "reflate" codec is absent and
// the entry points only refuse (Alloc gives no handle, Loop fails).
void LoadReflateLibrary() { g_reflate = false; }
}  // namespace zarnu
extern "C" {
void* raw2hif_Alloc(void) { return nullptr; }
void raw2hif_Free(void*) {}
void raw2hif_Init(void*, int32_t) {}
int32_t raw2hif_Loop(void*) { return -1; }
int32_t raw2hif_getoutlen(void*) { return 0; }
int32_t raw2hif_getou2len(void*) { return 0; }
void raw2hif_addbuf(void*, void*, int32_t) {}
void* hif2raw_Alloc(void) { return nullptr; }
void hif2raw_Free(void*) {}
void hif2raw_Init(void*, int32_t) {}
int32_t hif2raw_Loop(void*) { return -1; }
int32_t hif2raw_getoutlen(void*) { return 0; }
void hif2raw_addbuf(void*, void*, int32_t) {}
}
namespace zarnu {
#endif
void ReleaseReflateLibrary() { g_reflate = false; }
bool ReflateLoaded() { return g_reflate; }

}  // namespace zarnu
