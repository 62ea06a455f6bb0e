// Bit-level reader and writer for deflate streams (least significant bit
// first, as RFC 1951 packs them).
#ifndef ZARNU_REFLATE_BITS_H
#define ZARNU_REFLATE_BITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zarnu::reflate {

// Reads bits from a byte range. Reading past the end yields zero bits; the
// caller detects truncation with Overrun() (position beyond the data).
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Up to 32 bits starting at the current position, without consuming them.
  uint32_t Peek(unsigned n) const {
    const uint64_t byte = pos_ >> 3;
    uint64_t v = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&v, data_ + byte, 8);
      v = Le64(v);
    } else if (byte < size_) {
      for (size_t i = 0; i < size_ - byte; ++i) v |= uint64_t(data_[byte + i]) << (8 * i);
    }
    v >>= (pos_ & 7);
    return n == 0 ? 0u : uint32_t(v & ((uint64_t(1) << n) - 1));
  }
  void Skip(unsigned n) { pos_ += n; }
  uint32_t Get(unsigned n) {
    uint32_t v = Peek(n);
    pos_ += n;
    return v;
  }
  uint64_t BitPos() const { return pos_; }
  void SetBitPos(uint64_t p) { pos_ = p; }
  bool Overrun() const { return pos_ > uint64_t(size_) * 8; }
  size_t Size() const { return size_; }

 private:
  static uint64_t Le64(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
  }
  const uint8_t* data_;
  size_t size_;
  uint64_t pos_ = 0;
};

// Appends bits to a byte vector.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Writes the low n bits of v (n <= 32). Bits collect in a 64-bit
  // accumulator and leave it 64 at a time.
  void Put(uint32_t v, unsigned n) {
    const uint64_t x = v & ((uint64_t(1) << n) - 1);
    acc_ |= x << count_;
    if (count_ + n < 64) {
      count_ += n;
      return;
    }
    // The accumulator is full (count_ >= 32 here, as n <= 32): out with
    // it, and keep the bits of v that did not fit.
    const size_t at = out_.size();
    out_.resize(at + 8);
    uint8_t* const b = out_.data() + at;
    for (unsigned i = 0; i < 8; ++i) b[i] = uint8_t(acc_ >> (8 * i));
    acc_ = x >> (64 - count_);
    count_ = count_ + n - 64;
  }
  // Appends whole bytes; the output must be at a byte boundary.
  void Bytes(const uint8_t* p, size_t n) {
    FlushBytes();
    out_.insert(out_.end(), p, p + n);
  }
  // Bits still needed to reach a byte boundary.
  unsigned PadCount() const { return (8 - count_) & 7; }
  uint64_t BitCount() const { return uint64_t(out_.size()) * 8 + count_; }
  // Writes the partial last byte, if any.
  void Flush() {
    FlushBytes();
    if (count_ > 0) {
      out_.push_back(uint8_t(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }

 private:
  // Moves the whole bytes of the accumulator to the output.
  void FlushBytes() {
    while (count_ >= 8) {
      out_.push_back(uint8_t(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }

  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  unsigned count_ = 0;
};

}  // namespace zarnu::reflate

#endif
