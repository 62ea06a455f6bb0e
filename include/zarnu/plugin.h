/* The plug-in boundary of zarnu: a small, versioned C ABI.
 *
 * A plug-in is a shared library placed in the program's directory. It adds
 * codecs of its own (precompressor ID 0) and, more usefully, announces
 * candidate streams (TCandidateSI) for the built-in precompressors, whose
 * formats carry no signature of their own (LZ4, LZO, Zstandard).
 *
 * ---------------------------------------------------------------------------
 * Finding the plug-in
 * ---------------------------------------------------------------------------
 * At start-up the program lists its own directory (the directory of the
 * running executable; the system's library path is never searched) and
 * collects the files whose names match "<program name>*.so" (for the program
 * "zarnu": "zarnu*.so"). The matches are tried in byte-wise sorted order of
 * their names; the first that loads is THE plug-in and no other match is
 * tried, even if the loaded one then lacks a required export (which stops
 * start-up with an assertion message). The bundled scanner is named
 * "zarnu~scanner.so": "~" sorts after every letter, digit, "-", "_" and ".",
 * so a third-party plug-in named, for example, "zarnu-myformat.so" placed in
 * the program directory is tried first and takes the bundled one's place.
 *
 * A plug-in is native code that runs inside the program with the program's
 * rights. Loading the plug-in the user placed in the program directory is
 * the job; install only plug-ins you trust, and keep the program directory
 * writable only by those who may change the program.
 *
 * ---------------------------------------------------------------------------
 * The exports
 * ---------------------------------------------------------------------------
 * All seven functions use the platform's C calling convention and plain C
 * types. Three are required (Zarnu_Init, Zarnu_Codecs, Zarnu_Scan1); the
 * others may be left out, and the program then skips the call. Declare them
 * with ZARNU_PLUGIN_EXPORT in exactly these forms (the typedefs below give
 * the same signatures as pointer types).
 *
 * Every function that returns int returns ZARNU_OK (0) on success and a
 * non-zero ZARNU_E_* code on failure. No C++ exception, longjmp or signal may
 * leave a plug-in function. What a failure means:
 *   Zarnu_Init     the instance is not used: none of its calls follow, and
 *                  Zarnu_Free is not called for it (ZARNU_E_VERSION: the
 *                  host's ABI version is not supported).
 *   Zarnu_Codecs   the codec list delivered so far is discarded.
 *   Zarnu_Scan1/2  the plug-in's scan of this chunk ends; the records it
 *                  added before failing are kept (after the host's checks).
 *   Zarnu_Process  the run ends with an error (message: see report_error).
 *   Zarnu_Restore  the decode ends with an error (message: see report_error).
 *
 * ---------------------------------------------------------------------------
 * Order and threads
 * ---------------------------------------------------------------------------
 * The calls carry no instance handle; the program makes several "instances"
 * by calling Zarnu_Init several times. The plug-in sees:
 *   1. At start-up: Zarnu_Init(host, version, "", empty table),
 *      Zarnu_Codecs, Zarnu_Free.
 *   2. For each run: one Zarnu_Init per worker, one after another on the
 *      main thread (encoding: with the method list; decoding: with ""); then
 *      scans, Process and Restore calls from the workers; at the end of a
 *      run one Zarnu_Free per worker that was initialised, on the main
 *      thread.
 * Zarnu_Init, Zarnu_Codecs and Zarnu_Free come from the main thread only,
 * never while workers run. Scan, Process and Restore calls come from several
 * threads at once, each with its own arguments: the plug-in must be safe for
 * concurrent calls on distinct arguments (keep no mutable global state, or
 * lock it).
 *
 * Encoding, per chunk on the chunk's worker: Zarnu_Scan1, then the host
 * sorts Info2 by Position, then Zarnu_Scan2; then the built-in
 * precompressors (ID 1..5) run their own scans and take the candidates
 * addressed to them, so a candidate added in Zarnu_Scan1 is decompressed in
 * the same chunk. Afterwards every TEncodeSI with ID 0 in Info1 is verified
 * with Zarnu_Process (on any worker); decoding rebuilds the stored streams of
 * ID 0 with Zarnu_Restore.
 *
 * ---------------------------------------------------------------------------
 * Objects and memory
 * ---------------------------------------------------------------------------
 * Streams and record stores are the host's objects, reached through opaque
 * handles and the function table ZarnuHost handed to Zarnu_Init. A handle is
 * valid only during the call that received it. The host table and the codec
 * table stay valid until the program ends and may be kept.
 *
 * Memory streams (every stream argument except Restore's Output):
 *   memory()   the stream's bytes; valid until the next write/resize of the
 *              same stream. The slot output of the scans and MemInput2 of
 *              Process never move (stable address); Temp may move.
 *   size(), position(), set_position(), write() (at the position, growing
 *   the stream), resize().
 *   acquire()/release(): the lock of the shared slot output (Process's
 *   MemInput2, which other workers read and append to at the same time):
 *   take the position and append restore information only between them.
 *   On other streams they do nothing.
 * Restore's Output, when not NULL, is any output stream: memory() returns
 *   NULL and only write() is meaningful.
 * The chunk (Scan's mem_input, Process's mem_input1) and Restore's
 *   mem_input refuse write() and resize(); an in-place Restore writes its
 *   bytes through memory().
 * All texts are UTF-8, NUL-terminated. Texts passed to the plug-in are lent
 * for the call, except the codec table (see above).
 *
 * Record stores: Info1 holds TEncodeSI (36 bytes), Info2 TCandidateSI
 * (24 bytes); add_record checks the size. Records are copied in and out.
 *
 * ---------------------------------------------------------------------------
 * What the host checks
 * ---------------------------------------------------------------------------
 * Nothing a plug-in reports is used unchecked; a record that fails a check
 * is dropped (Info1, Info2) or the result is refused (Process, Restore):
 *  - Info2 records added by a scan: MemPos <= Position < MemPos + AvailSize,
 *    0 < OldSize, Position + OldSize <= MemPos + TotalSize, ID < 16,
 *    Codec < 16, Status 0 or 1 (a candidate is never taken as verified).
 *  - Info1 records added by a scan: ID equal to the scan's own ID, Codec
 *    < 16, Status 0 or 1, ActualPosition < AvailSize, ActualPosition +
 *    OriginalSize <= TotalSize, OriginalSize > 0, the decompressed data
 *    (StorePosition, UnpackedSize) and any restore information (InfoPosition,
 *    InfoSize) inside Output between its position at the start of the call
 *    and its end, and
 *    Checksum equal to the CRC-32 (zlib's crc32) of the OriginalSize bytes
 *    at ActualPosition. Output's position is then set to the end of the
 *    last data kept.
 *  - Process: only Codec, Option, Status, InfoPosition, InfoSize and
 *    Reserved may change; Status 3 needs Codec < 16 and restore information
 *    inside MemInput2. Anything else turns the record into Status 2 (stored
 *    raw).
 *  - Restore: ID, Codec, Option and Position must not change. With Output,
 *    Size must equal the number of bytes written to Output; without Output
 *    (restore in place), the rebuilt bytes are left at Position in MemInput
 *    and Size may not exceed the stored Size it had on entry.
 *
 * ---------------------------------------------------------------------------
 * Versioning
 * ---------------------------------------------------------------------------
 * ZARNU_PLUGIN_ABI_VERSION is (major << 16) | minor. Zarnu_Init receives the
 * host's version; a plug-in accepts it when the major part equals its own
 * and the minor part is at least its own (return ZARNU_E_VERSION otherwise).
 * Later minor versions only append fields to ZarnuHost; host->size tells how
 * many bytes of the table are present. ZARNU_ABI_COMPATIBLE does the check.
 */
