// Checksums: CRC-32 (zlib's) for stream records, XXH3-64 for whole inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnu {

uint32_t CRC32(const void* data, size_t size, uint32_t crc = 0);

// Incremental XXH3-64.
class Hash64 {
 public:
  Hash64();
  ~Hash64();
  Hash64(const Hash64&) = delete;
  Hash64& operator=(const Hash64&) = delete;
  void Update(const void* data, size_t size);
  uint64_t Digest() const;

 private:
  void* state_;
};

}  // namespace zarnu
