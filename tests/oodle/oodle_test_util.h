// Helpers shared by the Oodle tests: temporary program directories, test
// data, and direct calls into a stand-in library to make fixtures.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.h"

namespace zarnu::oodletest {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it.
using testutil::TTempDir;

// Compressible bytes: words from a small vocabulary with numbers mixed in.
inline std::vector<uint8_t> TextData(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"stream ", "kraken ", "level ",  "archive ", "data ",
                                       "block ",  "chunk ",  "option ", "\n",       "header "};
  std::vector<uint8_t> out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    if ((x >> 8) % 7 == 0) {
      const std::string n = std::to_string(x % 1000);
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  out.resize(size);
  return out;
}

// Bytes that do not compress.
inline std::vector<uint8_t> NoiseData(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint64_t x = seed + 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The stand-in library opened directly (not through the program's binding),
// to make streams for the fixtures and to decompress for checks.
class TStandinCodec {
 public:
  explicit TStandinCodec(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {
    if (handle_ == nullptr) throw std::runtime_error("cannot open " + path);
    compress_ = reinterpret_cast<Compress>(dlsym(handle_, "OodleLZ_Compress"));
    decompress_ = reinterpret_cast<Decompress>(dlsym(handle_, "OodleLZ_Decompress"));
    if (compress_ == nullptr || decompress_ == nullptr) throw std::runtime_error("no entry points");
  }
  ~TStandinCodec() { dlclose(handle_); }
  TStandinCodec(const TStandinCodec&) = delete;
  TStandinCodec& operator=(const TStandinCodec&) = delete;

  std::vector<uint8_t> Pack(int compressor, int level, const std::vector<uint8_t>& raw) const {
    std::vector<uint8_t> out(raw.size() + raw.size() / 128 + 16);
    const intptr_t n = compress_(compressor, raw.data(), static_cast<intptr_t>(raw.size()),
                                 out.data(), level, nullptr, nullptr, nullptr, nullptr, 0);
    if (n <= 0) throw std::runtime_error("stand-in compression failed");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  std::vector<uint8_t> Unpack(const std::vector<uint8_t>& packed, size_t raw_size) const {
    std::vector<uint8_t> out(raw_size);
    const intptr_t n = decompress_(packed.data(), static_cast<intptr_t>(packed.size()), out.data(),
                                   static_cast<intptr_t>(raw_size), 0, 0, 0, nullptr, 0, nullptr,
                                   nullptr, nullptr, 0, 3);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  using Compress = intptr_t (*)(int, const void*, intptr_t, void*, int, const void*, const void*,
                                const void*, void*, intptr_t);
  using Decompress = intptr_t (*)(const void*, intptr_t, void*, intptr_t, int, int, int, void*,
                                  intptr_t, void*, void*, void*, intptr_t, int);
  void* handle_;
  Compress compress_;
  Decompress decompress_;
};

}  // namespace zarnu::oodletest
