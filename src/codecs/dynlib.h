// Shared-object loading for the codec library bindings. This is the only
// place that calls dlopen/dlsym/dlclose.
//
// Libraries are always loaded by full path from the program's own
// directory; the system's library search path is never consulted for them.
#pragma once

#include <string>
#include <vector>

namespace zarnu {

using TLibHandle = void*;

// Loads the shared object at `path` (resolving all its symbols now); null
// when the file is missing or is not a loadable shared object.
TLibHandle LoadLibraryFile(const std::string& path);
// The address of the exported symbol `name`, or null.
void* GetLibrarySymbol(TLibHandle handle, const char* name);
void FreeLibraryHandle(TLibHandle handle);

// Wildcard match of a file name against a mask ("*" any run, "?" one
// character), letter case ignored.
bool MatchesMask(const std::string& name, const std::string& mask);
// Full paths of the regular files in `dir` (which ends in '/') whose names
// match `mask`, sorted by name so that the order does not depend on the
// file system.
std::vector<std::string> ListMatchingFiles(const std::string& dir, const std::string& mask);

// Raises EAssertionFailed for a required entry point missing from a loaded
// library: "Assertion failure (<source>, line <line>): <path> does not
// export <entry>".
[[noreturn]] void RaiseMissingEntryPoint(const char* source, int line, const std::string& path,
                                         const char* entry);

// A library being resolved: looks entry points up and, for a required one
// that is missing, frees the library and raises the assertion failure.
class TLibraryResolver {
 public:
  TLibraryResolver(TLibHandle handle, std::string path, const char* source)
      : handle_(handle), path_(std::move(path)), source_(source) {}
  void* Required(const char* entry, int line);
  void* Optional(const char* entry) { return GetLibrarySymbol(handle_, entry); }
  // The first of `entries` that the library exports, or the assertion for
  // `reported` when none is.
  void* RequiredAny(const std::vector<std::string>& entries, const char* reported, int line);

 private:
  TLibHandle handle_;
  std::string path_;
  const char* source_;
};

}  // namespace zarnu
