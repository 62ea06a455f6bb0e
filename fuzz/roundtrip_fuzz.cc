// precomp then decode on inputs assembled from the fuzz bytes: pieces kept
// raw or compressed on the spot by zlib (raw deflate, zlib and gzip
// wrappers at several levels), Zstandard, LZ4 and LZO, some with a byte
// damaged afterwards. Every codec is enabled, the chunk is small so streams
// cross chunk boundaries, and the run must decode to the same bytes. The
// container's blocks must not depend on the thread count: one and three
// workers write the same blocks (see below for the options).
#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "fuzz_util.h"
#include "support/errors.h"
#include "zlib_bytes.h"

namespace {

using zarnu::fuzz::Bytes;

Bytes Deflate(const Bytes& in, int level, int window_bits) {
  return zarnu::testutil::ZlibCompress(in, level, 8, window_bits);
}

Bytes Compress(uint8_t kind, const Bytes& in) {
  Bytes out;
  if (in.empty()) return in;
  switch (kind % 8) {
    case 0: return in;
    case 1: return Deflate(in, 1 + kind / 8 % 9, -15);
    case 2: return Deflate(in, 1 + kind / 8 % 9, 15);
    case 3: return Deflate(in, 1 + kind / 8 % 9, 31);
    case 4:
      out.resize(ZSTD_compressBound(in.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1 + kind / 8 % 19));
      return out;
    case 5:
      out.resize(LZ4F_compressFrameBound(in.size(), nullptr));
      out.resize(LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr));
      return out;
    case 6: {
      out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
      const int n = LZ4_compress_HC(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(out.size()), 1 + kind / 8 % 12);
      out.resize(static_cast<size_t>(n));
      return out;
    }
    default: {
      static Bytes work(LZO1X_1_MEM_COMPRESS);
      out.resize(in.size() + in.size() / 16 + 64 + 3);
      lzo_uint n = out.size();
      lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data());
      out.resize(n);
      return out;
    }
  }
}

// Text-like bytes from a few seeds, so the streams compress.
Bytes Expand(const Bytes& seed, size_t n) {
  Bytes out;
  if (seed.empty()) return out;
  for (size_t i = 0; out.size() < n; ++i) out.push_back(seed[(i * 7 + i / 13) % seed.size()]);
  return out;
}

// The container's bytes with the empty blocks that only end a batch left
// out, and entry options zeroed unless `options`.
Bytes Layout(const Bytes& c, bool options) {
  Bytes out(c.begin(), c.begin() + 4);
  size_t p = 4;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, c.data() + at, 4);
    return v;
  };
  Bytes pending;  // empty blocks not yet known to be followed by data
  for (;;) {
    const int32_t count = static_cast<int32_t>(u32(p));
    const size_t start = p;
    p += 4;
    if (count < 0) break;
    if (count > 0) {
      uint64_t total;
      std::memcpy(&total, c.data() + p, 8);
      p += 8;
      const size_t entries = p;
      p += size_t(count) * 8 + total;
      for (int32_t i = 0; i < count; ++i) p += 4 + u32(p);
      Bytes block(c.begin() + static_cast<ptrdiff_t>(start), c.begin() + static_cast<ptrdiff_t>(p));
      if (!options)
        for (int32_t i = 0; i < count; ++i) block[entries - start + size_t(i) * 8 + 5] = 0;
      const uint32_t tail = u32(p);
      block.insert(block.end(), c.begin() + static_cast<ptrdiff_t>(p),
                   c.begin() + static_cast<ptrdiff_t>(p + 4 + tail));
      p += 4 + tail;
      out.insert(out.end(), pending.begin(), pending.end());
      pending.clear();
      out.insert(out.end(), block.begin(), block.end());
    } else {
      const uint32_t tail = u32(p);
      Bytes& to = tail == 0 ? pending : out;
      if (tail != 0) {
        out.insert(out.end(), pending.begin(), pending.end());
        pending.clear();
      }
      to.insert(to.end(), c.begin() + static_cast<ptrdiff_t>(start),
                c.begin() + static_cast<ptrdiff_t>(p + 4 + tail));
      p += 4 + tail;
    }
  }
  out.insert(out.end(), c.begin() + static_cast<ptrdiff_t>(p - 4), c.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnu::fuzz::LoadCodecsOnce();
  static const std::string methods = zarnu::fuzz::AllMethods();
  zarnu::fuzz::TFuzzReader r(data, size);
  const uint32_t chunk = 1024u << (r.U8() % 4);
  Bytes input;
  while (r.RestSize() > 0 && input.size() < (1 << 18)) {
    const uint8_t kind = r.U8();
    const uint8_t len = r.U8();
    const Bytes seed = r.Take(len % 32);
    Bytes piece = Compress(kind, Expand(seed, size_t{len} * 48));
    const uint8_t damage = r.U8();
    if (damage < 16 && !piece.empty()) piece[(size_t{damage} * 131) % piece.size()] ^= 0x40;
    input.insert(input.end(), piece.begin(), piece.end());
  }
  zarnu::TEncodeOptions options;
  options.Method = methods;
  options.ChunkSize = chunk;
  options.Threads = 1;
  const Bytes one = zarnu::fuzz::EncodeBytes(input, options);
  options.Threads = 3;
  const Bytes three = zarnu::fuzz::EncodeBytes(input, options);
  // The blocks must match. Where more than one option of a codec rebuilds a
  // stream, the option recorded depends on the shared option statistics,
  // which the workers update in the order they finish; so entry options may
  // differ, and then the other container must restore the input as well.
  bool options_differ = false;
  if (Layout(one, false) != Layout(three, false)) {
    zarnu::fuzz::Dump("input", input);
    zarnu::fuzz::Dump("t1", one);
    zarnu::fuzz::Dump("t3", three);
    std::abort();
  }
  options_differ = Layout(one, true) != Layout(three, true);
  if (options_differ && zarnu::fuzz::DecodeBytes(three.data(), three.size(), 1) != input) std::abort();
  for (uint32_t threads : {1u, 3u}) {
    const Bytes back = zarnu::fuzz::DecodeBytes(one.data(), one.size(), threads);
    if (back != input) std::abort();
  }
  return 0;
}
