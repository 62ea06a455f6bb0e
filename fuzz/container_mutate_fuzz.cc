// Decoding of damaged valid containers. A few real containers are made at
// start-up from streams of every codec family; the input picks one and
// overwrites, removes or inserts bytes in it. Decoding must then give the
// original input exactly or raise: a container whose integrity trailer is
// reached and untouched may never decode "successfully" to other bytes.
// (By the layout's rules any negative count ends the container, and the
// bytes after it are ignored unless they are a trailer; so damage that
// makes a count negative, or that moves the trailer out of its place after
// the terminator, ends decoding early without the check.)
#include <zlib.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>

#include "fuzz_util.h"
#include "support/errors.h"
#include "zlib_bytes.h"

namespace {

using zarnu::fuzz::Bytes;

Bytes Text(size_t n, uint32_t seed) {
  static const char* words[] = {"chunk ", "stream ", "block\n", "gap ", "entry ", "payload "};
  std::mt19937 rng(seed);
  Bytes s;
  while (s.size() < n)
    for (const char* c = words[rng() % 6]; *c; ++c) s.push_back(static_cast<uint8_t>(*c));
  return s;
}

Bytes Gzip(const Bytes& in, int level) { return zarnu::testutil::ZlibCompress(in, level, 8, 31); }

Bytes Zstd(const Bytes& in, int level) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level));
  return out;
}

Bytes LZ4Frame(const Bytes& in) {
  Bytes out(LZ4F_compressFrameBound(in.size(), nullptr));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr));
  return out;
}

struct Original {
  Bytes input, container;
};

// Inputs with streams in them, and their containers (made with two slots
// of a small chunk, so there are several blocks).
const std::vector<Original>& Originals() {
  static const std::vector<Original> all = [] {
    zarnu::fuzz::LoadCodecsOnce();
    std::vector<Original> v;
    const Bytes a = Text(6000, 1), b = Text(9000, 2);
    std::vector<Bytes> inputs;
    inputs.push_back(Gzip(a, 6));
    Bytes mixed = Text(700, 3);
    for (const Bytes& part : {Gzip(b, 9), Zstd(a, 3), Text(300, 4), LZ4Frame(b), Gzip(a, 1)})
      mixed.insert(mixed.end(), part.begin(), part.end());
    inputs.push_back(mixed);
    inputs.push_back(Text(5000, 5));
    zarnu::TEncodeOptions options;
    options.Method = zarnu::fuzz::AllMethods();
    options.ChunkSize = 16384;
    options.Threads = 2;
    for (const Bytes& in : inputs) v.push_back({in, zarnu::fuzz::EncodeBytes(in, options)});
    return v;
  }();
  return all;
}

// Where the reader, following the layout, meets the terminator; npos when
// the bytes end first.
size_t TerminatorAt(const Bytes& c) {
  size_t p = 4;
  auto u32 = [&](size_t at, uint32_t& v) {
    if (at + 4 > c.size()) return false;
    std::memcpy(&v, c.data() + at, 4);
    return true;
  };
  for (uint32_t v;;) {
    if (!u32(p, v)) return std::string::npos;
    const int32_t count = static_cast<int32_t>(v);
    if (count < 0) return p;
    p += 4;
    if (count > 0) {
      if (p + 8 > c.size()) return std::string::npos;
      uint64_t total;
      std::memcpy(&total, c.data() + p, 8);
      p += 8;
      if (total > c.size()) return std::string::npos;
      p += size_t(count) * 8 + total;
      for (int32_t i = 0; i < count; ++i) {
        if (!u32(p, v)) return std::string::npos;
        p += 4 + size_t{v};
      }
    }
    if (!u32(p, v)) return std::string::npos;
    p += 4 + size_t{v};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Original>& originals = Originals();
  zarnu::fuzz::TFuzzReader r(data, size);
  const Original& o = originals[r.U8() % originals.size()];
  const uint32_t threads = 1 + r.U8() % 3;
  Bytes c = o.container;
  // Edits: (kind, 16-bit position, value) triples.
  for (int edits = 0; r.RestSize() >= 4 && edits < 16; ++edits) {
    const uint8_t kind = r.U8();
    const size_t at = (r.U8() | size_t{r.U8()} << 8) % (c.size() + 1);
    const uint8_t value = r.U8();
    switch (kind % 4) {
      case 0: if (at < c.size()) c[at] = value; break;
      case 1: if (at < c.size()) c[at] ^= static_cast<uint8_t>(1u << (value % 8)); break;
      case 2: c.erase(c.begin() + static_cast<ptrdiff_t>(at), c.begin() + static_cast<ptrdiff_t>(std::min(c.size(), at + 1 + value % 16))); break;
      case 3: c.insert(c.begin() + static_cast<ptrdiff_t>(at), 1 + value % 8, value); break;
    }
  }
  // The trailer (the last 20 bytes) as the encoder wrote it, right after
  // the terminator that ends the container?
  const size_t t = 20;
  const bool trailer_intact = c.size() >= t + 8 && o.container.size() >= t &&
                              std::equal(c.end() - t, c.end(), o.container.end() - t) &&
                              TerminatorAt(c) == c.size() - t - 4;
  try {
    const Bytes out = zarnu::fuzz::DecodeBytes(c.data(), c.size(), threads);
    if (trailer_intact && out != o.input) {
      zarnu::fuzz::Dump("original", o.container);
      zarnu::fuzz::Dump("damaged", c);
      zarnu::fuzz::Dump("input", o.input);
      zarnu::fuzz::Dump("output", out);
      std::abort();
    }
  } catch (const zarnu::Exception&) {
  }
  return 0;
}
