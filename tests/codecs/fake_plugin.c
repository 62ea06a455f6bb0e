/* A stand-in plug-in library for the loader tests. It exports the required
 * entry points, the optional ones unless FAKE_MINIMAL, and leaves out
 * Zarnu_Scan1 when FAKE_NO_SCAN1 or Zarnu_Init when FAKE_NO_INIT. */
#ifndef FAKE_NO_INIT
int Zarnu_Init(void) { return 0; }
#endif
int Zarnu_Codecs(void) { return 0; }
#ifndef FAKE_NO_SCAN1
int Zarnu_Scan1(void) { return 0; }
#endif
#ifndef FAKE_MINIMAL
int Zarnu_Free(void) { return 0; }
int Zarnu_Scan2(void) { return 0; }
int Zarnu_Process(void) { return 0; }
int Zarnu_Restore(void) { return 0; }
#endif
