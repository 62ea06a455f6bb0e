/*
 * Wraps the dynamic loader and the directory search for the codec bindings. A binding loads a
 * file, then looks up its entry points through a TLibraryResolver, which closes the library and
 * raises when a required one is missing. After such a failure the binding must not use its own
 * copy of the handle.
 */
#include "codecs/dynlib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/errors.h"

namespace zarnu {

TLibHandle LoadLibraryFile(const std::string& path) {
  // RTLD_LOCAL keeps one codec library's symbols from resolving another's.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetLibrarySymbol(TLibHandle handle, const char* name) {
  // On glibc a null handle is RTLD_DEFAULT, so dlsym would search the program's own global symbols
  // instead of failing.
  if (handle == nullptr) return nullptr;
  return ::dlsym(handle, name);
}

void FreeLibraryHandle(TLibHandle handle) {
  if (handle != nullptr) ::dlclose(handle);
}

bool MatchesMask(const std::string& name, const std::string& mask) {
  return ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

std::vector<std::string> ListMatchingFiles(const std::string& dir, const std::string& mask) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
    struct stat st {};
    // stat follows links, so a link to a regular file is listed too. The joined path is right only
    // when dir ends in '/'.
    if (::stat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = dir + n;
  return names;
}

void RaiseMissingEntryPoint(const char* source, int line, const std::string& path,
                            const char* entry) {
  throw EAssertionFailed("Assertion failure (" + std::string(source) + ", line " +
                         std::to_string(line) + "): " + path + " does not export " + entry);
}

void* TLibraryResolver::Required(const char* entry, int line) {
  void* p = GetLibrarySymbol(handle_, entry);
  if (p == nullptr) {
    FreeLibraryHandle(handle_);
    // Clearing handle_ makes later lookups return null instead of touching a closed library.
    handle_ = nullptr;
    RaiseMissingEntryPoint(source_, line, path_, entry);
  }
  return p;
}

void* TLibraryResolver::RequiredAny(const std::vector<std::string>& entries, const char* reported,
                                    int line) {
  // The order of entries is the order of preference.
  for (const auto& e : entries)
    if (void* p = GetLibrarySymbol(handle_, e.c_str())) return p;
  FreeLibraryHandle(handle_);
  handle_ = nullptr;
  RaiseMissingEntryPoint(source_, line, path_, reported);
}

}  // namespace zarnu
