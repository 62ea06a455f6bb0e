// Helpers shared by the fuzz targets: loading the codec libraries once,
// byte strings in and out of memory streams, and a reader that takes
// decisions from the front of a fuzz input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "container/container_format.h"
#include "container/options.h"
#include "container/pipeline.h"
#include "precompressors/builtin_precompressors.h"
#include "support/memory_stream.h"

namespace zarnu::fuzz {

using Bytes = std::vector<uint8_t>;

// The codec libraries, and the scanner plug-in from the build directory
// (ZARNU_PLUGIN_DIR), so candidates reach LZ4, LZO and Zstandard.
inline void LoadCodecsOnce() {
  static const bool loaded = [] {
    LoadCodecLibraries(ZARNU_PLUGIN_DIR "/", "zarnu");
    return true;
  }();
  (void)loaded;
}

// Every codec name of the built-in set, comma separated.
inline std::string AllMethods() {
  std::string methods;
  for (const auto& family : BuildCodecNameTable())
    for (const std::string& name : family) methods += (methods.empty() ? "" : ",") + name;
  return methods;
}

inline Bytes ToBytes(TCustomMemoryStream& s) {
  return Bytes(s.Memory(), s.Memory() + s.Size());
}

inline void Fill(TMemoryStream& s, const uint8_t* data, size_t size) {
  s.Clear();
  if (size) s.WriteBuffer(data, static_cast<int64_t>(size));
  s.SetPosition(0);
}

// Decisions from the front of the input; reads past the end give zeros.
class TFuzzReader {
 public:
  TFuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{U8()} << (8 * i);
    return v;
  }
  const uint8_t* Rest() const { return data_ + pos_; }
  size_t RestSize() const { return size_ - pos_; }
  Bytes Take(size_t n) {
    n = n < RestSize() ? n : RestSize();
    Bytes b(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return b;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Encodes `input` with the built-in set; the container, magic included.
inline Bytes EncodeBytes(const Bytes& input, const TEncodeOptions& options,
                         const TPrecompressorFactory& factory = CreatePrecompressors) {
  TMemoryStream in, out;
  Fill(in, input.data(), input.size());
  Encode(options, in, out, factory);
  return ToBytes(out);
}

// Decodes a container (magic included); raises what the decoder raises.
inline Bytes DecodeBytes(const uint8_t* data, size_t size, uint32_t threads,
                         const TPrecompressorFactory& factory = CreatePrecompressors) {
  TMemoryStream in, out;
  Fill(in, data, size);
  if (!ReadMagic(in)) throw EContainerError("not a container");
  TDecodeOptions options;
  options.Threads = threads;
  Decode(options, in, out, factory);
  return ToBytes(out);
}

// With ZARNU_FUZZ_DUMP=dir, keeps `bytes` as dir/name, to look at what a
// failing input made.
inline void Dump(const char* name, const Bytes& bytes) {
  if (const char* dir = std::getenv("ZARNU_FUZZ_DUMP")) {
    if (FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace zarnu::fuzz
