// Replay model of a zlib-style deflate encoder. It walks the plaintext along
// the actual token sequence and, at every token boundary, predicts the token
// the modelled encoder would emit there: the same hash function, insertion
// policy, chain limits, lazy evaluation and window rules as the encoder.
// Both directions (analysis and rebuilding) drive it identically, so its
// predictions only need to be cheap to correct, never right.
#ifndef ZARNU_REFLATE_PREDICTOR_H
#define ZARNU_REFLATE_PREDICTOR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflate/bytes.h"
#include "reflate/deflate_format.h"

namespace zarnu::reflate {

// How far back a match of zlib's reaches with a window of 2^bits bytes:
// the window less the 262 bytes it keeps ahead of the position. A
// plaintext no longer than that is encoded alike with any window from
// there up (no match can reach farther, no table slot is taken twice).
inline uint64_t WindowReach(unsigned bits) { return (uint64_t(1) << bits) - 262; }

struct ModelParams {
  uint8_t level = 6;       // 0: no match prediction; 1-3 greedy; 4-9 lazy
  uint8_t window_bits = 15;  // 9..15
  uint8_t hash_bits = 15;    // 8..16 (memLevel + 7)
  uint8_t filtered = 0;      // drop lazy-mode matches of length <= 5
  uint32_t block_limit = 16383;  // tokens per block before a predicted end (0: none)
  uint8_t split = 0;             // block ends: 0 token limit (zlib), 1 GNU gzip's rules
  // With GNU gzip's rules: the content-defined block ends of its
  // --rsyncable mode as well (see BlockEnder).
  uint8_t rsyncable = 0;
  // Restarts every segment plaintext bytes (0: none): the encoder
  // compressed the input in independent pieces, each primed with the
  // preceding 32 KiB as a preset dictionary, and joined them.
  uint32_t segment = 0;
  // The pieces start afresh, without the preceding 32 KiB (pigz -i).
  uint8_t unprimed = 0;
  // Matches the encoder does not emit: shorter than min_len, or of length
  // 3 farther than len3_dist (0: zlib's rule, 4096 in lazy mode only) or,
  // with len3_nearest, from other than the nearest candidate.
  uint8_t min_len = 3;
  uint16_t len3_dist = 0;
  uint8_t len3_nearest = 0;
  // Second match-finder family (libdeflate-like encoders, levels 1-9):
  // chains of exact 4-byte sequences plus the nearest 3-byte occurrence,
  // a lazy step scored by length and offset size; kLd* below, 0: zlib
  // family. ld_depth and ld_nice are the chain depth and nice length.
  uint8_t ld_family = 0;
  uint16_t ld_depth = 35, ld_nice = 65;
  // kHash4Chains: the zlib family's matcher and loops with a 4-byte hash
  // instead (Go's compress/flate, levels 2-9): chains of a multiplicative
  // hash of four bytes into 2^17 heads, matches of 4 or more (of 4 only up
  // to 4096 back) reaching a full 32 KiB back, and each search starting
  // afresh rather than from the length it has to beat. The hash bits are
  // unused. kHash4Table: the same encoder's fastest parser (level 1), see
  // Predictor::PlanTableChunk; the level is unused.
  uint8_t hash4 = 0;
  // miniz's encoder (levels 1-10), see Predictor::LongestMiniz: zlib's hash
  // and chains of every position with its own walk, lazy step and filters,
  // its block ends (BlockEnder) and its Huffman codes (TreeStyle::kMiniz).
  // Level 1 is its single-probe greedy parser (Predictor::PredictMinizFast).
  uint8_t miniz = 0;
  // ISA-L's igzip encoder: the parser of its levels 0 and 1 (a table of
  // 2^13 entries in hash_bits) and of level 2 (2^15), see the Isal members
  // of Predictor. The level is unused.
  uint8_t isal = 0;
  // The zlib family's loops with the hash of Chromium's zlib (Node.js's
  // too): the position's four bytes, as a little-endian number, times
  // 66521 plus 66521, bits 16 up, into at least 2^15 heads. At levels 1-5
  // it finds a match of 3 only where two hashes collide.
  uint8_t mul_hash = 0;
  // zlib's run-length strategy (Z_RLE): at each position after the first
  // a match one back over as many bytes as repeat the previous one, where
  // those are 3 or more (at most 258), else a literal; no chains at all.
  // The level is unused.
  uint8_t rle = 0;
  // Another encoder's Huffman codes than zlib's (with miniz, miniz's
  // always): kTreesGo, kTreesLibdeflate, kTreesSevenZip, kTreesZopfli,
  // with any model.
  // The predictor does not read it.
  uint8_t trees = 0;
  bool operator==(const ModelParams&) const = default;
};

enum : uint8_t { kSplitLimit = 0, kSplitGzip = 1 };
enum : uint8_t { kHash4None = 0, kHash4Chains = 1, kHash4Table = 2 };
enum : uint8_t { kTreesZlib = 0, kTreesGo = 1, kTreesLibdeflate = 2, kTreesSevenZip = 3, kTreesZopfli = 4 };

// Second-family parsers (ModelParams::ld_family). kLdFirst: the first,
// approximate model of the lazy parser (levels 5-7). The exact replays,
// which take no match in the last 4 bytes and no source 32768 back:
// kLdLazy (levels 5-7: 2^16 chain heads, a lazy step at half depth, a
// shortest match per block from how many distinct literals it uses,
// revised as the block grows), kLdGreedy (levels 2-4: the same chains, no
// lazy step, the shortest match fixed per block), kLdFastest (level 1:
// the two latest positions of each of 2^15 4-byte hashes, no lazy step,
// any match of 4 or more), kLdLazy2 (levels 8-9: kLdLazy that also looks
// two positions ahead).
enum : uint8_t { kLdNone = 0, kLdFirst = 1, kLdLazy = 2, kLdGreedy = 3, kLdFastest = 4, kLdLazy2 = 5 };

// Predicts where the modelled encoder ends a block: after a fixed number of
// tokens (zlib: the symbol buffer is full), or GNU gzip's rules (a 32 KiB
// literal buffer, and every 4096 tokens a check whether the block already
// compresses well enough to be worth closing), or for the second family's
// exact replays its own rules (see LdAdd).
// GNU gzip's --rsyncable mode also ends a block after every token that
// covers a sum point: a position from 4096 on whose last 4096 bytes (the
// position's own included) sum to a multiple of 4096. The encoder sums the
// bytes as it passes them and checks after every token, so such a block
// ends with the token over the point, and the next block starts afresh at
// the next point. (It then aligns the stream to a byte with an empty
// stored block unless the block ended on a byte boundary.)
class BlockEnder {
 public:
  // plain and size: the whole plaintext (the second family and the
  // --rsyncable rule read it).
  explicit BlockEnder(const ModelParams& p, const uint8_t* plain = nullptr, uint64_t size = 0)
      : p_(p), plain_(plain), size_(size) {}
  // Starts a block at pos. One ender serves the blocks of a stream in
  // order: the --rsyncable sum then moves on from the last block's end
  // (over any stored bytes between), so that it costs one pass over the
  // plaintext however short the blocks.
  void Begin(uint64_t pos) {
    if (p_.rsyncable) {
      if (pos < sum_pos_ || pos - sum_pos_ > kSumWindow) {
        sum_ = 0;
        for (uint64_t i = pos > kSumWindow ? pos - kSumWindow : 0; i < pos; ++i) sum_ += plain_[i];
        sum_pos_ = pos;
      } else {
        SumOver(pos);
      }
      sum_point_ = false;
    }
    count_ = ndist_ = 0;
    for (uint32_t& f : dfreq_) f = 0;
    block_start_ = pos;
    last_pos_ = last_end_ = pos;
    nseq_ = num_obs_ = num_new_ = 0;
    for (uint32_t& o : obs_) o = 0;
    for (uint32_t& o : new_obs_) o = 0;
    ld_end_ = false;
    code_bytes_ = 1;
    block_bytes_ = 0;
  }
  // The token t at pos was taken; check: the encoder considers ending the
  // block after it (the second family does not inside a lazy step).
  void Add(Token t, uint64_t pos, bool check = true) {
    ++count_;
    if (!t.IsLiteral()) {
      ++ndist_;
      ++dfreq_[DistCode(t.dist)];
    }
    last_pos_ = pos;
    last_end_ = pos + t.Length();
    if (p_.ld_family >= kLdLazy) LdAdd(t, pos, check);
    if (p_.rsyncable) SumOver(pos + t.Length());
    if (p_.miniz) MinizAdd(t, check);
  }
  bool End() const {
    if (p_.ld_family >= kLdLazy || p_.miniz) return ld_end_;
    // Go's writer (its Huffman codes named) sends each 65535-byte chunk of
    // its table parser as a block of its own.
    if (p_.hash4 == kHash4Table && p_.trees == kTreesGo) return last_end_ - block_start_ >= 65535;
    if (sum_point_) return true;
    if (p_.split == kSplitLimit) return p_.block_limit && count_ == p_.block_limit;
    if (count_ == 32767) return true;
    if (p_.level > 2 && count_ > 0 && (count_ & 0xFFF) == 0) {
      uint64_t out = uint64_t(count_) * 8;
      for (unsigned d = 0; d < 30; ++d) out += uint64_t(dfreq_[d]) * (5 + kDistExtra[d]);
      out >>= 3;
      // The lazy loop tallies a token one position after its start.
      const uint64_t in = last_pos_ + (p_.level > 3 ? 1 : 0) - block_start_;
      if (ndist_ < count_ / 2 && out < in / 2) return true;
    }
    return false;
  }
  // The last token added covers a --rsyncable sum point.
  bool SumPoint() const { return sum_point_; }

