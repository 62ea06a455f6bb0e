/* Test-only stand-in for the closed Oodle codec library.
 *
 * It exports the two entry points the Oodle binding resolves, with the same
 * argument lists, and implements a small deterministic LZ77 codec of its own:
 *
 *   byte 0      compressor number the stream was made with
 *   byte 1      level
 *   bytes 2..5  decompressed length, little-endian
 *   then tokens: 0x00..0x7F  literal run of (t + 1) bytes that follow
 *                0x80..0xFF  match of (t & 0x7F) + 3 bytes, then a 16-bit
 *                            little-endian distance (1..65535)
 *
 * The compressor's search window, longest match and hash table size depend
 * on the level and the compressor number, and both are written into the
 * header, so a stream recompresses to the same bytes only with the exact
 * compressor number and level that made it. The decompressor reads only the
 * stream; it never needs the compressor number.
 *
 * Both calls also check the fixed arguments the host must pass (zeros, and
 * the final 3 of the decompressor) and fail when they differ, so a host that
 * passes them in the wrong order or too few of them is caught.
 *
 * STANDIN_BAD_LENGTHS builds a faulty library that does the same work but
 * reports impossible sizes: more compressed bytes than any destination
 * could hold, and one decompressed byte more than was asked for.
 *
 * STANDIN_OTHER_VERSION builds a library that reads the same streams but
 * compresses differently (another hash table size), like a different
 * version of the real library.
 *
 * STANDIN_DECORATED builds a variant that exports the two functions only
 * under decorated names; the build links them under placeholder names of
 * the same length and renames them in the linked file.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

#ifdef STANDIN_DECORATED
#define STANDIN_COMPRESS _OodleLZ_Comprespp40     /* becomes _OodleLZ_Compress@40 */
#define STANDIN_DECOMPRESS _OodleLZ_Decomprespp56 /* becomes _OodleLZ_Decompress@56 */
#else
#define STANDIN_COMPRESS OodleLZ_Compress
#define STANDIN_DECOMPRESS OodleLZ_Decompress
#endif

enum { kHeaderSize = 6, kMinMatch = 3, kMaxLiteralRun = 128, kMaxHashBits = 14 };

/* Number of compress calls, for tests that count the levels tried. */
STANDIN_EXPORT long StandinCompressCalls;

static int KnownCompressor(int compressor) {
  return compressor == 7 || compressor == 8 || compressor == 9 || compressor == 11 ||
         compressor == 13;
}

static void PutLiterals(const uint8_t* src, intptr_t count, uint8_t** out) {
  while (count > 0) {
    const intptr_t run = count < kMaxLiteralRun ? count : kMaxLiteralRun;
    *(*out)++ = (uint8_t)(run - 1);
    memcpy(*out, src, (size_t)run);
    *out += run;
    src += run;
    count -= run;
  }
}

/* Returns the compressed size, or 0 on failure. The destination must hold
 * rawLen + rawLen / 128 + 7 bytes. */
