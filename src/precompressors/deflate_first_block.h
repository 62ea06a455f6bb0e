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
  // A length-3 match more than 4096 bytes back among them: zlib's lazy
  // levels (4-9) drop such matches, so only levels 1-3 could have written
  // the block.
  bool far_len3 = false;
};

// Reads the first block of the stream at `data`; reads nothing beyond
// `size` bytes and stops counting past 32768 symbols (the most a zlib block
// holds is 32767).
TFirstBlock ReadFirstBlock(const uint8_t* data, size_t size);

// Whether zlib at memory level `mem` (1..9) can have written `block` as
// its first block. Always true for an unknown block.
bool MemLevelFits(int mem, const TFirstBlock& block);

// Whether zlib at level `level` (1..9) can have written `block`, by the
// matches its parser drops. Always true for an unknown block.
bool LevelFits(int level, const TFirstBlock& block);

}  // namespace zarnu
