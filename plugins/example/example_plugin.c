/* A minimal zarnu plug-in, written against <zarnu/plugin.h> alone.
 *
 * It finds Zstandard frames that state their decompressed size in the frame
 * header and announces each as a candidate for the built-in "zstd" codec,
 * which decompresses it, proves which compression level rebuilds it exactly
 * and stores it decompressed. The plug-in has no codecs of its own, so it
 * needs only the three required exports; Zarnu_Free, Zarnu_Scan2,
 * Zarnu_Process and Zarnu_Restore are left out, and the program skips them.
 *
 * Build (links libzstd for the frame parser):
 *   cc -shared -fPIC -fvisibility=hidden -I<zarnu>/include \
 *      example_plugin.c -lzstd -o zarnu-example.so
 * Install: copy zarnu-example.so into the directory of the zarnu executable.
 * The program loads the first "zarnu*.so" of that directory in sorted name
 * order, so this file is tried before the bundled "zarnu~scanner.so".
 */
#include <string.h>
#include <strings.h>
#include <zstd.h>

#include "zarnu/plugin.h"

/* Written once per instance by Zarnu_Init on the main thread, read by the
 * scans, which may run on several threads at once. */
static const ZarnuHost* g_host;
static uint8_t g_zstd_id = 4, g_zstd_codec = 0; /* the built-in set's order */
static int g_enabled;

/* Finds "zstd" in the program's codec table (entry i lists the codecs of the
 * precompressor with ID i). The table is empty at start-up. */
static void FindZstd(const ZarnuCodecTable* table) {
  for (uint32_t i = 1; i < table->count; ++i)
    for (uint32_t j = 0; j < table->entries[i].count; ++j)
      if (strcmp(table->entries[i].names[j], "zstd") == 0) {
        g_zstd_id = (uint8_t)i;
        g_zstd_codec = (uint8_t)j;
      }
}

/* True when the comma-separated method list names `name` (any case). */
static int Asked(const char* methods, const char* name) {
  size_t n = strlen(name);
  for (const char* p = methods; *p;) {
    const char* e = strchr(p, ',');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    if (len == n && strncasecmp(p, name, n) == 0) return 1;
    if (!e) break;
    p = e + 1;
  }
  return 0;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Init(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                                   const ZarnuCodecTable* codec_table) {
  if (!ZARNU_ABI_COMPATIBLE(abi_version, ZARNU_PLUGIN_ABI_VERSION) || host->size < sizeof(ZarnuHost))
    return ZARNU_E_VERSION;
  g_host = host;
  g_enabled = Asked(methods, "zstd");
  FindZstd(codec_table);
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Codecs(ZarnuCodecList* list) {
  (void)list; /* no codecs of its own; host->add_codec(list, "name") would add one */
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Scan1(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream* output,
                                    ZarnuStream* temp, ZarnuInfoStore* info1, ZarnuInfoStore* info2) {
  (void)id, (void)output, (void)temp, (void)info1;
  if (!g_enabled) return ZARNU_OK;
  const uint8_t* d = g_host->memory(mem_input);
  /* Streams start below avail_size and may run on to total_size. */
  for (uint32_t p = 0; p < avail_size && total_size - p >= 4; ++p) {
    if (d[p] != 0x28 || d[p + 1] != 0xB5 || d[p + 2] != 0x2F || d[p + 3] != 0xFD) continue;
    size_t csize = ZSTD_findFrameCompressedSize(d + p, total_size - p);
    unsigned long long usize = ZSTD_getFrameContentSize(d + p, total_size - p);
    if (ZSTD_isError(csize) || usize == ZSTD_CONTENTSIZE_UNKNOWN || usize == ZSTD_CONTENTSIZE_ERROR ||
        usize <= csize || usize > (256u << 20))
      continue;
    TCandidateSI c;
    memset(&c, 0, sizeof c);
    c.Position = mem_pos + p; /* absolute input position */
    c.OldSize = (uint32_t)csize;
    c.NewSize = (uint32_t)usize;
    c.ID = g_zstd_id;
    c.Codec = g_zstd_codec;
    c.Status = ZARNU_STATUS_FOUND; /* level unknown: the host tries them */
    int rc = g_host->add_record(info2, &c, sizeof c);
    if (rc != ZARNU_OK) return rc;
    p += (uint32_t)csize - 1;
  }
  return ZARNU_OK;
}