 private:
  static constexpr uint64_t kSumWindow = 4096;
  // Moves the sum up to end (the end of the token just added).
  void SumOver(uint64_t end) {
    bool point = false;
    uint64_t i = sum_pos_;
    for (; i < end && i < kSumWindow; ++i) sum_ += plain_[i];
    for (; i < end; ++i) {
      sum_ += plain_[i] - plain_[i - kSumWindow];
      point |= (sum_ & (kSumWindow - 1)) == 0;
    }
    sum_pos_ = end;
    sum_point_ = point;
  }

  // The second family ends a block at 300000 bytes (65535 for the fastest
  // parser; the rest of the data when it is shorter than that plus the
  // minimum block) or 50000 matches (8192), and, except in the fastest
  // parser, when the latest 512 or more tokens, grouped into 10 kinds
  // (literals by their top two bits and lowest bit, short and long
  // matches), are distributed differently enough from the earlier ones.
  // That test only runs between minimum-length pieces at both ends.
  void LdAdd(Token t, uint64_t pos, bool check) {
    constexpr uint64_t kMinBlock = 5000;
    const bool fastest = p_.ld_family == kLdFastest;
    const uint64_t next = pos + t.Length();
    ld_end_ = false;
    if (t.IsLiteral()) {
      const uint8_t lit = pos < size_ ? plain_[pos] : 0;
      ++new_obs_[((lit >> 5) & 6) | (lit & 1)];
    } else {
      ++nseq_;
      ++new_obs_[8 + (t.Length() >= 9)];
    }
    ++num_new_;
    if (!check || next > size_) return;
    const uint64_t soft = fastest ? 65535 : 300000;
    const uint64_t max_end = size_ - block_start_ < soft + kMinBlock ? size_ : block_start_ + soft;
    if (next >= max_end || nseq_ >= (fastest ? 8192u : 50000u)) {
      ld_end_ = true;
      return;
    }
    if (fastest || num_new_ < 512 || next - block_start_ < kMinBlock || size_ - next < kMinBlock) return;
    // The encoder's 32-bit arithmetic, wrapping included.
    if (num_obs_ > 0) {
      uint32_t delta = 0;
      for (unsigned i = 0; i < 10; ++i) {
        const uint32_t expected = obs_[i] * num_new_, actual = new_obs_[i] * num_obs_;
        delta += actual > expected ? actual - expected : expected - actual;
      }
      const uint32_t items = num_obs_ + num_new_;
      const uint32_t len = uint32_t(next - block_start_);
      uint32_t cutoff = num_new_ * 200 / 512 * num_obs_;
      if (len < 10000 && items < 8192) cutoff += uint32_t(uint64_t(cutoff) * (8192 - items) / 8192);
      if (delta + (len / 4096) * num_obs_ >= cutoff) {
        ld_end_ = true;
        return;
      }
    }
    for (unsigned i = 0; i < 10; ++i) {
      obs_[i] += new_obs_[i];
      new_obs_[i] = 0;
    }
    num_obs_ += num_new_;
    num_new_ = 0;
  }