STANDIN_EXPORT intptr_t STANDIN_COMPRESS(int compressor, const void* rawBuf, intptr_t rawLen,
                                         void* compBuf, int level, const void* options,
                                         const void* dictionaryBase, const void* lrm,
                                         void* scratchMem, intptr_t scratchSize) {
  __atomic_fetch_add(&StandinCompressCalls, 1, __ATOMIC_RELAXED);
  if (!KnownCompressor(compressor) || level < 1 || level > 9 || rawLen < 0 ||
      rawLen > INT32_MAX || options || dictionaryBase || lrm || scratchMem || scratchSize)
    return 0;
  const uint8_t* src = (const uint8_t*)rawBuf;
  uint8_t* out = (uint8_t*)compBuf;
  const intptr_t window = (intptr_t)32 << level;              /* 64 .. 16384 */
  const intptr_t max_match = kMinMatch + 14 * level;           /* 17 .. 129 */
#ifdef STANDIN_OTHER_VERSION
  const int hash_bits = 10 + (compressor + level + 2) % 5;
#else
  const int hash_bits = 10 + (compressor + level) % 5; /* 10 .. 14 */
#endif
  const uint32_t mask = (1u << hash_bits) - 1;
  int32_t* table = (int32_t*)malloc(sizeof(int32_t) << kMaxHashBits);
  if (!table) return 0;
  memset(table, 0xFF, sizeof(int32_t) << hash_bits);

  *out++ = (uint8_t)compressor;
  *out++ = (uint8_t)level;
  for (int i = 0; i < 4; ++i) *out++ = (uint8_t)((uint32_t)rawLen >> (8 * i));

  intptr_t pos = 0, literal_start = 0;
  while (pos + kMinMatch <= rawLen) {
    const uint32_t key = (uint32_t)src[pos] | (uint32_t)src[pos + 1] << 8 |
                         (uint32_t)src[pos + 2] << 16;
    const uint32_t h = (key * 2654435761u) >> (32 - hash_bits) & mask;
    const intptr_t candidate = table[h];
    table[h] = (int32_t)pos;
    if (candidate >= 0 && pos - candidate <= window &&
        memcmp(src + candidate, src + pos, kMinMatch) == 0) {
      intptr_t len = kMinMatch;
      while (pos + len < rawLen && len < max_match && src[candidate + len] == src[pos + len]) ++len;
      PutLiterals(src + literal_start, pos - literal_start, &out);
      const intptr_t distance = pos - candidate;
      *out++ = (uint8_t)(0x80 | (len - kMinMatch));
      *out++ = (uint8_t)distance;
      *out++ = (uint8_t)(distance >> 8);
      pos += len;
      literal_start = pos;
    } else {
      ++pos;
    }
  }
  PutLiterals(src + literal_start, rawLen - literal_start, &out);
  free(table);
#ifdef STANDIN_BAD_LENGTHS
  return 2 * rawLen + (1 << 20);
#else
  return out - (uint8_t*)compBuf;
#endif
}

/* Returns the number of bytes produced (the stream's decompressed length),
 * or 0 when the stream is damaged or would not fit into rawLen bytes. */
STANDIN_EXPORT intptr_t STANDIN_DECOMPRESS(const void* compBuf, intptr_t compBufSize, void* rawBuf,
                                           intptr_t rawLen, int fuzzSafe, int checkCRC,
                                           int verbosity, void* decBufBase, intptr_t decBufSize,
                                           void* fpCallback, void* callbackUserData,
                                           void* decoderMemory, intptr_t decoderMemorySize,
                                           int threadPhase) {
  if (fuzzSafe || checkCRC || verbosity || decBufBase || decBufSize || fpCallback ||
      callbackUserData || decoderMemory || decoderMemorySize || threadPhase != 3)
    return 0;
  const uint8_t* in = (const uint8_t*)compBuf;
  uint8_t* dst = (uint8_t*)rawBuf;
  if (compBufSize < kHeaderSize || rawLen < 0 || !KnownCompressor(in[0]) || in[1] < 1 || in[1] > 9)
    return 0;
  const intptr_t length = (intptr_t)((uint32_t)in[2] | (uint32_t)in[3] << 8 |
                                     (uint32_t)in[4] << 16 | (uint32_t)in[5] << 24);
  if (length > rawLen) return 0;
  intptr_t ip = kHeaderSize, op = 0;
  while (op < length) {
    if (ip >= compBufSize) return 0;
    const uint8_t token = in[ip++];
    if (token < 0x80) {
      const intptr_t run = token + 1;
      if (run > compBufSize - ip || run > length - op) return 0;
      memcpy(dst + op, in + ip, (size_t)run);
      ip += run;
      op += run;
    } else {
      if (compBufSize - ip < 2) return 0;
      const intptr_t len = (token & 0x7F) + kMinMatch;
      const intptr_t distance = in[ip] | in[ip + 1] << 8;
      ip += 2;
      if (distance == 0 || distance > op || len > length - op) return 0;
      for (intptr_t i = 0; i < len; ++i, ++op) dst[op] = dst[op - distance];
    }
  }
#ifdef STANDIN_BAD_LENGTHS
  return rawLen + 1;
#else
  return op;
#endif
}
