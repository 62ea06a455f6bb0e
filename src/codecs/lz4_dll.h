// Binding of liblz4, linked from the system library and always available.
// Callers use LZ4_decompress_safe, LZ4F_compressFrame and LZ4_compress_HC.
#pragma once

#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>

namespace zarnu {

void LoadLZ4Library();
void ReleaseLZ4Library();
bool LZ4Loaded();

}  // namespace zarnu
