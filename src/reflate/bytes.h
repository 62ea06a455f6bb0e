// Byte loads and compares shared by the match finders of the replay
// predictor and the cost-parse planner.
#ifndef ZARNU_REFLATE_BYTES_H
#define ZARNU_REFLATE_BYTES_H

#include <cstdint>
#include <cstring>

namespace zarnu::reflate {

// Four bytes as a little-endian value, whatever the host's byte order (the
// hashes and masks of the match finders are defined on it).
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// Two bytes as raw memory: compared for equality only.
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The top bits of v times a fixed odd multiplier: the multiplicative hash
// of four bytes (or fewer, masked) that several of the modelled encoders
// use, with their table sizes.
inline uint32_t MulHash(uint32_t v, unsigned bits) { return (v * 0x1E35A7BDu) >> (32 - bits); }

// How many of the 8 bytes at x and y are equal before the first that
// differs (8 when all are equal). Both ranges must be readable.
inline unsigned EqualPrefix8(const uint8_t* x, const uint8_t* y) {
  uint64_t u, v;
  std::memcpy(&u, x, 8);
  std::memcpy(&v, y, 8);
  const uint64_t d = u ^ v;
  if (d == 0) return 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return unsigned(__builtin_clzll(d)) / 8;
#else
  return unsigned(__builtin_ctzll(d)) / 8;
#endif
}

}  // namespace zarnu::reflate

#endif
