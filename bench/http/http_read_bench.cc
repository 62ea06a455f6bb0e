// Reads one URL to its end the way the program reads its input (TDownloadStream
// behind the 64 KiB TBufferedRead) and prints the byte count, the CRC-32 of
// the bytes and the throughput.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "http/download_stream.h"
#include "support/buffered_stream.h"
#include "support/checksum.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_read_bench URL\n");
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    zarnu::TBufferedRead in(std::make_unique<zarnu::TDownloadStream>(argv[1]));
    std::vector<uint8_t> buf(65536);
    int64_t total = 0;
    uint32_t crc = 0;
    for (;;) {
      const int64_t n = in.Read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n <= 0) break;
      crc = zarnu::CRC32(buf.data(), static_cast<size_t>(n), crc);
      total += n;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld %08x %.3f %.1f\n", static_cast<long long>(total), crc, seconds,
                static_cast<double>(total) / 1e6 / seconds);
    return 0;
  } catch (const zarnu::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", e.ClassName(), e.what());
    return 1;
  }
}
