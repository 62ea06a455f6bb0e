/*
 * Gathers benchmark input from system files, from a seeded generator and from compressors run
 * in-process or through the shell. RealText and MachineCode share one tree walker that appends
 * whole files and may overshoot, so both cut the result to the exact size at the end. ToolDeflate
 * passes data through a private temporary directory and strips the gzip header from what the tool
 * wrote. Failures come back as empty buffers, which callers have to check for.
 */
#include "bench_data.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zlib_bytes.h"

namespace zarnu::bench {
namespace fs = std::filesystem;

namespace {

Bytes ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void AppendTree(const char* root, size_t size, Bytes& out) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  // Directory iteration order is unspecified; sorting makes the same file tree give the same bytes
  // on each run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (out.size() >= size) return;
    const Bytes b = ReadWhole(f.string());
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Parses a gzip member header (RFC 1952) and returns the offset of the
// deflate body, or 0 when `g` is not a gzip member.
size_t GzipBody(const Bytes& g) {
  // 18 bytes are the fixed 10-byte header plus the 8-byte trailer.
  if (g.size() < 18 || g[0] != 0x1f || g[1] != 0x8b || g[2] != 8) return 0;
  const uint8_t flags = g[3];
  size_t p = 10;
  if (flags & 4) {
    if (p + 2 > g.size()) return 0;
    // The extra field has a little-endian length: bytes 05 01 give 261, so p moves from 10 to 273.
    p += 2 + (g[p] | (g[p + 1] << 8));
  }
  // Name (8) and comment (16) are zero-terminated and stored in this order; without a terminator p
  // ends past the size and the result is 0.
  for (int bit : {8, 16})
    if (flags & bit) {
      while (p < g.size() && g[p] != 0) ++p;
      ++p;
    }
  if (flags & 2) p += 2;
  return p < g.size() ? p : 0;
}

}  // namespace

Bytes RealText(size_t size) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const size_t before = out.size();
    AppendTree("/usr/include", size, out);
    AppendTree("/usr/share/common-licenses", size, out);
    // A pass that added nothing means no readable files, and looping on would never end.
    if (out.size() == before) break;
  }
  if (out.empty()) {
    static const char* kWords[] = {"stream ", "block ", "window ", "length ", "distance\n", "literal ", "code "};
    uint32_t x = 1;
    while (out.size() < size) {
      x = x * 1103515245u + 12345u;
      const char* w = kWords[(x >> 16) % 7];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  out.resize(size);
  return out;
}

Bytes MachineCode(size_t size) {
  Bytes out;
  out.reserve(size);
  AppendTree("/usr/lib/x86_64-linux-gnu", size, out);
  AppendTree("/usr/bin", size, out);
  if (out.size() < size) {
    const Bytes fill = Noise(size - out.size(), 2);
    out.insert(out.end(), fill.begin(), fill.end());
  }
  out.resize(size);
  return out;
}

Bytes Noise(size_t size, uint32_t seed) {
  Bytes out(size);
  // The offset keeps the state nonzero even for seed 0; xorshift would stay at zero forever.
  uint64_t x = seed + 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

Bytes ZlibDeflate(const Bytes& data, int level, int mem_level, int window_bits) {
  return zarnu::testutil::ZlibCompress(data, level, mem_level, window_bits);
}

Bytes ZlibInflate(const Bytes& stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return {};
  Bytes out;
  uint8_t buf[1 << 16];
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : Bytes{};
}

Bytes ToolDeflate(const Bytes& data, const std::string& command) {
  std::string tmpl = (fs::temp_directory_path() / "zarnu-microbench-XXXXXX").string();
  // mkdtemp fills in the template in place, so the path is built only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  const fs::path dir(tmpl);
  WriteWhole((dir / "in").string(), data);
  // Every tool here writes gzip to standard output with -c.
  const std::string cmd = "cd '" + dir.string() + "' && " + command + " -c in > out.gz 2>/dev/null";
  Bytes body;
  if (std::system(cmd.c_str()) == 0) {
    const Bytes g = ReadWhole((dir / "out.gz").string());
    // The 8-byte gzip trailer stays at the end of the body.
    if (const size_t p = GzipBody(g); p != 0) body.assign(g.begin() + static_cast<std::ptrdiff_t>(p), g.end());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return body;
}

}  // namespace zarnu::bench
