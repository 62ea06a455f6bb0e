// Canonical Huffman codes, and the reading of a dynamic header's code
// lengths, for reading deflate headers and blocks outside the reflate
// library: the first-block reader and the scan's header check.
#pragma once

#include <algorithm>
#include <cstdint>

#include "reflate/bits.h"

namespace zarnu {

// The next n bits into v; false once that reads past the input's end.
inline bool Take(reflate::BitReader& bits, unsigned n, uint32_t& v) {
  v = bits.Get(n);
  return !bits.Overrun();
}

// A canonical Huffman code of up to kSymbols symbols. Codes of up to
// kFastBits bits are decoded by one look-up of the next kFastBits input
// bits (zero past the input's end); longer ones one bit at a time.
template <int kSymbols, int kFastBits>
struct THuffmanCode {
  uint16_t count[16] = {};
  uint16_t symbol[kSymbols] = {};
  // By the next kFastBits bits (first bit lowest): the symbol and its code
  // length, or length 0 when the code is longer or the bits name none.
  uint16_t fast_symbol[1 << kFastBits] = {};
  uint8_t fast_length[1 << kFastBits] = {};

  // False for lengths that oversubscribe the code (incomplete codes are
  // allowed, as inflate allows them). n <= kSymbols.
  bool Build(const uint8_t* lens, int n) {
    for (int i = 0; i < n; ++i) ++count[lens[i]];
    count[0] = 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
      left = 2 * left - count[len];
      if (left < 0) return false;
    }
    uint16_t offs[16] = {};
    for (int len = 1; len < 15; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    for (int i = 0; i < n; ++i)
      if (lens[i] != 0) symbol[offs[lens[i]]++] = static_cast<uint16_t>(i);
    // Canonical codes in order of length, then symbol; the stream sends a
    // code's bits from its highest one, so the table is indexed reversed.
    uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kFastBits; ++len) {
      for (int j = 0; j < count[len]; ++j, ++code) {
        uint32_t reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        for (uint32_t e = reversed; e < (1u << kFastBits); e += 1u << len) {
          fast_symbol[e] = symbol[index + j];
          fast_length[e] = static_cast<uint8_t>(len);
        }
      }
      index += count[len];
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 when the bits run out or name no code. (Past
  // the input's end the reader yields zero bits: a code that needs them
  // reads past the end.)
  int Decode(reflate::BitReader& bits) const {
    const uint32_t next = bits.Peek(kFastBits);
    if (fast_length[next] != 0) {
      bits.Skip(fast_length[next]);
      return bits.Overrun() ? -1 : fast_symbol[next];
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      uint32_t b;
      if (!Take(bits, 1, b)) return -1;
      code |= static_cast<int>(b);
      const int c = count[len];
      if (code - c < first) return symbol[index + code - first];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return -1;
  }
};

// Literal/length and distance codes, read nine bits at a time.
using TCode = THuffmanCode<320, 9>;
// A code-length code: none is longer than seven bits.
using TCodeLengthCode = THuffmanCode<19, 7>;

// How reading a dynamic block's code lengths ended: all read, invalid, or
// cut short by the end of the input.
enum class TLengthsRead { kDone, kBad, kCut };

// Reads `total` code lengths (the literal/length codes', then the distance
// codes') into lens with the code-length code, judged in inflate's order:
// a repeat's extra bits are read before the repeat is checked, so input
// that ends there leaves the header undecided (kCut), as it leaves inflate
// waiting for more. With an incomplete code-length code, bits that name no
// code also give kCut. kBad: a repeat with no length before it, or one
// running past `total`.
inline TLengthsRead ReadCodeLengths(reflate::BitReader& in, const TCodeLengthCode& code, int total, uint8_t* lens) {
  int have = 0;
  while (have < total) {
    const int sym = code.Decode(in);
    if (sym < 0) return TLengthsRead::kCut;
    if (sym < 16) {
      lens[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    const uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    const int copy = static_cast<int>(in.Get(extra)) + (sym == 18 ? 11 : 3);
    if (in.Overrun()) return TLengthsRead::kCut;
    if ((sym == 16 && have == 0) || have + copy > total) return TLengthsRead::kBad;
    std::fill(lens + have, lens + have + copy, sym == 16 ? lens[have - 1] : uint8_t{0});
    have += copy;
  }
  return TLengthsRead::kDone;
}

}  // namespace zarnu