  // miniz keeps a block's tokens in a 64 KiB buffer (a byte per literal,
  // three per match, a flag byte per eight tokens, from offset 1) and ends
  // the block when fewer than 8 bytes are left, or (but not its level 1)
  // from 31 KiB of plaintext on when the buffer holds more than 128 / 115
  // of a byte per plaintext byte.
  void MinizAdd(Token t, bool check) {
    code_bytes_ += t.IsLiteral() ? 1 : 3;
    if (count_ % 8 == 0) ++code_bytes_;
    block_bytes_ += t.Length();
    ld_end_ = check && (code_bytes_ > 65536 - 8 ||
                        (p_.level > 1 && block_bytes_ > 31 * 1024 && ((code_bytes_ * 115) >> 7) >= block_bytes_));
  }

  const ModelParams p_;
  const uint8_t* plain_;
  const uint64_t size_;
  uint32_t count_ = 0, ndist_ = 0;
  uint32_t dfreq_[30] = {0};
  uint64_t block_start_ = 0, last_pos_ = 0, last_end_ = 0;
  uint32_t nseq_ = 0, num_obs_ = 0, num_new_ = 0;
  uint32_t obs_[10] = {0}, new_obs_[10] = {0};
  bool ld_end_ = false;  // the second family's or miniz's rules end the block here
  uint64_t code_bytes_ = 1, block_bytes_ = 0;  // miniz's buffer use and block length
  // --rsyncable: the sum of the 4096 bytes before sum_pos_ (of all of them
  // before 4096), modulo 2^32.
  uint32_t sum_ = 0;
  uint64_t sum_pos_ = 0;
  bool sum_point_ = false;
};

class Predictor {
 public:
  // How the zlib family's chains are searched. Both give the same
  // predictions: kIndexed moves a long walk over to chains of exact 3- and
  // 4-byte sequences, skipping the entries that cannot be a longer match
  // (hash collisions, sources that share only three bytes) while counting
  // them against the chain budget; kPlain visits every entry.
  enum class Search { kPlain, kIndexed };

