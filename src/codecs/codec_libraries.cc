/*
 * Loads and releases the codec bindings in a fixed order; a loader that raises skips those after
 * it.
 */
#include "codecs/codec_libraries.h"

#include "support/text.h"

namespace zarnu {

void LoadCodecLibraries() { LoadCodecLibraries(ProgramDirectory(), ProgramName()); }

void LoadCodecLibraries(const std::string& program_dir, const std::string& program_name) {
  LoadPluginLibrary(program_dir, program_name);
  LoadLZ4Library();
  LoadLZOLibrary();
  LoadLZXLibrary(program_dir);
  LoadOodleLibrary(program_dir);
  LoadReflateLibrary();
  LoadZLibLibrary();
  LoadZSTDLibrary();
}

// Undoes the loads in reverse. The program also calls this after a failed load, when later
// bindings were not reached.
void ReleaseCodecLibraries() {
  ReleaseZSTDLibrary();
  ReleaseZLibLibrary();
  ReleaseReflateLibrary();
  ReleaseOodleLibrary();
  ReleaseLZXLibrary();
  ReleaseLZOLibrary();
  ReleaseLZ4Library();
  ReleasePluginLibrary();
}

}  // namespace zarnu
