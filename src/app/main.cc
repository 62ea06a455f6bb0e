// zarnu: finds compressed streams in any input and stores them decompressed
// in a container that restores the input bit for bit.

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/endpoints.h"
#include "codecs/codec_libraries.h"
#include "support/console_output.h"
#include "support/errors.h"

int main(int argc, char** argv) {
  // Numbers are read and written with "." as the decimal point.
  std::setlocale(LC_ALL, "C");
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
