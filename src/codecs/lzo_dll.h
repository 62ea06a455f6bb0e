// Binding of liblzo2, linked from the system library. Available once
// lzo_init() has accepted the library at start-up. Callers use the LZO1X,
// LZO1C and LZO2A compressors and safe decompressors.
#pragma once

#include <lzo/lzo1c.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo2a.h>
#include <lzo/lzoconf.h>

namespace zarnu {

void LoadLZOLibrary();
void ReleaseLZOLibrary();
bool LZOLoaded();

}  // namespace zarnu
