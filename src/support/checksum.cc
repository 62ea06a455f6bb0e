/*
 * Computes zlib's CRC-32 over a byte range and wraps a heap-allocated XXH3-64 state that lives as
 * long as its Hash64.
 */
#include "support/checksum.h"

#include <xxhash.h>
#include <zlib.h>

#include <limits>

#include "support/errors.h"

namespace zarnu {

// Passing the previous result as crc continues the checksum, so data split over several calls
// gives the same value as one call. A size of 0 returns crc unchanged.
uint32_t CRC32(const void* data, size_t size, uint32_t crc) {
  auto* p = static_cast<const Bytef*>(data);
  // zlib takes 32-bit lengths; feed large ranges in pieces.
  while (size > 0) {
    const uInt n = size > std::numeric_limits<uInt>::max() / 2 ? std::numeric_limits<uInt>::max() / 2
                                                               : static_cast<uInt>(size);
    crc = static_cast<uint32_t>(::crc32(crc, p, n));
    p += n;
    size -= n;
  }
  return crc;
}

Hash64::Hash64() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw EOutOfMemory("Out of memory");
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

Hash64::~Hash64() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void Hash64::Update(const void* data, size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

// Digest leaves the state as it was, so Update may go on afterwards.
uint64_t Hash64::Digest() const { return XXH3_64bits_digest(static_cast<XXH3_state_t*>(state_)); }

}  // namespace zarnu
