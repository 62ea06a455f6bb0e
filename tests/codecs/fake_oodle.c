/* A stand-in Oodle library for the loader tests. Its compressor returns
 * FAKE_ID so a test can tell which file was loaded. With FAKE_DECORATED
 * the entry points get placeholder names that the build renames to
 * "_OodleLZ_Compress@40" and "_OodleLZ_Decompress@56" (a linker cannot
 * produce such names directly). FAKE_NO_DECOMPRESS leaves that one out. */
#include <stdint.h>

#ifdef FAKE_DECORATED
#define COMPRESS_NAME OodleLZ_Compress_40_
#define DECOMPRESS_NAME OodleLZ_Decompress_56_
#else
#define COMPRESS_NAME OodleLZ_Compress
#define DECOMPRESS_NAME OodleLZ_Decompress
#endif

intptr_t COMPRESS_NAME(int32_t compressor, const void* src, intptr_t n, void* dst, int32_t level,
                       const void* a, const void* b, const void* c) {
  (void)compressor; (void)src; (void)n; (void)dst; (void)level; (void)a; (void)b; (void)c;
  return FAKE_ID;
}
#ifndef FAKE_NO_DECOMPRESS
intptr_t DECOMPRESS_NAME(const void* src, intptr_t n, void* dst, intptr_t m, int32_t a, int32_t b,
                         int32_t c, void* d, intptr_t e, void* f, void* g, void* h, intptr_t i,
                         int32_t phase) {
  (void)src; (void)n; (void)dst; (void)a; (void)b; (void)c; (void)d; (void)e; (void)f; (void)g;
  (void)h; (void)i;
  return phase == 3 ? m : -1;
}
#endif
