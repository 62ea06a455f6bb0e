/* A plug-in for the tests of the plug-in boundary, written in C against
 * <zarnu/plugin.h> alone. It records every call it gets (TestPlugin_Log) and
 * behaves as TestPlugin_SetMode says:
 *
 *   "copy"    codec 0 "tcopy": a stream is the marker "TCPY", a 32-bit
 *             little-endian length n and n payload bytes; its decompressed
 *             form is the payload. Process proves it (Option 7) and Restore
 *             rebuilds marker, length and payload.
 *   "lz4"     the marker "LZ4B", 32-bit old and new sizes, then a raw LZ4
 *             block of old size bytes: announced as an "lz4" candidate for
 *             ID 2 (Status 0).
 *   "bad"     adds, besides one sound "copy" record, records that point
 *             outside the chunk or output, carry a wrong checksum, ID, codec
 *             or status: the host must drop them.
 *   "fail"    adds one sound record and one candidate, then fails.
 *   "badproc" Process changes a field it must not change.
 *   "badrest" Restore reports more bytes than it wrote.
 *
 * Built with ZARNU_TEST_MINIMAL it exports only the three required
 * functions.
 */
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "zarnu/plugin.h"

#define ZARNU_TEST_EXPORT __attribute__((visibility("default")))

static const ZarnuHost* g_host;
static char g_mode[32] = "copy";
static char g_log[8192];

static void Log(const char* text) {
  size_t used = strlen(g_log);
  snprintf(g_log + used, sizeof g_log - used, "%s;", text);
}

ZARNU_TEST_EXPORT const char* TestPlugin_Log(void) { return g_log; }
ZARNU_TEST_EXPORT void TestPlugin_ClearLog(void) { g_log[0] = 0; }
ZARNU_TEST_EXPORT void TestPlugin_SetMode(const char* mode) {
  snprintf(g_mode, sizeof g_mode, "%s", mode);
}

static int Mode(const char* m) { return strcmp(g_mode, m) == 0; }

