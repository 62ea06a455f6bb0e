// Start-up and exit of all codec library bindings.
//
// LoadCodecLibraries() runs the loaders in the fixed order plug-in, LZ4,
// LZO, LZX, Oodle, reflate, zlib, Zstandard, before the command line is
// looked at and before any worker starts; afterwards the loaded flags and
// entry points only change in ReleaseCodecLibraries() at exit. A missing
// library leaves its codecs unavailable; a loaded library lacking a
// required entry point raises EAssertionFailed ("Assertion failure
// (imports\<binding>, line N): <path> does not export <name>"), and the
// program must then stop before running any command.
#pragma once

#include <string>

#include "codecs/external_dll.h"
#include "codecs/lz4_dll.h"
#include "codecs/lzo_dll.h"
#include "codecs/lzx_dll.h"
#include "codecs/oodle_dll.h"
#include "codecs/reflate_dll.h"
#include "codecs/zlib_dll.h"
#include "codecs/zstd_dll.h"

namespace zarnu {

// `program_dir` ends in '/'; by default the running executable's directory
// and file name. On an assertion failure the bindings loaded before it stay
// loaded until ReleaseCodecLibraries().
void LoadCodecLibraries();
void LoadCodecLibraries(const std::string& program_dir, const std::string& program_name);
void ReleaseCodecLibraries();

}  // namespace zarnu
