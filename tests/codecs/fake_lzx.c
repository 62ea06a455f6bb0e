/* A stand-in xcompress library for the loader tests; FAKE_NO_DECOMPRESS
 * leaves XMemDecompress out. */
int XMemCreateDecompressionContext(void) { return 0; }
#ifndef FAKE_NO_DECOMPRESS
int XMemDecompress(void) { return 0; }
#endif
int XMemDestroyDecompressionContext(void) { return 0; }
