// Binding of the reflate library (raw2hif_* and hif2raw_*), our own library
// linked into the program and always available.
#pragma once

#include "reflate/reflate_c.h"

namespace zarnu {

void LoadReflateLibrary();
void ReleaseReflateLibrary();
bool ReflateLoaded();

}  // namespace zarnu
