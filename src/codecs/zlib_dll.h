// Binding of zlib, linked from the system library and always available.
// The precompressors call zlib's own functions (deflateInit2_, deflate,
// deflateReset, deflateEnd, inflate*) through <zlib.h>.
#pragma once

#include <zlib.h>

#include <string>

#include "support/errors.h"

namespace zarnu {

ZARNU_DECLARE_EXCEPTION(EZLibError, Exception);
ZARNU_DECLARE_EXCEPTION(EZCompressionError, EZLibError);

void LoadZLibLibrary();
void ReleaseZLibLibrary();
bool ZLibLoaded();

// zlib's text for a result code: "file error", "stream error", "data
// error", "insufficient memory", "buffer error", "incompatible version".
std::string ZLibErrorText(int code);
[[noreturn]] void RaiseZCompressionError(int code);

}  // namespace zarnu