  // Zero bytes the predictor reads past the end of its data.
  static constexpr size_t kGuard = 272;

  // plain must stay valid while the predictor is in use. guarded: plain
  // is followed by kGuard zero bytes, and is read in place instead of
  // copied.
  // The table memory comes from predictors that ended earlier on the same
  // thread (their contents never carry over), and goes back at the end.
  Predictor(const uint8_t* plain, size_t size, const ModelParams& params, Search search = Search::kIndexed,
            bool guarded = false);
  ~Predictor();
  Predictor(const Predictor&) = delete;
  Predictor& operator=(const Predictor&) = delete;

  // Starts the model at window, after a preset window (the plaintext the
  // encoder had seen before the stream, the first window bytes of plain):
  // the chains are primed with it as at the start of a piece, and pieces
  // count from window. Called once, before anything else.
  void StartAfter(size_t window);

  size_t Pos() const { return pos_; }
  // Whether the walks may go on over the exact-sequence chains
  // (Search::kIndexed, for models whose chains are long enough to pay).
  bool Indexed() const { return indexed_; }
  // The token the model predicts at the current position (pos < size).
  Token Predict();
  // Advances over the actual token at the current position.
  void Apply(Token t);
  // Replays the model's own tokens over n bytes (a stored block made by the
  // modelled encoder); matches that would run past the n bytes are cut.
  void Advance(size_t n);

  // Called at every block start: restarts the model at a piece boundary.
  void BlockStart();
  // After Apply: the second family's encoder is inside a lazy step (it has
  // emitted a literal in favour of a match that follows).
  // miniz's lazy levels: the literal was given up for a long match that
  // follows (the encoder records both at once).
  bool InLazyStep() const { return (params_.ld_family && (cur_valid_ || ld_wait_)) || skip_check_; }