#ifndef ZARNU_PLUGIN_H
#define ZARNU_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "zarnu/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARNU_PLUGIN_ABI_VERSION 0x00010000u /* 1.0 */
#define ZARNU_ABI_MAJOR(v) ((uint32_t)(v) >> 16)
#define ZARNU_ABI_MINOR(v) ((uint32_t)(v)&0xFFFFu)

#if defined(__GNUC__)
#define ZARNU_ABI_UNUSED __attribute__((unused))
#else
#define ZARNU_ABI_UNUSED
#endif
/* True when a host of version `host` can run a plug-in built for `plugin`. */
static ZARNU_ABI_UNUSED int ZARNU_ABI_COMPATIBLE(uint32_t host, uint32_t plugin) {
  return ZARNU_ABI_MAJOR(host) == ZARNU_ABI_MAJOR(plugin) &&
         ZARNU_ABI_MINOR(host) >= ZARNU_ABI_MINOR(plugin);
}

#if defined(__GNUC__)
#define ZARNU_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define ZARNU_PLUGIN_EXPORT
#endif

/* Result codes. */
enum {
  ZARNU_OK = 0,
  ZARNU_E_FAILED = 1,   /* generic failure */
  ZARNU_E_VERSION = 2,  /* unsupported host ABI version */
  ZARNU_E_MEMORY = 3,   /* out of memory */
  ZARNU_E_ARGUMENT = 4, /* bad argument (wrong record size, bad position, NULL) */
  ZARNU_E_STREAM = 5    /* a stream operation failed (cannot seek, write error) */
};

