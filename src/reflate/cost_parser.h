// Model of encoders that choose a block's tokens by minimum cost (a
// shortest path over the block, every position offering a literal and
// every match length the match finder reports) instead of by greedy or lazy
// rules. Such encoders rerun the parse a few times, each time pricing
// symbols by the code lengths the previous parse would get; the model does
// the same, seeded with the code lengths of the preceding block, and
// predicts the resulting path. It sees only the plaintext and what came
// before the block, so both directions plan identical paths.
#ifndef ZARNU_REFLATE_COST_PARSER_H
#define ZARNU_REFLATE_COST_PARSER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reflate/deflate_format.h"

namespace zarnu::reflate {

struct CostParams {
  uint16_t depth = 256;  // tree nodes examined per position (1..4096)
  uint16_t nice = 258;   // a match this long ends the search and skips the positions it covers (3..258)
  uint8_t passes = 3;    // re-pricings after the first parse (0..4)
  // A mispredicted token is coded as which of the planner's other choices
  // it is (when it is one), else by its parts; 0: by its parts always.
  uint8_t alternatives = 1;
  bool operator==(const CostParams&) const = default;
};

// Code lengths of a block in one array: literal/length symbols at 0..287,
// distance symbols at 288..319.
constexpr unsigned kLensSize = 320;
void FixedLengths(uint8_t* lens);

class CostParser {
 public:
  // Plans kept for later parsers of the same plaintext with the same
  // planning settings (depth, nice, passes): a trial on a prefix and the
  // final description plan the same pieces first. A store holds the
  // first pieces in planning order that start before its limit, within
  // a budget of kStoreBudget bytes, and the match finder after the last
  // of them; a parser given one takes the pieces it holds while its own
  // pieces are the same (same start, block end, prices and skip state)
  // and adds the pieces it plans after them.
  class Store;
  static std::shared_ptr<Store> NewStore(size_t limit);
  static constexpr size_t kStoreBudget = size_t(32) << 20;

  // plain must stay valid while the parser is in use.
  CostParser(const uint8_t* plain, size_t size, const CostParams& params, std::shared_ptr<Store> store = nullptr);
  ~CostParser();
  CostParser(const CostParser&) = delete;
  CostParser& operator=(const CostParser&) = delete;

  // Starts the block [start, end); blocks come in plaintext order, each
  // starting at or after the previous one's end. seed: the code lengths
  // the first parse prices symbols with.
  void BeginBlock(size_t start, size_t end, const uint8_t* seed);
  // The planned token at p (inside the current block) and the longest
  // match the finder reported there (0: none).
  Token Choice(size_t p);
  unsigned Longest(size_t p);
  // How clearly the plan at p beat the next best choice there: 0 (a tie)
  // to kMargins - 1 (by 8 bits or more).
  unsigned Margin(size_t p);
  static constexpr unsigned kMargins = 7;

  // Rank of the source at dist among earlier positions whose match with p
  // reaches len (nearest first), or -1 when it is not among them; and the
  // distance of the source of a rank (0: none). Ranks count within the
  // current block's bounds and need p inside it, not before an earlier
  // call's p.
  int Rank(size_t p, unsigned len, unsigned dist);
  unsigned FromRank(size_t p, unsigned len, unsigned rank);

  // The other choices the planner had at p (a literal, every length with
  // its nearest source), cheapest first by its last prices: the index of t
  // among them or -1, and the choice of an index (found: it exists).
  int AltRank(size_t p, Token t);
  Token FromAltRank(size_t p, unsigned rank, bool& found);

 private:
  // A match source: length 3..258, distance 1..32768 and its code, in
  // four bytes (a piece holds at most kMaxCands of them per position).
  // Packed by hand (length in bits 0-8, distance 9-24, code 25-29):
  // written whole, never by parts.
  struct Cand {
    uint32_t bits;
    static Cand Of(unsigned len, unsigned dist, unsigned code) { return Cand{len | dist << 9 | code << 25}; }
    unsigned len() const { return bits & 0x1FF; }
    unsigned dist() const { return (bits >> 9) & 0xFFFF; }
    unsigned code() const { return bits >> 25; }
  };
  static_assert(sizeof(Cand) == 4);
  [[gnu::always_inline]] unsigned MatchLen(size_t a, size_t b, unsigned max) const;
  // Inserts p into the match finder; when record is set, appends p's
  // candidates, their lengths capped at cap.
  void Advance(size_t p, bool record, size_t cap);
  void InsertUpTo(size_t q);
  void PlanPiece(size_t piece_start);
  void Plan();
  // Takes the store's next piece when it is the one to plan at ps; keeps
  // the match finder in the store when it follows the store's pieces.
  bool TakeStored(size_t ps);
  void KeepFinder();
  using Lanes = int32_t __attribute__((vector_size(16)));
  using ULanes = uint32_t __attribute__((vector_size(16)));
  template <bool kSecond>
  [[gnu::always_inline]] inline unsigned BestLength(size_t k, uint32_t first, uint32_t last, unsigned room,
                                                   const uint32_t* packed_len, uint32_t reach, uint32_t& best,
                                                   uint32_t& second) const;
  template <bool kMargin>
  [[gnu::always_inline]] inline void ParsePass(const uint32_t* packed_len, uint32_t reach);
  void ParsePasses(bool margins, const uint32_t* packed_len, uint32_t reach);
  void ParsePassesSse41(bool margins, const uint32_t* packed_len, uint32_t reach);
  void InsertRankUpTo(size_t q);
  template <typename Visit>
  bool WalkRankChain(size_t p, unsigned len, Visit visit);
  void Options(size_t p);

  const size_t size_;
  const CostParams params_;
  std::vector<uint8_t> buf_;  // plaintext plus zero guard
  // Match finder: binary trees by 4-byte hash and chains by 3-byte hash,
  // filled in plaintext order.
  std::vector<uint32_t> head4_, child_, head3_, prev3_;
  size_t inserted_ = 0;
  size_t skip_to_ = 0;  // positions before this are covered by a long match
  // Rank chain: every position by a 3-byte hash, filled up to the asked p.
  std::vector<uint32_t> rhead_, rprev_;
  size_t rank_next_ = 0;
  // The current block and its planned piece.
  size_t block_start_ = 0, block_end_ = 0;
  size_t piece_start_ = 0, piece_end_ = 0;
  uint8_t lens_[kLensSize];
  std::vector<uint32_t> offsets_;  // per piece position: first candidate
  std::vector<Cand> cands_;
  std::vector<uint32_t> cost_;
  std::vector<Token> choice_;
  std::vector<uint8_t> margin_;
  // Prices of the last pass (1/16 bit); len_cost_ has three more entries,
  // read by the last lanes of a length range.
  uint32_t lit_[288], dist_[30], len_cost_[262] = {};
  struct Option {
    uint32_t cost;
    uint16_t seq;
    Token token;
  };
  std::vector<Option> options_;
  std::shared_ptr<Store> store_;
  size_t stored_next_ = 0;  // pieces of the store taken or added so far
  bool in_step_ = true;     // every piece so far came from or went to the store
  bool finder_synced_ = true;  // the match finder is as after the pieces so far

 public:
  // The table memory a thread keeps between parsers.
  struct PooledTables {
    std::vector<uint8_t> buf;
    std::vector<uint32_t> head4, child, head3, prev3, rhead, rprev;
  };

 private:
  // Exchanges every table with t's of the same kind.
  void SwapTables(PooledTables& t);
};

}  // namespace zarnu::reflate

#endif
