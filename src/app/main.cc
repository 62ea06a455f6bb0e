// zarnu: finds compressed streams in any input and stores them decompressed
// in a container that restores the input bit for bit.

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/cli.h"
#include "app/endpoints.h"
#include "codecs/codec_libraries.h"
#include "support/console_output.h"
#include "support/errors.h"

int main(int argc, char** argv) {
  // Numbers are read and written with "." as the decimal point.
  std::setlocale(LC_ALL, "C");
#if defined(__GLIBC__)
  // Every deflate stream's reconstruction allocates and frees a few MiB of
  // match-finder tables. With the allocator's default thresholds the freed
  // memory goes back to the system after each stream and comes back as
  // fresh pages (page faults) for the next; these keep it in the heap.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  zarnu::InstallOutputCleanup();
  try {
    zarnu::LoadCodecLibraries();
  } catch (const zarnu::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.Message().c_str());
    zarnu::ReleaseCodecLibraries();
    return 1;
  }
  int status;
  {
    zarnu::TConsoleOutput console;
    const std::vector<std::string> params(argv + 1, argv + argc);
    status = zarnu::RunCommandLine(params, console);
  }
  std::fflush(stdout);
  zarnu::ReleaseCodecLibraries();
  return status;
}