  // Rank of the match source among chain candidates that reach length len,
  // or -1 when it is not on the modelled chain.
  int Rank(unsigned len, unsigned dist);
  // The distance of the candidate with the given rank, or 0 if none.
  unsigned FromRank(unsigned len, unsigned rank);

 private:
  struct Match {
    unsigned len = 2;
    size_t start = 0;
  };
  uint32_t Hash(size_t p) const {
    const uint8_t* b = buf_.data() + p;
    if (params_.hash4) return Hash4Chain(b);
    if (params_.mul_hash) return ChromiumHash(b, hmask_);
    return ((uint32_t(b[0]) << (2 * shift_)) ^ (uint32_t(b[1]) << shift_) ^ b[2]) & hmask_;
  }
  // Chromium's hash (ModelParams::mul_hash).
  static uint32_t ChromiumHash(const uint8_t* b, uint32_t hmask) { return ((Load32(b) * 66521u + 66521u) >> 16) & hmask; }
  // The 4-byte matcher's hash (ModelParams::hash4): the bytes big-endian.
  static uint32_t Hash4Chain(const uint8_t* b) {
    return MulHash(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3], kHash4Bits);
  }
  static constexpr unsigned kHash4Bits = 17, kTableBits = 14;
  // The oldest position a search at q can reach. The 4-byte matcher keeps
  // its plaintext in a buffer of two windows, which it moves down by a
  // window before the first search that would leave it less than 262
  // bytes to look ahead in it; what moved out is out of reach.
  size_t WindowBase(size_t q) const {
    constexpr size_t kW = 32768, kFull = 2 * kW - 261;
    return params_.hash4 && q >= kFull ? ((q - kFull) / kW + 1) * kW : 0;
  }
  // Candidates of a search at q lie above this: max_dist_ back, or one
  // further where a candidate max_dist_ back is taken (the 4-byte matcher).
  size_t WalkLimit(size_t q) const {
    const size_t reach = max_dist_ + (params_.hash4 ? 1 : 0);
    const size_t limit = q > reach ? q - reach : 0;
    const size_t base = WindowBase(q);
    return base > limit ? base - 1 : limit;
  }
  // The length a search must beat to find a match at all: zlib's 2, or
  // with the 4-byte matcher 3.
  unsigned NoMatch() const { return params_.hash4 ? 3 : 2; }
  // A chain link as a backward distance: 0 for none, and for one of 2^16
  // or more (never a candidate: every walk stops a window back).
  static uint16_t Back(size_t p, uint32_t head) {
    const size_t d = p + 1 - head;
    return head != 0 && d <= 0xFFFF ? uint16_t(d) : 0;
  }
  // A head: the latest four positions of a hash, newest first (so that
  // inserting finds the links one, two and four back without reading the
  // links), as 16-bit offsets (+1) from head_base_ in bits 16k..16k+15 for
  // the k-th latest; 0 for none. Positions more than a window back are
  // never candidates: when the offsets would overflow, the base moves up
  // and those positions are dropped (Slide).
  // rel4: p's own offset, p + 1 - head_base_ (below 2^16, above every
  // offset in hd), in all four lanes.
  static void Chain(size_t p, uint64_t rel4, uint64_t& hd, uint32_t* prev12, uint16_t* prev4, size_t wmask) {
    constexpr uint64_t kLow = 0x7FFF * kLanes, kTop = 0x8000 * kLanes;
    const uint64_t x = hd;
    // All four links at once, 0 for the missing positions.
    const uint64_t top = (((x & kLow) + kLow) | x) & kTop;  // top bit of each nonzero offset
    const uint64_t links = (rel4 - x) & (top | (top - (top >> 15)));
    const size_t i = p & wmask;
    prev12[i] = uint32_t(links);
    prev4[i] = uint16_t(links >> 48);
    hd = (x << 16) | (rel4 & 0xFFFF);
  }
  static constexpr uint64_t kLanes = 0x0001000100010001u;
  // The link of the position in slot i to the previous one with its hash
  // (a backward distance, 0 for none) and to the one before that.
  uint16_t Prev(size_t i) const { return uint16_t(prev12_[i]); }
  // Moves head_base_ up to p - 32767, keeping every position from there.
  void Slide(size_t p);
  void Insert(size_t p) {
    if (one_chain_) {
      // Short greedy walks follow the one chain: no links further back,
      // and heads as plain positions (+1), never re-based.
      const uint32_t h = Hash(p);
      prev_[p & wmask_] = Back(p, fast_head_[h]);
      fast_head_[h] = uint32_t(p + 1);
      return;
    }
    if (p + 1 - head_base_ > 0xFFFF) Slide(p);
    Chain(p, (p + 1 - head_base_) * kLanes, head_[Hash(p)], prev12_.data(), link4_.data(), wmask_);
  }
  // Links the inserted positions up to q into the exact-sequence chains;
  // returns how many it linked.
  size_t IndexUpTo(size_t q, size_t limit);
  // Inserts every position from next_insert_ up to q (and the piece's last
  // three bytes, which start no sequence, never).
  void InsertUpTo(size_t q) {
    if (q >= next_insert_ && end_ >= 3 && next_insert_ <= end_ - 3) InsertRange(std::min(q, end_ - 3));
  }
  void InsertRange(size_t e);
  template <bool kChromium>
  void InsertRangeOf(size_t e);
  // Primes the chains with the window before pos_ (a new piece, a preset
  // window; without history: empty chains from pos_ on) and drops any
  // pending search.
  void Prime(bool history = true);
  unsigned MatchLen(size_t a, size_t q) const;
  Match Longest(size_t q, size_t first, unsigned prev_len);
  // Longest's walk for the greedy models with short chains (one_chain_):
  // the same candidates, taken one link at a time from prev_ alone.
  Match LongestGreedy(size_t q, size_t first);
  // Longest's walk, continued over the exact-sequence chains from the
  // candidate below (not yet visited) with the best length so far.
  Match LongestIndexed(size_t q, size_t below, unsigned best, Match m, unsigned budget);
  // The second family's search at q; only matches longer than start.
  Match SearchLd(size_t q, unsigned start, unsigned depth);
  Token PredictLd();
  // The 4-byte table parser (kHash4Table). The encoder parses its input in
  // chunks of 65535 bytes, each one block: it scans for a position whose
  // four bytes equal those at the latest position of their hash in a
  // table of 2^14, up to 32768 back, looking at every byte at first and
  // ever fewer the longer it finds none; takes the match as long as it
  // goes (within the chunk, no further than the chunk's last 15 bytes
  // from its start) and looks for the next at once where it ends. A chunk
  // whose tokens would save less than a sixteenth is written as literals.
  // The table carries over from chunk to chunk. The whole chunk's parse is
  // planned when the model reaches it, so that mispredictions elsewhere do
  // not disturb it.
  Token PredictTable();
  void PlanTableChunk(size_t start, size_t end);
  struct Planned {
    size_t pos;
    Token token;
  };
  std::vector<Planned> plan_;
  std::vector<size_t> table4_;  // the table: latest position + 1 of each hash (0: none)
  size_t plan_end_ = 0, plan_next_ = 0;
  bool plan_literals_ = false;
  template <bool kTwo>
  void InsertLd(size_t p);
  void InsertLdUpTo(size_t q);
  // Drops a fresh search result the modelled encoder would not use.
  void Filter(Match& m, size_t q, size_t head, unsigned prev_len) const;
  Match SearchLazy(size_t q, unsigned prev_len);
  Match LongestMiniz(size_t q, unsigned prev_len) const;
  Match SearchMiniz(size_t q, unsigned prev_len);
  unsigned probes_[2] = {0, 0};  // miniz's probes per search (see LongestMiniz)
  // miniz's level 1 (see PredictMinizFast): its table, and the chunk being
  // parsed: where it starts and the dictionary size there. At a block
  // start inside a chunk, other_ is the way the model did not take (see
  // MinizFastBlockStart); refills_: the way taken at the last such start
  // was a fresh chunk.
  struct Chunk {
    size_t start = 0, dict = 0;
  };
  bool MinizFast() const { return params_.miniz && params_.level == 1; }
  Token PredictMinizFast();
  void ApplyMinizFast(Token t);
  void MinizFastBlockStart();
  size_t MinizChunkEnd(const Chunk& c) const;
  Chunk MinizChunkAt(const Chunk& from, size_t at) const;
  std::vector<uint16_t> mz_table_;
  Chunk chunk_, other_;
  bool other_valid_ = false, refills_ = false;
  bool skip_check_ = false;      // see InLazyStep

