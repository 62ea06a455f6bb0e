// Adaptive binary arithmetic coder (a carry-propagating range coder over
// 16-bit probabilities) and an adaptive Exp-Golomb integer code on top.
// Everything is integer arithmetic, so both directions agree on every
// platform.
#ifndef ZARNU_REFLATE_RANGE_CODER_H
#define ZARNU_REFLATE_RANGE_CODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarnu::reflate {

// Probability that the next bit is 0, scaled to 16 bits.
struct BitCtx {
  uint16_t p = 32768;
};

// Contexts of one adaptive integer category.
struct IntCtx {
  BitCtx unary[41];
  BitCtx mant[40];
};

constexpr unsigned kAdaptShift = 5;
constexpr unsigned kMaxIntBits = 40;

class RangeEncoder {
 public:
  explicit RangeEncoder(std::vector<uint8_t>& out) : out_(out) {}

  void Bit(BitCtx& c, unsigned bit) {
    const uint32_t bound = (range_ >> 16) * c.p;
    if (!bit) {
      range_ = bound;
      c.p = uint16_t(c.p + ((65536u - c.p) >> kAdaptShift));
    } else {
      low_ += bound;
      range_ -= bound;
      c.p = uint16_t(c.p - (c.p >> kAdaptShift));
    }
    Normalize();
  }
  void Raw(uint64_t v, unsigned n) {
    while (n > 0) {
      --n;
      range_ >>= 1;
      if ((v >> n) & 1) low_ += range_;
      Normalize();
    }
  }
  void Int(IntCtx& c, uint64_t v) {
    const uint64_t x = v + 1;
    unsigned n = 63u - unsigned(__builtin_clzll(x));
    for (unsigned i = 0; i < n; ++i) Bit(c.unary[i], 1);
    if (n < kMaxIntBits) Bit(c.unary[n], 0);
    for (unsigned i = n; i-- > 0;) Bit(c.mant[i], unsigned(x >> i) & 1);
  }
  // Ends the code with the fewest bytes: a value inside the final interval
  // whose low 24 bits are zero, so that only its top byte is written and
  // the decoder's zero padding supplies the rest (range_ >= 2^24 here).
  void Finish() {
    low_ = (low_ + 0xFFFFFFu) & ~uint64_t{0xFFFFFFu};
    ShiftLow();
    ShiftLow();
  }

 private:
  void Normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      ShiftLow();
    }
  }
  void ShiftLow() {
    if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = uint8_t(low_ >> 32);
      uint8_t temp = cache_;
      do {
        // The code's first byte is always zero (the coded value is below
        // the initial range) and is not written.
        if (lead_) lead_ = false;
        else out_.push_back(uint8_t(temp + carry));
        temp = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = uint8_t(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>& out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  bool lead_ = true;
};

class RangeDecoder {
 public:
  // with_lead: the code still holds its leading zero byte (the first
  // layout of the restore information wrote it).
  RangeDecoder(const uint8_t* data, size_t size, bool with_lead = false) : data_(data), size_(size) {
    if (with_lead) Next();
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Next();
  }

  unsigned Bit(BitCtx& c) {
    const uint32_t bound = (range_ >> 16) * c.p;
    unsigned bit;
    if (code_ < bound) {
      range_ = bound;
      c.p = uint16_t(c.p + ((65536u - c.p) >> kAdaptShift));
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      c.p = uint16_t(c.p - (c.p >> kAdaptShift));
      bit = 1;
    }
    Normalize();
    return bit;
  }
  uint64_t Raw(unsigned n) {
    uint64_t v = 0;
    while (n > 0) {
      --n;
      range_ >>= 1;
      unsigned bit = 0;
      if (code_ >= range_) {
        code_ -= range_;
        bit = 1;
      }
      v = (v << 1) | bit;
      Normalize();
    }
    return v;
  }
  uint64_t Int(IntCtx& c) {
    unsigned n = 0;
    while (n < kMaxIntBits && Bit(c.unary[n])) ++n;
    uint64_t x = 1;
    for (unsigned i = n; i-- > 0;) x = (x << 1) | Bit(c.mant[i]);
    return x - 1;
  }
  // True when the decoder has read well past the end of its data: the
  // coded stream was damaged or cut.
  bool Overrun() const { return overrun_ > 8; }

 private:
  uint8_t Next() {
    if (pos_ < size_) return data_[pos_++];
    ++overrun_;
    return 0;
  }
  void Normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = (code_ << 8) | Next();
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t overrun_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
};

}  // namespace zarnu::reflate

#endif
