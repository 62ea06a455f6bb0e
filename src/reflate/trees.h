// Huffman code construction the way zlib (and GNU gzip, which shares the
// algorithm) builds it: heap-based tree with its tie rules, the "at least
// two codes" rule, the length-limit repair, and the run-length scan of the
// code lengths. Used to predict the header of a dynamic block from the
// block's tokens.
#ifndef ZARNU_REFLATE_TREES_H
#define ZARNU_REFLATE_TREES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflate/deflate_format.h"

namespace zarnu::reflate {

// Code lengths for freq[0..n) limited to max_bits; returns the largest code
// with a length (after the two-codes rule).
int BuildLengths(const uint32_t* freq, int n, int max_bits, uint8_t* lens);

// The header such an encoder sends for a block with these tokens (plain
// points at the block's first plaintext byte): hlit, hdist, hclen,
// clen_lens and the code-length operations.
// fixed_cheaper: the encoder's cost rule would send these tokens in a
// fixed-code block rather than a dynamic one.
bool PredictHeader(const Token* tokens, size_t n, const uint8_t* plain, Block& b, std::vector<uint16_t>& ops,
                   bool* fixed_cheaper = nullptr);
// The same from the block's symbol counts.
bool PredictHeader(const SymbolCounts& counts, Block& b, std::vector<uint16_t>& ops, bool* fixed_cheaper = nullptr);

// zlib's run-length operations for given code lengths (literal/length and
// distance lengths scanned separately).
void StandardOps(const uint8_t* lens, unsigned hlit, unsigned hdist, std::vector<uint16_t>& ops);

// zlib's code-length code for a list of operations: HCLEN and the lengths.
void StandardClen(const std::vector<uint16_t>& ops, uint8_t& hclen, std::array<uint8_t, 19>& clen_lens);

}  // namespace zarnu::reflate

#endif