  // ISA-L's parser (ModelParams::isal). It keeps the latest position of
  // each hash (CRC-32C of four bytes) in a table of 16-bit entries, and
  // takes the position a table entry names as reaching back its distance
  // modulo 32768 (plus one), whatever the entry holds. It works two
  // positions at a time, looking both up (the second after the first is
  // entered) and comparing eight bytes at each candidate: a match of eight
  // bytes or more at the first, else one at the second after a literal,
  // else a match of four to seven at the first, else one at the second,
  // else two literals. After a match it enters the two (after a literal
  // and a match, the three) positions that follow the pair. A match of
  // 258 whose source runs on goes on as matches at the same distance,
  // without entries. The stream's first byte is a literal.
  struct IsalPair {
    Token first, second;
  };
  static uint32_t IsalHash32(uint32_t v);
  uint32_t IsalHash(size_t q) const { return IsalHash32(Load32(buf_.data() + q)) & hmask_; }
  void IsalEnter(size_t q) { isal_table_[IsalHash(q)] = uint16_t(q); }
  // The pair's tokens at p by the table before p is entered.
  IsalPair IsalDecide(size_t p) const;
  // A match at p from dist back of the known length, or with extend of
  // the length measured (capped by the bytes left and 258; when it is 4
  // or more), else a literal.
  Token IsalMatch(size_t p, size_t dist, unsigned known, bool extend) const;
  Token PredictRle() const;
  Token PredictIsal();
  void ApplyIsal(Token t);
  void IsalStart();
  std::vector<uint16_t> isal_table_;
  size_t isal_pair_ = SIZE_MAX;  // the pair whose second token is next
  IsalPair isal_decided_;        // the pair at isal_decided_at_
  size_t isal_decided_at_ = SIZE_MAX;
  uint32_t isal_run_ = 0;        // distance of a 258-byte match whose source may run on
  bool isal_run_pred_ = false;   // the prediction at pos_ is that run's next match
  bool isal_first_ = true;       // the first byte (a literal) is next