/* Opaque handles to host objects; valid only during the call that got them. */
typedef struct ZarnuStream ZarnuStream;
typedef struct ZarnuInfoStore ZarnuInfoStore;
typedef struct ZarnuCodecList ZarnuCodecList;

/* A counted list of UTF-8 names. */
typedef struct ZarnuNameList {
  uint32_t count;
  const char* const* names;
} ZarnuNameList;

/* The program's codec table: entries[i] lists the codec names of the
 * precompressor with ID i (entries[0] is the plug-in's own list), and
 * entries[i].names[j] is the codec with Codec j. Empty (count 0) at
 * start-up, while the table is being built. */
typedef struct ZarnuCodecTable {
  uint32_t count;
  const ZarnuNameList* entries;
} ZarnuCodecTable;

/* The host's functions. Functions returning int return ZARNU_OK or ZARNU_E_*;
 * none of them raises anything. */
typedef struct ZarnuHost {
  uint32_t abi_version; /* ZARNU_PLUGIN_ABI_VERSION of the host */
  uint32_t size;        /* sizeof(ZarnuHost) of the host */

  /* Streams. */
  uint8_t* (*memory)(ZarnuStream* s);          /* NULL for a non-memory stream */
  int64_t (*stream_size)(ZarnuStream* s);      /* negative on error */
  int64_t (*position)(ZarnuStream* s);         /* negative on error */
  int (*set_position)(ZarnuStream* s, int64_t position); /* 0 <= position <= size */
  /* Writes all `count` bytes at the position and advances it; grows the
   * stream as needed. */
  int (*write)(ZarnuStream* s, const void* data, int64_t count);
  /* Sets the size (growing keeps the content; the position is kept, or cut
   * to the new size). */
  int (*resize)(ZarnuStream* s, int64_t size);
  void (*acquire)(ZarnuStream* s);
  void (*release)(ZarnuStream* s);

  /* Record stores. */
  int (*add_record)(ZarnuInfoStore* store, const void* record, uint32_t record_size);
  int (*get_record)(ZarnuInfoStore* store, int32_t index, void* record, uint32_t record_size);
  int32_t (*record_count)(ZarnuInfoStore* store);

  /* Zarnu_Codecs: appends one codec name (copied by the host). */
  int (*add_codec)(ZarnuCodecList* list, const char* name);

  /* Gives the message that the host reports when the current Process or
   * Restore call returns an error (copied; per thread). */
  void (*report_error)(const char* message);
} ZarnuHost;

/* The exports, as pointer types (the host resolves them by these names). */
typedef int (*Zarnu_Init_t)(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                            const ZarnuCodecTable* codec_table);
typedef void (*Zarnu_Free_t)(void);
typedef int (*Zarnu_Codecs_t)(ZarnuCodecList* list);
typedef int (*Zarnu_Scan_t)(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos, uint32_t avail_size,
                            uint32_t total_size, ZarnuStream* output, ZarnuStream* temp,
                            ZarnuInfoStore* info1, ZarnuInfoStore* info2);
