// Binding of the xcompress library ("libxcompress.so", then "xcompress.so"
// in the program directory). Nothing calls it: it is loaded, its three
// entry points are checked, and it is released at exit.
#pragma once

#include <string>

namespace zarnu {

void LoadLZXLibrary(const std::string& program_dir);
void ReleaseLZXLibrary();
bool LZXLoaded();
const std::string& LZXLibraryPath();

}  // namespace zarnu
