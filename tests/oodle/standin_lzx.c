/* Test-only stand-in for the closed LZX decompression library.
 *
 * The program only loads this library, checks its three entry points and
 * releases it, so the functions merely exist. STANDIN_LZX_INCOMPLETE leaves
 * out XMemDecompress, which must stop the program at start-up.
 */
#include <stddef.h>
#include <stdint.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT int32_t XMemCreateDecompressionContext(int32_t codec_type, const void* codec_params,
                                                      uint32_t flags, void** context) {
  (void)codec_type;
  (void)codec_params;
  (void)flags;
  if (context) *context = NULL;
  return -1;
}

#ifndef STANDIN_LZX_INCOMPLETE
STANDIN_EXPORT int32_t XMemDecompress(void* context, void* destination, size_t* destination_size,
                                      const void* source, size_t source_size) {
  (void)context;
  (void)destination;
  (void)source;
  (void)source_size;
  if (destination_size) *destination_size = 0;
  return -1;
}
#endif

STANDIN_EXPORT void XMemDestroyDecompressionContext(void* context) { (void)context; }
