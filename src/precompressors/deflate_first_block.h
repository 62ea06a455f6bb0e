// The first block of a raw deflate stream, as far as the zlib codec needs
// it to rule out memory levels before compressing anything: zlib ends a
// block exactly when it holds (1 << (memory level + 6)) - 1 symbols, or at
// the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarnu {

// The order in which a dynamic block's header lists the lengths of the
// code-length code.
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct TFirstBlock {
  // A fixed or dynamic Huffman block read to its end-of-block code. Stored
  // blocks and anything unreadable leave this false (nothing is ruled out).
  bool known = false;
  bool final = false;
  // Literals and matches, without the end-of-block code.
  uint32_t symbols = 0;
};

// Reads the first block of the stream at `data`; reads nothing beyond
// `size` bytes and stops counting past 32768 symbols (the most a zlib block
// holds is 32767).
TFirstBlock ReadFirstBlock(const uint8_t* data, size_t size);

// Whether zlib at memory level `mem` (1..9) can have written `block` as
// its first block. Always true for an unknown block.
bool MemLevelFits(int mem, const TFirstBlock& block);

}  // namespace zarnu