  const size_t size_;
  size_t start_ = 0;    // where the stream starts (after a preset window)
  size_t end_;          // end of the piece being modelled (size_ without pieces)
  size_t nil_ = 0;      // position the encoder's chains cannot name (its window start; SIZE_MAX: none)
  ModelParams params_;
  // The plaintext plus zero guard: a copy in own_, or the caller's.
  struct Bytes {
    const uint8_t* p = nullptr;
    const uint8_t* data() const { return p; }
    uint8_t operator[](size_t i) const { return p[i]; }
  };
  std::vector<uint8_t> own_;
  Bytes buf_;
  // head_: the latest positions of each hash; prev12_: each position's
  // links to the previous one and the one before that with its hash, as
  // backward distances (0 for none or one beyond the window), in the low
  // and high 16 bits, indexed modulo the window; link4_: the link four
  // back. Within a window the slots of inserted positions hold their own
  // links, never those of a later position. Half-size links keep more of
  // the chain walks' random reads in the nearest cache; the links two and
  // four back let a walk follow four interleaved chains.
  std::vector<uint64_t> head_;
  // one_chain_ instead: the latest position (+1) of each hash. A link
  // from it can reach past the window where head_ would have dropped the
  // position; every reader treats both alike (no candidate).
  std::vector<uint32_t> fast_head_;
  size_t head_base_ = 0;
  // prev_: one_chain_'s links to the previous position.
  std::vector<uint16_t> prev_, link4_;
  std::vector<uint32_t> prev12_;
  uint32_t hmask_, shift_, wmask_;
  size_t max_dist_;  // the farthest chain head a search starts from
  unsigned good_, lazy_, nice_, chain_;
  bool greedy_;
  // Greedy models with chains of at most kOneChain steps: their walks are
  // too short for interleaved chains to pay for the extra links and the
  // re-basing of head_ (fast_head_, prev_ and LongestGreedy instead).
  bool one_chain_ = false;
  // Search::kIndexed (lazy models with long chains): walks that get long
  // first link the positions up to their own into chains of exact first
  // three and first four bytes (hashed, so their entries are checked), and
  // give each its index on its hash chain (its predecessor's plus one: the
  // difference of two indices is the number of steps between them).
  // Within a window both differences are below 2^16: links are kept as
  // backward distances (0: none, or too far to be a candidate) and
  // indices modulo 2^16.
  bool indexed_ = false;
  struct Link {
    uint16_t index;  // position on its hash chain
    uint16_t next4;  // back to the previous linked position with the same four-byte hash
    uint16_t next4b;  // and to the one before that (a walk follows two chains at once)
    uint16_t next8 = 0;  // back to the previous linked position with the same eight-byte hash
  };
  std::vector<Link> links_;
  std::vector<uint16_t> next3_;  // back to the previous linked position with the same three-byte hash
  // The latest linked position (+1) of each exact three-byte hash, the
  // two latest of each four-byte hash (newest first), and after those the
  // latest of each eight-byte hash.
  std::vector<uint32_t> exact3_head_, exact4_head_;
  size_t indexed_next_ = 0;  // positions below are linked or no longer reachable
  // Linking pays only where chains hold many entries that cannot match
  // (binary data, small hash tables). The walks keep score of the chain
  // steps the exact chains saved against the work of linking and of
  // walking them; after a loss the plain walk serves alone for a while.
  // The score depends only on the calls, so both directions agree.
  int64_t score_ = 0;
  uint32_t rest_ = 0;  // searches left before the exact chains are tried again

