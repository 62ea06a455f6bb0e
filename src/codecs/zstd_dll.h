// Binding of libzstd, linked from the system library and always available.
// Callers use ZSTD_compress and ZSTD_decompress.
#pragma once

#include <zstd.h>

namespace zarnu {

void LoadZSTDLibrary();
void ReleaseZSTDLibrary();
bool ZSTDLoaded();

}  // namespace zarnu
