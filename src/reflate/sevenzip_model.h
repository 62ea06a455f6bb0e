// Exact model of 7-Zip's deflate encoder. Its levels from 5 up: a
// binary-tree match finder over a 3-byte hash, a shortest-path parse over
// windows of up to 4096 positions priced in whole bits by the previous
// code lengths, and for the higher levels several re-pricing passes and a
// recursive trial of halving each block. Its levels 1-4: hash chains over
// the same hash, and the longest match found taken at each position.
// Given the plaintext and the encoder's settings it yields the encoder's
// blocks and tokens; it reads nothing of the stream, so both directions
// plan the same stream.
#ifndef ZARNU_REFLATE_SEVENZIP_MODEL_H
#define ZARNU_REFLATE_SEVENZIP_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflate/deflate_format.h"

namespace zarnu::reflate {

struct SevenZipParams {
  uint16_t fast_bytes = 32;  // 3..258: a match this long is taken at once
  uint16_t cycles = 32;      // 1..4096: tree nodes examined per position
  // The encoder's pass setting (1..15): 1 is one parse per block; more
  // re-prices each block and tries halving it that many levels deep.
  uint8_t passes = 1;
  // The fast parser of levels 1-4 (chains, longest match) instead.
  bool fast = false;
  bool operator==(const SevenZipParams&) const = default;
};

// The settings of 7-Zip's levels 1-9.
SevenZipParams SevenZipLevel(int level);

// A block the encoder sends.
struct PlannedBlock {
  uint8_t type = kDynamic;
  bool final = false;
  uint64_t begin = 0, end = 0;  // plaintext range
  // A dynamic block's code lengths as the encoder built them: 288
  // literal/length and 32 distance lengths (see SevenZipHeader).
  const uint8_t* lit_lens = nullptr;
  const uint8_t* dist_lens = nullptr;
};

// The encoder tries halving each block recursively and keeps the halves
// where they cost fewer bits; its blocks are the leaves of that trial.
// The model does not price the trial: the caller says at each node whether
// the encoder kept the halves and, at a leaf, which type of block it sent
// (analysis reads that from the stream, rebuilding from its description),
// which spares the model the trial's 2^passes re-parses.
class SevenZipListener {
 public:
  virtual ~SevenZipListener() = default;
  // A node [begin, end) at depth (0: a whole block of the first parse).
  // can_split: the encoder could keep halves here; can_fix: it could send
  // a fixed-code block. Sets split, or else type (kStored, kFixed or
  // kDynamic); false stops the plan.
  virtual bool Choose(uint64_t begin, uint64_t end, unsigned depth, bool can_split, bool can_fix, bool& split,
                      uint8_t& type) = 0;
  // A block in stream order with its tokens (none for a stored block);
  // false stops the plan.
  virtual bool Emit(const PlannedBlock& b, const Token* tokens, size_t n) = 0;
  // Each token at pos of a parse that gives a block its tokens, as it is
  // planned (before the block's Emit, and with one parse per block before
  // its Choose): false stops the plan there.
  virtual bool Planned(uint64_t /*pos*/, Token /*t*/) { return true; }
};

// Plans plain[0, size) with the encoder's settings p. False when the plan
// stopped (a listener's false, or halves the encoder could not keep) or
// the model does not apply (more than 2^31 bytes).
bool PlanSevenZip(const uint8_t* plain, size_t size, const SevenZipParams& p, SevenZipListener& listener);

}  // namespace zarnu::reflate

#endif
