// Binding of the plug-in library: the first file of the program directory
// whose name matches "<executable name without extension>*.so" (letter case
// ignored, listing sorted by name) that loads. Entry points are kept
// untyped; their C signatures belong to the plug-in interface
// (include/zarnu/plugin.h), where TExtPrecompressor casts them.
#pragma once

#include <string>

namespace zarnu {

struct TPluginEntryPoints {
  void* Init = nullptr;     // Zarnu_Init, required
  void* Free = nullptr;     // Zarnu_Free, optional
  void* Codecs = nullptr;   // Zarnu_Codecs, required
  void* Scan1 = nullptr;    // Zarnu_Scan1, required
  void* Scan2 = nullptr;    // Zarnu_Scan2, optional
  void* Process = nullptr;  // Zarnu_Process, optional
  void* Restore = nullptr;  // Zarnu_Restore, optional
};

// Start-up only. `program_dir` ends in '/'. Raises EAssertionFailed when the
// library that loads lacks a required entry point.
void LoadPluginLibrary(const std::string& program_dir, const std::string& program_name);
void ReleasePluginLibrary();

bool PluginLibraryLoaded();
// All null when no plug-in is loaded.
const TPluginEntryPoints& PluginEntryPoints();
// Full path of the loaded plug-in; empty when none.
const std::string& PluginLibraryPath();
// The file-name mask the plug-in is searched by, e.g. "zarnu*.so".
std::string PluginLibraryMask(const std::string& program_name);

}  // namespace zarnu