static uint32_t Get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Init(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                                   const ZarnuCodecTable* codec_table) {
  char line[256];
  /* entry 2 of the table, when present, names the LZ4 codecs */
  const char* lz4 = codec_table->count > 2 && codec_table->entries[2].count > 1
                        ? codec_table->entries[2].names[1]
                        : "-";
  snprintf(line, sizeof line, "Init(%s,%u,%s)", methods, codec_table->count, lz4);
  Log(line);
  if (!ZARNU_ABI_COMPATIBLE(abi_version, ZARNU_PLUGIN_ABI_VERSION) || host->size < sizeof(ZarnuHost))
    return ZARNU_E_VERSION;
  if (strcmp(methods, "reject") == 0) return ZARNU_E_FAILED;
  g_host = host;
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Codecs(ZarnuCodecList* list) {
  Log("Codecs");
  return g_host->add_codec(list, "tcopy");
}

/* Adds a "copy" record for the stream at p; returns 0 when there is none. */
static int AddCopyRecord(uint8_t id, const uint8_t* chunk, uint32_t p, uint32_t total,
                         ZarnuStream* output, ZarnuInfoStore* info1, TEncodeSI* made) {
  if (p + 8 > total || memcmp(chunk + p, "TCPY", 4) != 0) return 0;
  uint32_t n = Get32(chunk + p + 4);
  if (n > total - p - 8) return 0;
  TEncodeSI r;
  memset(&r, 0, sizeof r);
  r.ActualPosition = p;
  r.StorePosition = (uint32_t)g_host->position(output);
  r.OriginalSize = n + 8;
  r.UnpackedSize = n;
  r.Checksum = (uint32_t)crc32(0, chunk + p, n + 8);
  r.ID = id;
  if (g_host->write(output, chunk + p + 8, n) != ZARNU_OK) return 0;
  if (g_host->add_record(info1, &r, sizeof r) != ZARNU_OK) return 0;
  if (made) *made = r;
  return 1;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Scan1(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream* output,
                                    ZarnuStream* temp, ZarnuInfoStore* info1, ZarnuInfoStore* info2) {
  (void)temp;
  char line[128];
  snprintf(line, sizeof line, "Scan1(%u,%lld,%u,%u)", id, (long long)mem_pos, avail_size, total_size);
  Log(line);
  const uint8_t* chunk = g_host->memory(mem_input);
  if (Mode("fail")) {
    TCandidateSI c;
    memset(&c, 0, sizeof c);
    c.Position = mem_pos;
    c.OldSize = 8;
    c.NewSize = 16;
    c.ID = 2;
    AddCopyRecord(id, chunk, 0, total_size, output, info1, NULL);
    g_host->add_record(info2, &c, sizeof c);
    return ZARNU_E_FAILED;
  }
  if (Mode("bad")) {
    TEncodeSI good;
    if (!AddCopyRecord(id, chunk, 0, total_size, output, info1, &good)) return ZARNU_E_FAILED;
    /* Each bad record is the good one with one field spoilt. */
    for (int k = 0; k < 8; ++k) {
      TEncodeSI r = good;
      switch (k) {
        case 0: r.ActualPosition = avail_size; break;           /* starts past the chunk */
        case 1: r.OriginalSize = total_size + 1; break;            /* runs past the look-ahead */
        case 2: r.StorePosition += 1u << 30; break;              /* data outside the output */
        case 3: r.Checksum ^= 1; break;                          /* wrong checksum */
        case 4: r.ID = (uint8_t)(id + 1); break;                 /* another precompressor's ID */
        case 5: r.Codec = 16; break;                             /* codec does not fit a nibble */
        case 6: r.Status = ZARNU_STATUS_REPRODUCED; break;       /* claims to be verified */
        case 7: r.InfoSize = 4; r.InfoPosition = 1u << 30; break; /* info outside the output */
      }
      g_host->add_record(info1, &r, sizeof r);
    }
    TCandidateSI base;
    memset(&base, 0, sizeof base);
    base.Position = mem_pos;
    base.OldSize = 8;
    base.NewSize = 64;
    base.ID = 2;
    for (int k = 0; k < 6; ++k) {
      TCandidateSI c = base;
      switch (k) {
        case 0: c.Position = mem_pos - 1; break;              /* before the chunk */
        case 1: c.Position = mem_pos + avail_size; break;     /* not below AvailSize */
        case 2: c.OldSize = total_size + 1; break;             /* end past the look-ahead */
        case 3: c.ID = 16; break;
        case 4: c.Status = ZARNU_STATUS_REPRODUCED; break;
        case 5: c.OldSize = 0; break;
      }
      g_host->add_record(info2, &c, sizeof c);
    }
    g_host->add_record(info2, &base, sizeof base); /* the one sound candidate */
    /* Wrong record sizes are refused by the store itself. */
    return g_host->add_record(info2, &good, sizeof good) == ZARNU_E_ARGUMENT &&
                   g_host->write(mem_input, "x", 1) == ZARNU_E_ARGUMENT
               ? ZARNU_OK
               : ZARNU_E_FAILED;
  }
  for (uint32_t p = 0; p < avail_size && p + 8 <= total_size; ++p) {
    if (Mode("lz4") && memcmp(chunk + p, "LZ4B", 4) == 0 && p + 12 <= total_size) {
      TCandidateSI c;
      memset(&c, 0, sizeof c);
      c.Position = mem_pos + p + 12;
      c.OldSize = Get32(chunk + p + 4);
      c.NewSize = Get32(chunk + p + 8);
      c.ID = 2;
      g_host->add_record(info2, &c, sizeof c);
      p += 11;
    } else if (AddCopyRecord(id, chunk, p, total_size, output, info1, NULL)) {
      p += 7 + Get32(chunk + p + 4);
    }
  }
  return ZARNU_OK;
}

#ifndef ZARNU_TEST_MINIMAL
ZARNU_PLUGIN_EXPORT void Zarnu_Free(void) { Log("Free"); }

ZARNU_PLUGIN_EXPORT int Zarnu_Scan2(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream* output,
                                    ZarnuStream* temp, ZarnuInfoStore* info1, ZarnuInfoStore* info2) {
  (void)mem_input, (void)avail_size, (void)total_size, (void)output, (void)temp, (void)info1;
  char line[128];
  snprintf(line, sizeof line, "Scan2(%u,%lld,%d)", id, (long long)mem_pos, g_host->record_count(info2));
  Log(line);
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Process(ZarnuStream* mem_input1, ZarnuStream* mem_input2,
                                      ZarnuStream* temp, TEncodeSI* si) {
  (void)temp;
  char line[64];
  snprintf(line, sizeof line, "Process(%u)", si->ActualPosition);
  Log(line);
  if (si->Status >= ZARNU_STATUS_FAILED) return ZARNU_OK;
  const uint8_t* chunk = g_host->memory(mem_input1);
  const uint8_t* data = g_host->memory(mem_input2) + si->StorePosition;
  /* rebuild and compare exactly */
  if (si->OriginalSize == si->UnpackedSize + 8 && memcmp(chunk + si->ActualPosition, "TCPY", 4) == 0 &&
      Get32(chunk + si->ActualPosition + 4) == si->UnpackedSize &&
      memcmp(chunk + si->ActualPosition + 8, data, si->UnpackedSize) == 0) {
    si->Option = 7;
    si->Status = ZARNU_STATUS_REPRODUCED;
  }
  if (Mode("badproc")) si->UnpackedSize += 1;
  return ZARNU_OK;
}

ZARNU_PLUGIN_EXPORT int Zarnu_Restore(ZarnuStream* output, ZarnuStream* mem_input, ZarnuStream* temp,
                                      TDecodeSI* si) {
  char line[64];
  snprintf(line, sizeof line, "Restore(%u,%s)", si->Position, output ? "out" : "inplace");
  Log(line);
  if (si->Option != 7) {
    g_host->report_error("unknown option");
    return ZARNU_E_FAILED;
  }
  uint8_t* block = g_host->memory(mem_input);
  uint32_t n = si->Size;
  uint8_t head[8] = {'T', 'C', 'P', 'Y', (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16),
                     (uint8_t)(n >> 24)};
  if (output) {
    if (g_host->write(output, head, 8) != ZARNU_OK) return ZARNU_E_STREAM;
    if (g_host->write(output, block + si->Position, n) != ZARNU_OK) return ZARNU_E_STREAM;
  } else {
    /* The rebuilt stream is longer than the stored one: build it in Temp,
     * and let the host refuse the result (it cannot fit in place). */
    if (g_host->resize(temp, n + 8) != ZARNU_OK) return ZARNU_E_MEMORY;
    uint8_t* t = g_host->memory(temp);
    memcpy(t, head, 8);
    memcpy(t + 8, block + si->Position, n);
  }
  si->Size = n + 8 + (Mode("badrest") ? 1 : 0);
  return ZARNU_OK;
}
#endif
