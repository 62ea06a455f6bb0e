// A whole buffer compressed by zlib in one call, for tests, fuzz targets and
// benchmarks that need real deflate streams made in memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zarnu::testutil {

// window_bits as deflateInit2 takes it: -15..-9 raw deflate, 9..15 zlib
// (2-byte header, Adler-32 trailer), 25..31 gzip. Throws when zlib refuses
// the settings or cannot finish.
inline std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& data, int level, int mem_level = 8,
                                         int window_bits = -15, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2 refused the settings");
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace zarnu::testutil
