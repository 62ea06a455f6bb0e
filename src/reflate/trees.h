// Huffman code construction the way encoders build it, to predict the
// header of a dynamic block from the block's tokens. zlib's (and GNU
// gzip's, which shares the algorithm): a heap-based tree with its tie
// rules, the "at least two codes" rule, the length-limit repair, and the
// run-length scan of each code's lengths. miniz's: symbols sorted by
// count, lengths computed in place, its own length-limit repair, and one
// run-length scan over both codes' lengths. Go's compress/flate: optimal
// length-limited lengths dealt out in order of count, and its own scan of
// both codes' lengths. libdeflate's: a tree built in place over the
// symbols sorted by count, its own length-limit repair (literal/length
// codes of at most 14 bits), and its own scan of both codes' lengths.
// 7-Zip's: libdeflate's lengths (it is where that algorithm comes from),
// limited to 9-12 bits by the block's size, and zlib's scan. zopfli's:
// optimal length-limited lengths, from the counts or from counts smoothed
// for the run-length scan where that costs less, and the cheapest of its
// scans with and without each of the codes 16, 17 and 18.
#ifndef ZARNU_REFLATE_TREES_H
#define ZARNU_REFLATE_TREES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflate/deflate_format.h"

namespace zarnu::reflate {

// kIsalStatic: the one header ISA-L's level 0 sends for every block (its
// built-in codes), whatever the block holds. kIsal: the headers of its
// other levels, as near as known: code lengths and the code-length code
// built as miniz builds them, the lengths run-length coded as one list as
// libdeflate codes them.
enum class TreeStyle : uint8_t { kZlib, kMiniz, kGo, kLibdeflate, kSevenZip, kZopfli, kIsalStatic, kIsal };

// zlib's code lengths for freq[0..n) limited to max_bits; returns the largest code
// with a length (after the two-codes rule).
int BuildLengths(const uint32_t* freq, int n, int max_bits, uint8_t* lens);

// 7-Zip's code lengths for freq[0..n) limited to limit bits (libdeflate's
// construction); with no symbol used, symbols 0 and 1 get one bit each.
void SevenZipCodeLengths(const uint32_t* freq, int n, int limit, uint8_t* lens);

// The header an encoder of the style sends for a block with these tokens
// (plain points at the block's first plaintext byte): hlit, hdist, hclen,
// clen_lens and the code-length operations.
// fixed_cheaper: the encoder's rule would send these tokens in a
// fixed-code block rather than a dynamic one (miniz's takes blocks of
// under 48 plaintext bytes, the others compare costs).
bool PredictHeader(TreeStyle style, const Token* tokens, size_t n, const uint8_t* plain, Block& b,
                   std::vector<uint16_t>& ops, bool* fixed_cheaper = nullptr);
// The same from the block's symbol counts and plaintext length.
bool PredictHeader(TreeStyle style, const SymbolCounts& counts, uint64_t plain_len, Block& b,
                   std::vector<uint16_t>& ops, bool* fixed_cheaper = nullptr);

// The header 7-Zip sends for code lengths of its own making (288
// literal/length and 32 distance lengths); false when they need codes
// deflate does not have.
bool SevenZipHeader(const uint8_t* lit, const uint8_t* dist, Block& b, std::vector<uint16_t>& ops);

// The style's run-length operations for given code lengths (zlib scans the
// literal/length and the distance lengths separately, the others as one
// list).
void StandardOps(TreeStyle style, const uint8_t* lens, unsigned hlit, unsigned hdist, std::vector<uint16_t>& ops);

// The style's code-length code for a list of operations: HCLEN and the
// lengths.
void StandardClen(TreeStyle style, const std::vector<uint16_t>& ops, uint8_t& hclen,
                  std::array<uint8_t, 19>& clen_lens);

}  // namespace zarnu::reflate

#endif