  size_t pos_ = 0;
  size_t next_insert_ = 0;  // lazy and level-0 modes insert every position in order
  // The hash of position hash_pos_, kept by InsertRange for its next call.
  size_t hash_pos_ = SIZE_MAX;
  uint32_t hash_next_ = 0;
  size_t fast_inserted_ = SIZE_MAX;
  bool cur_valid_ = false;  // lazy mode: match search result at pos_ is known
  Match cur_;
  bool next_valid_ = false;  // lazy mode: search result at pos_ + 1 is known
  Match next_;
  bool pred_valid_ = false;
  Token pred_;
  // Greedy mode: a second chain of every position, so that corrections
  // can name sources the encoder's own chains skip.
  std::vector<uint32_t> all_head_;
  std::vector<uint16_t> all_prev_;
  size_t all_next_ = 0;
  void InsertAllUpTo(size_t q);
  void CatchUpRankChain(size_t p);
  uint16_t RankLink(size_t a) const { return greedy_ ? all_prev_[a & wmask_] : Prev(a & wmask_); }
  // Second family: 4-byte chains and the nearest-3-byte table.
  std::vector<uint32_t> head4_, prev4_, prev4b_, head3_;
  size_t ld_next_insert_ = 0;
  unsigned ld_hash4_shift_ = 17;
  // The walk follows a second chain, of links two back kept in prev4b_,
  // from this depth on; the fastest parser's depth of 2 loses by the link.
  static constexpr unsigned kLdTwoChainsFrom = 16;
  bool LdTwoChains() const { return params_.ld_depth >= kLdTwoChainsFrom; }
  // Exact family: the block's shortest match and its literal counts.
  void LdBeginBlock();
  unsigned ld_min_len_ = 3;
  size_t ld_block_begin_ = 0, ld_next_recalc_ = 0;
  uint32_t ld_lit_freq_[256] = {0};
  // Deeper lazy parser: next_ was found two positions ahead (ld_skip_),
  // or is one ahead after the first of the two literals (ld_wait_).
  bool ld_skip_ = false, ld_wait_ = false;

 public:
  // The tables as the thread's pool keeps them between predictors.
  struct Storage {
    std::vector<uint8_t> own;
    std::vector<uint64_t> head;
    std::vector<uint32_t> fast_head, exact3_head, exact4_head, all_head, head4, prev4, prev4b, head3, prev12;
    std::vector<uint16_t> prev, link4, next3, all_prev, isal;
    std::vector<Link> links;
  };

 private:
  // Calls f(table, storage's table of the same kind) for every table.
  template <class F>
  void EachTable(Storage& storage, F f);
};

}  // namespace zarnu::reflate

#endif