typedef int (*Zarnu_Process_t)(ZarnuStream* mem_input1, ZarnuStream* mem_input2, ZarnuStream* temp,
                               TEncodeSI* stream_info);
typedef int (*Zarnu_Restore_t)(ZarnuStream* output, ZarnuStream* mem_input, ZarnuStream* temp,
                               TDecodeSI* stream_info);

/* Required. Called once per instance; `host` and `codec_table` stay valid
 * until the program ends. `methods` is the comma-separated method list of
 * the precomp command (names as the user typed them; compare without regard
 * to letter case), or "" (start-up, decoding). */
ZARNU_PLUGIN_EXPORT int Zarnu_Init(const ZarnuHost* host, uint32_t abi_version, const char* methods,
                                   const ZarnuCodecTable* codec_table);
/* Optional. Ends one instance started by a successful Zarnu_Init. */
ZARNU_PLUGIN_EXPORT void Zarnu_Free(void);
/* Required. Delivers the plug-in's own codec names, in Codec order (at most
 * 16), through host->add_codec(list, name). */
ZARNU_PLUGIN_EXPORT int Zarnu_Codecs(ZarnuCodecList* list);
/* Required. The plug-in's own search of one chunk. mem_input holds the chunk
 * (total_size bytes: the chunk's avail_size bytes followed by look-ahead);
 * mem_pos is the absolute input position of its first byte. Streams start
 * below avail_size and may run on to total_size. Add candidates for any
 * precompressor to info2 (Position absolute); add records of ID `id` to
 * info1 with their decompressed data appended to output. */
ZARNU_PLUGIN_EXPORT int Zarnu_Scan1(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream* output,
                                    ZarnuStream* temp, ZarnuInfoStore* info1, ZarnuInfoStore* info2);
/* Optional. Same arguments; info2 is now sorted by Position; takes the
 * candidates addressed to `id`. */
ZARNU_PLUGIN_EXPORT int Zarnu_Scan2(uint8_t id, ZarnuStream* mem_input, int64_t mem_pos,
                                    uint32_t avail_size, uint32_t total_size, ZarnuStream* output,
                                    ZarnuStream* temp, ZarnuInfoStore* info1, ZarnuInfoStore* info2);
/* Optional. Verifies one record of ID 0: mem_input1 is its chunk,
 * mem_input2 the slot output holding its decompressed data at StorePosition.
 * On success set Option and Status 3 (restore information, if any, appended
 * to mem_input2 under acquire/release, InfoPosition/InfoSize set). A record
 * that arrives with Status 2 or 3 has a known outcome. */
ZARNU_PLUGIN_EXPORT int Zarnu_Process(ZarnuStream* mem_input1, ZarnuStream* mem_input2,
                                      ZarnuStream* temp, TEncodeSI* stream_info);
/* Optional. Rebuilds one stream of ID 0 from the Size stored bytes at
 * Position in mem_input. With output: write the original bytes to it. With
 * output NULL: write them over the stored bytes at Position (never beyond
 * Position + Size, and never over a stored byte still to be read). Set Size
 * to the number of original bytes. */
ZARNU_PLUGIN_EXPORT int Zarnu_Restore(ZarnuStream* output, ZarnuStream* mem_input, ZarnuStream* temp,
                                      TDecodeSI* stream_info);

#ifdef __cplusplus
}
#endif

/* Layout checks: the tables cross the boundary by reference. */
#ifdef __cplusplus
#define ZARNU_STATIC_ASSERT static_assert
#else
#define ZARNU_STATIC_ASSERT _Static_assert
#endif
ZARNU_STATIC_ASSERT(offsetof(ZarnuNameList, names) == sizeof(void*), "ZarnuNameList layout");
ZARNU_STATIC_ASSERT(offsetof(ZarnuCodecTable, entries) == sizeof(void*), "ZarnuCodecTable layout");
ZARNU_STATIC_ASSERT(offsetof(ZarnuHost, memory) == 8, "ZarnuHost layout");
ZARNU_STATIC_ASSERT(sizeof(ZarnuHost) == 8 + 13 * sizeof(void*), "ZarnuHost layout (version 1.0)");
#undef ZARNU_STATIC_ASSERT

#endif /* ZARNU_PLUGIN_H */
