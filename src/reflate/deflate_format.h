// Exact description of a deflate stream (RFC 1951): every block with all the
// choices its encoder made (block types, header fields, the run-length
// operations of the code lengths, padding bits, tokens), so that the stream
// can be written again bit for bit. Literal values are not stored in tokens:
// they are the plaintext bytes at the token's position.
#ifndef ZARNU_REFLATE_DEFLATE_FORMAT_H
#define ZARNU_REFLATE_DEFLATE_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflate/bits.h"

namespace zarnu::reflate {

enum : uint8_t { kStored = 0, kFixed = 1, kDynamic = 2 };

// Length value of a match sent as code 284 with extra bits 31 (= 258).
constexpr uint16_t kLen258Long = 259;

struct Token {
  uint16_t len = 0;   // 0: literal; 3..258 match; kLen258Long: 258 via code 284
  uint16_t dist = 0;  // 1..32768 for matches
  bool IsLiteral() const { return len == 0; }
  uint32_t Length() const { return len == 0 ? 1u : (len == kLen258Long ? 258u : len); }
  bool operator==(const Token&) const = default;
};

// Block::counts of a block whose symbols were not tallied.
constexpr uint32_t kNoCounts = UINT32_MAX;

struct Block {
  uint8_t type = kFixed;
  bool final = false;
  uint32_t token_begin = 0, token_end = 0;  // range in ParsedStream::tokens
  uint64_t plain_begin = 0, plain_end = 0;  // range of plaintext produced
  // Stored blocks: the padding bits up to the byte boundary and LEN.
  uint8_t pad_count = 0, pad_bits = 0;
  uint16_t stored_len = 0;
  // Bits of its last byte the block fills (0: it ends on a byte boundary);
  // set by ParseDeflate.
  uint8_t end_bits = 0;
  // Dynamic blocks: header fields and the code-length operations.
  uint16_t hlit = 257, hdist = 1;
  uint8_t hclen = 4;
  std::array<uint8_t, 19> clen_lens{};  // indexed by code-length symbol
  uint32_t op_begin = 0, op_end = 0;    // range in ParsedStream::ops
  // Blocks with many tokens: their symbol counts in ParsedStream::counts
  // (kNoCounts for the others).
  uint32_t counts = kNoCounts;
};

// A block's symbol counts: literal/length symbols (the end-of-block
// symbol not counted) and distance symbols.
struct SymbolCounts {
  uint32_t lit[286];
  uint32_t dist[30];
};

// A code-length operation: symbol 0..18 and its extra-bits value.
inline uint16_t MakeOp(unsigned sym, unsigned extra) { return uint16_t(sym | (extra << 5)); }
inline unsigned OpSym(uint16_t op) { return op & 31; }
inline unsigned OpExtra(uint16_t op) { return op >> 5; }

struct ParsedStream {
  std::vector<Block> blocks;
  std::vector<Token> tokens;
  std::vector<uint16_t> ops;
  // The plaintext; with a preset window it begins with the window's bytes
  // (window of them), and the stream's own plaintext follows.
  std::vector<uint8_t> plain;
  uint64_t window = 0;
  // The parser's tallies, which spare later passes over the tokens: the
  // symbol counts of blocks with at least kCountedTokens tokens, and over
  // all matches the largest distance, the largest distance of a length-3
  // match and the shortest length (259 without matches).
  static constexpr uint32_t kCountedTokens = 2048;
  std::vector<SymbolCounts> counts;
  unsigned max_dist = 0, max_dist3 = 0, min_len = 259;
  uint64_t consumed = 0;      // bytes of input that belong to the stream
  uint8_t tail_count = 0;     // bits left in the last byte after the last block
  uint8_t tail_bits = 0;      // their value
  bool complete = false;      // the last block is final
};

// Order in which the code-length code lengths are sent.
extern const uint8_t kClenOrder[19];
extern const uint16_t kLenBase[29];
extern const uint8_t kLenExtra[29];
extern const uint16_t kDistBase[30];
extern const uint8_t kDistExtra[30];

// Length-code index 0..28 for a match length 3..258 (or kLen258Long).
unsigned LenCode(unsigned len);
// Distance-code index 0..29 for a distance 1..32768. Inline: the model
// and the header prediction take it for every match.
inline unsigned DistCode(unsigned dist) {
  const unsigned x = dist - 1;
  if (x < 4) return x;
  const unsigned nb = 31u - unsigned(__builtin_clz(x));
  return 2 * nb + ((x >> (nb - 1)) & 1);
}

enum class ParseResult { kOk, kEmpty, kTooLarge };

// Parses as many whole blocks from data as form a valid deflate stream,
// accepting exactly what zlib's inflater accepts. Stops after the final
// block, or at the last block boundary before the data ends or turns
// invalid (a cut stream). Bytes after the stream are not part of it.
// kEmpty: not even one block is valid. kTooLarge: the plaintext would pass
// plain_limit. window: the plaintext the encoder had seen before the
// stream (window_size bytes, at most 32768), which matches may reach back
// into; out.plain then begins with it and positions count from its start.
ParseResult ParseDeflate(const uint8_t* data, size_t size, ParsedStream& out,
                         uint64_t plain_limit, const uint8_t* window = nullptr, size_t window_size = 0);

// Expands a dynamic block's operations into the hlit + hdist code lengths.
// Returns false when the operations do not describe them exactly.
bool ExpandOps(const uint16_t* ops, size_t n, unsigned total, uint8_t* lens);

// Checks a set of code lengths the way zlib's inflater does: kind 0 for the
// code-length code (must be complete or empty), 1 for literal/length and
// distance codes (complete, empty, or a single code of length 1).
bool CodeLengthsValid(const uint8_t* lens, unsigned n, int kind);

// Writes blocks exactly as described, taking literals from the plaintext.
class StreamWriter {
 public:
  explicit StreamWriter(std::vector<uint8_t>& out) : bw_(out) {}
  // False when the block cannot be written as described (a symbol without
  // a code, operations that do not fit, wrong padding count).
  bool WriteBlock(const Block& b, const Token* tokens, const uint16_t* ops, const uint8_t* plain);
  // Writes the bits after the last block and the partial last byte.
  void Finish(unsigned tail_count, unsigned tail_bits);
  uint64_t BitCount() const { return bw_.BitCount(); }
  unsigned PadCount() const { return bw_.PadCount(); }

 private:
  void FixedCodes();
  BitWriter bw_;
  bool fixed_ready_ = false;
  std::array<uint8_t, 288> fixed_lit_len_{}, dyn_lit_len_{};
  std::array<uint16_t, 288> fixed_lit_code_{}, dyn_lit_code_{};
  std::array<uint8_t, 30> fixed_dist_len_{}, dyn_dist_len_{};
  std::array<uint16_t, 30> fixed_dist_code_{}, dyn_dist_code_{};
};

// Writes the whole stream (blocks, then the tail bits).
std::vector<uint8_t> WriteDeflate(const ParsedStream& s);

}  // namespace zarnu::reflate

#endif
