/* Test plug-in that announces Oodle candidates (precompressor ID 5).
 *
 * It recognises one made-up framing, written by the tests around streams of
 * the stand-in Oodle library:
 *
 *   "ZTOB"  magic
 *   1 byte  codec index to announce (0 lzna .. 4 leviathan, or any other)
 *   1 byte  level; 0 when unknown (announced with Status 0, else Status 1)
 *   4 bytes compressed size, little-endian
 *   4 bytes decompressed size, little-endian
 *   then the compressed stream
 *
 * It has no codecs of its own and announces every frame it finds, whatever
 * the method list says.
 */
#include <stdint.h>
#include <string.h>

#include "zarnu/plugin.h"

enum { kHeaderSize = 14, kOodleID = 5 };

static const ZarnuHost* g_host;

static uint32_t Get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Init(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                                   const ZarnuCodecTable* codec_table) {
  (void)methods;
  (void)codec_table;
  if (!ZARNU_ABI_COMPATIBLE(abi_version, ZARNU_PLUGIN_ABI_VERSION)) return ZARNU_E_VERSION;
  g_host = host;
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Codecs(ZarnuCodecList* list) {
  (void)list;
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Scan1(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream* output,
                                    ZarnuStream* temp, ZarnuInfoStore* info1,
                                    ZarnuInfoStore* info2) {
  (void)id;
  (void)output;
  (void)temp;
  (void)info1;
  const uint8_t* mem = g_host->memory(mem_input);
  const int64_t size = g_host->stream_size(mem_input);
  if (mem == NULL || size < 0) return ZARNU_E_ARGUMENT;
  const uint64_t total = (uint64_t)size < total_size ? (uint64_t)size : total_size;
  uint64_t i = 0;
  while (i < avail_size && i + kHeaderSize <= total) {
    if (memcmp(mem + i, "ZTOB", 4) != 0) {
      ++i;
      continue;
    }
    const uint8_t codec = mem[i + 4], level = mem[i + 5];
    const uint32_t old_size = Get32(mem + i + 6), new_size = Get32(mem + i + 10);
    const uint64_t start = i + kHeaderSize;
    if (start + old_size > total) {
      ++i;
      continue;
    }
    TCandidateSI c;
    memset(&c, 0, sizeof c);
    c.Position = mem_pos + (int64_t)start;
    c.OldSize = old_size;
    c.NewSize = new_size;
    c.ID = kOodleID;
    c.Codec = codec;
    c.Option = level;
    c.Status = level != 0 ? ZARNU_STATUS_OPTION_KNOWN : ZARNU_STATUS_FOUND;
    int rc = g_host->add_record(info2, &c, sizeof c);
    if (rc != ZARNU_OK) return rc;
    i = start + old_size;
  }
  return ZARNU_OK;
}
