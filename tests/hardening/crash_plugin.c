/* A plug-in that fails hard in its scan, as chosen by ZARNU_CRASH_MODE:
 * "segv" (as from an invalid memory access), "abort", "exit" (ends the process with
 * status 3 behind the host's back), "hang" (never returns). Until the
 * first chunk with a byte 'K' in it, it behaves, so the run is under way
 * with a temporary output open when it fails. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zarnu/plugin.h>

static const ZarnuHost* g_host;

ZARNU_PLUGIN_EXPORT int Zarnu_Init(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                                   const ZarnuCodecTable* codec_table) {
  (void)abi_version;
  (void)methods;
  (void)codec_table;
  g_host = host;
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Codecs(ZarnuCodecList* list) { return g_host->add_codec(list, "crash"); }

ZARNU_PLUGIN_EXPORT int Zarnu_Scan1(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos, uint32_t avail_size,
                                    uint32_t total_size, ZarnuStream* output, ZarnuStream* temp,
                                    ZarnuInfoStore* info1, ZarnuInfoStore* info2) {
  (void)id;
  (void)mem_pos;
  (void)total_size;
  (void)output;
  (void)temp;
  (void)info1;
  (void)info2;
  const uint8_t* chunk = g_host->memory(mem_input);
  if (!chunk || !memchr(chunk, 'K', avail_size)) return ZARNU_OK;
  const char* mode = getenv("ZARNU_CRASH_MODE");
  if (!mode) return ZARNU_OK;
  if (strcmp(mode, "segv") == 0) {
    raise(SIGSEGV);
  } else if (strcmp(mode, "abort") == 0) {
    abort();
  } else if (strcmp(mode, "exit") == 0) {
    _exit(3);
  } else if (strcmp(mode, "hang") == 0) {
    for (;;) pause();
  }
  return ZARNU_OK;
}
