#include "reflate/cost_parser.h"

#include <algorithm>
#include <cstring>

#include "reflate/bytes.h"
#include "reflate/trees.h"

namespace zarnu::reflate {

namespace {

constexpr size_t kGuard = 272;
// A block is planned in pieces of at most this many positions, which bounds
// the memory of a plan whatever the block length.
constexpr size_t kPiece = size_t(1) << 19;
constexpr unsigned kMaxCands = 32;  // candidates kept per position
constexpr unsigned kRankHops = 2048;
constexpr unsigned k3Hops = 16;
constexpr uint32_t kRankMask = 0xFFFF;
constexpr uint32_t kChainMask = 0xFFFF;
// Costs are in 1/16 bit; a symbol without a code is priced as 10 bits.
constexpr uint32_t kBit = 16;
constexpr uint32_t kUnusedBits = 10;

uint32_t Hash4(const uint8_t* p) { return MulHash(Load32(p), 16); }
uint32_t Hash3(const uint8_t* p) { return MulHash(Load32(p) & 0xFFFFFFu, 16); }

// Lane-wise choice by a comparison's mask (all ones or zero), and minimum
// and maximum.
template <typename V>
[[gnu::always_inline]] inline V Select(V mask, V a, V b) {
  return (mask & a) | (~mask & b);
}
template <typename V>
[[gnu::always_inline]] inline V Min(V a, V b) {
  return a < b ? a : b;
}
template <typename V>
[[gnu::always_inline]] inline V Max(V a, V b) {
  return a < b ? b : a;
}

// The margin class of the gap between the cheapest and the second
// cheapest choice.
uint8_t MarginOf(uint32_t gap) {
  return uint8_t(gap == 0              ? 0
                 : gap < kBit / 2     ? 1
                 : gap < kBit         ? 2
                 : gap < 2 * kBit     ? 3
                 : gap < 4 * kBit     ? 4
                 : gap < 8 * kBit     ? 5
                                      : 6);
}

}  // namespace

void FixedLengths(uint8_t* lens) {
  for (unsigned i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  for (unsigned i = 288; i < kLensSize; ++i) lens[i] = 5;
}

class CostParser::Store {
 public:
  explicit Store(size_t limit) : limit(limit) {}
  struct Piece {
    size_t start, end, block_end, skip_in, skip_out;
    uint8_t lens_in[kLensSize], lens_out[kLensSize];
    std::vector<uint32_t> offsets, cost;
    std::vector<Cand> cands;
    std::vector<Token> choice;
    std::vector<uint8_t> margin;
    uint32_t lit[288], dist[30], len_cost[262];
  };
  const size_t limit;
  bool has_params = false;
  CostParams params;
  std::vector<Piece> pieces;
  size_t bytes = 0;
  bool full = false;  // a piece did not fit: none after it is kept
  // The match finder after the first finder_after pieces (0: none kept).
  size_t finder_after = 0;
  std::vector<uint32_t> head4, child, head3, prev3;
  size_t inserted = 0;
};

std::shared_ptr<CostParser::Store> CostParser::NewStore(size_t limit) { return std::make_shared<Store>(limit); }

namespace {
// The table memory of parsers that ended on this thread, for the next ones
// (their contents never carry over: every table is filled afresh). Fresh
// memory would first fault in two megabytes of pages, which for a short
// stream costs more than its planning. A plaintext copy is kept only up to
// kPooledCopy bytes.
constexpr size_t kPooled = 2;
constexpr size_t kPooledCopy = size_t(1) << 20;
thread_local std::vector<CostParser::PooledTables> pool;
}  // namespace

void CostParser::SwapTables(PooledTables& t) {
  buf_.swap(t.buf);
  head4_.swap(t.head4);
  child_.swap(t.child);
  head3_.swap(t.head3);
  prev3_.swap(t.prev3);
  rhead_.swap(t.rhead);
  rprev_.swap(t.rprev);
}

CostParser::CostParser(const uint8_t* plain, size_t size, const CostParams& params, std::shared_ptr<Store> store)
    : size_(size), params_(params), store_(std::move(store)) {
  if (!pool.empty()) {
    SwapTables(pool.back());
    pool.pop_back();
    // Only the memory is taken: the tables are filled below, the rank
    // chain on first use (which tests for an empty one).
    buf_.clear();
    rhead_.clear();
    rprev_.clear();
  }
  buf_.resize(size + kGuard, 0);
  if (size) std::memcpy(buf_.data(), plain, size);
  head4_.assign(size_t(1) << 16, 0);
  child_.assign(2 * (size_t(kChainMask) + 1), 0);
  head3_.assign(size_t(1) << 16, 0);
  prev3_.assign(size_t(kChainMask) + 1, 0);
  FixedLengths(lens_);
  if (store_) {
    const CostParams& q = store_->params;
    if (!store_->has_params) {
      store_->params = params;
      store_->has_params = true;
    } else if (q.depth != params.depth || q.nice != params.nice || q.passes != params.passes) {
      store_.reset();
    }
  }
}

CostParser::~CostParser() {
  if (store_) KeepFinder();
  if (pool.size() >= kPooled) return;
  if (buf_.capacity() > kPooledCopy) std::vector<uint8_t>().swap(buf_);
  pool.emplace_back();
  SwapTables(pool.back());
}

inline unsigned CostParser::MatchLen(size_t a, size_t b, unsigned max) const {
  const uint8_t* x = buf_.data() + a;
  const uint8_t* y = buf_.data() + b;
  unsigned n = 0;
  while (n < max) {
    const unsigned e = EqualPrefix8(x + n, y + n);
    n += e;
    if (e < 8) break;
  }
  return std::min(n, max);
}

// The match finder is a binary tree per 4-byte hash of the positions of
// the last window, newest at the root, ordered by the strings that start
// there. Walking down from the root towards p's place meets candidates in
// recency order whose common prefix with p only grows on each side, and
// p becomes the new root. Every position is inserted, those covered by a
// long match too; only the positions searched record candidates.
void CostParser::Advance(size_t p, bool record, size_t cap) {
  const uint8_t* const base = buf_.data();
  const uint8_t* scan = base + p;
  const size_t left = size_ - p;
  const unsigned tree_max = unsigned(std::min<size_t>({258, params_.nice, left}));
  const unsigned max_len = unsigned(std::min<size_t>(258, cap));
  size_t d3 = 0;
  if (left >= 4) {
    // The nearest exact 3-byte match, past other sequences of the same hash.
    uint32_t& h3 = head3_[Hash3(scan)];
    if (record) {
      const uint32_t want = Load32(scan) & 0xFFFFFF;
      uint32_t node = h3;
      for (unsigned hop = 0; hop < k3Hops && node != 0; ++hop) {
        const size_t c = node - 1;
        if (c >= p || p - c > 32768) break;
        if ((Load32(base + c) & 0xFFFFFF) == want) {
          d3 = p - c;
          break;
        }
        node = prev3_[c & kChainMask];
      }
    }
    prev3_[p & kChainMask] = h3;
    h3 = uint32_t(p + 1);
  }
  uint32_t* lt = &child_[2 * (p & kChainMask)];
  uint32_t* gt = lt + 1;
  const size_t first = cands_.size();
  if (left >= 4) {
    uint32_t& root = head4_[Hash4(scan)];
    uint32_t node = root;
    root = uint32_t(p + 1);
    unsigned lt_len = 0, gt_len = 0, len = 0, best = 3, depth = params_.depth;
    for (;;) {
      if (node == 0 || p - (node - 1) > 32768 || depth-- == 0) {
        *lt = *gt = 0;
        break;
      }
      const size_t c = node - 1;
      const uint8_t* m = base + c;
      if (m[len] == scan[len]) {
        len += MatchLen(c + len, p + len, tree_max - len);
        const unsigned got = std::min(len, max_len);
        if (record && got > best && cands_.size() - first < kMaxCands) {
          best = got;
          cands_.push_back(Cand::Of(got, unsigned(p - c), DistCode(unsigned(p - c))));
        }
        if (len >= tree_max) {
          // p takes c's place in the tree.
          *lt = child_[2 * (c & kChainMask)];
          *gt = child_[2 * (c & kChainMask) + 1];
          break;
        }
      }
      if (m[len] < scan[len]) {
        *lt = node;
        lt = &child_[2 * (c & kChainMask) + 1];
        node = *lt;
        lt_len = len;
      } else {
        *gt = node;
        gt = &child_[2 * (c & kChainMask)];
        node = *gt;
        gt_len = len;
      }
      len = std::min(lt_len, gt_len);
    }
  } else {
    *lt = *gt = 0;
  }
  if (d3 != 0 && max_len >= 3) {
    // The nearest 3-byte match joins the tree's candidates: for every
    // length the nearest source.
    const unsigned l3 = MatchLen(p - d3, p, max_len);
    size_t at = first;
    while (at < cands_.size() && cands_[at].dist() < d3) ++at;
    if (at == first || cands_[at - 1].len() < l3) {
      size_t out = at;
      cands_.insert(cands_.begin() + long(at), Cand::Of(l3, unsigned(d3), DistCode(unsigned(d3))));
      ++out;
      // Farther candidates no longer than it are not needed.
      size_t keep = out;
      for (size_t i = out; i < cands_.size(); ++i)
        if (cands_[i].len() > l3) cands_[keep++] = cands_[i];
      cands_.resize(keep);
    }
  }
  if (record && cands_.size() > first && cands_.back().len() >= params_.nice) skip_to_ = p + cands_.back().len();
}

void CostParser::InsertUpTo(size_t q) {
  for (; inserted_ < q && inserted_ < size_; ++inserted_) Advance(inserted_, false, 0);
}

void CostParser::BeginBlock(size_t start, size_t end, const uint8_t* seed) {
  block_start_ = start;
  block_end_ = std::min(end, size_);
  piece_start_ = piece_end_ = start;
  std::memcpy(lens_, seed, kLensSize);
}

// The cheapest match at piece position k: every length from 3 to the
// longest candidate (at most room) with the nearest source reaching it.
// Lowers best to the cheapest price found and second to the second
// cheapest of all choices (best on entry included, ties counted twice)
// and returns the length of the first cheapest match in order of length
// when it beats best on entry (0: none does). Without kSecond, second is
// left alone (the parse needs the cheapest only; how clearly it won is
// asked once the prices are final).
//
// A length's price is compared as one number that also holds the length:
// (price - best + reach) << 9 | length, so that the smaller number is the
// cheaper choice and, at equal prices, the shorter length, and no two
// lengths tie. reach bounds how far below best a match can be (best is a
// literal and then the rest of the path; reach is 258 literals at the
// dearest literal price, and the path after a literal is never dearer
// than literals up to where the match ends and then the path from there);
// the path from a position within a match is not dearer than the path
// from the next position plus 257 literals either, so the numbers stay
// below 2^26 (prices are at most 15 bits plus extra bits, in 1/16 bit).
// packed_len holds (length price << 9 | length) for lengths 3..261.
// Lengths are priced four at a time, each lane keeping its two smallest
// numbers.
template <bool kSecond>
[[gnu::always_inline]] inline unsigned CostParser::BestLength(size_t k, uint32_t first, uint32_t last, unsigned room, const uint32_t* packed_len,
                                uint32_t reach, uint32_t& best, uint32_t& second) const {
  const Lanes kNone = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  // Lanes past the end of a length range: all ones in them.
  static const Lanes kPast[3] = {{0, -1, -1, -1}, {0, 0, -1, -1}, {0, 0, 0, -1}};
  Lanes m1 = kNone, m2 = kNone;
  const uint32_t* const tail = cost_.data() + k;
  const auto update = [&](Lanes v) {
    if constexpr (!kSecond) {
      m1 = Min(m1, v);
      return;
    }
    const Lanes gt = m1 > v;
    const Lanes lo = Select(gt, v, m1);
    const Lanes hi = m1 ^ v ^ lo;
    m2 = Select(m2 > hi, hi, m2);
    m1 = lo;
  };
  unsigned from = 3;
  for (uint32_t j = first; j < last; ++j) {
    const Cand c = cands_[j];
    const unsigned to = std::min<unsigned>(c.len(), room);
    const ULanes add = ULanes{} + ((dist_[c.code()] + reach - best) << 9);
    unsigned l = from;
    for (; l + 3 <= to; l += 4) {
      ULanes later, lc;
      std::memcpy(&later, tail + l, sizeof later);
      std::memcpy(&lc, packed_len + l, sizeof lc);
      update(Lanes((later << 9) + lc + add));
    }
    if (l <= to) {
      ULanes later, lc;
      std::memcpy(&later, tail + l, sizeof later);
      std::memcpy(&lc, packed_len + l, sizeof lc);
      const Lanes past = kPast[to - l];
      update(Select(past, kNone, Lanes((later << 9) + lc + add)));
    }
    from = std::max(from, c.len() + 1);
  }
  const auto price = [&](int32_t x) {
    return x == INT32_MAX ? INT32_MAX : int32_t(best) - int32_t(reach) + (x >> 9);
  };
  if constexpr (!kSecond) {
    Lanes low = Min(m1, Lanes{m1[1], m1[0], m1[3], m1[2]});
    low = Min(low, Lanes{low[2], low[3], low[0], low[1]});
    const int32_t m = price(low[0]);
    if (m >= int32_t(best)) return 0;
    best = uint32_t(m);
    return unsigned(low[0]) & 0x1FF;
  }
  // The lanes' two smallest of all: the smallest of m1 and the smaller of
  // m1's second smallest and m2's smallest (pairs, then pairs of pairs).
  const Lanes pair = {m1[1], m1[0], m1[3], m1[2]};
  const Lanes lo = Min(m1, pair), hi = Max(m1, pair);
  const Lanes lo_x = {lo[2], lo[3], lo[0], lo[1]}, hi_x = {hi[2], hi[3], hi[0], hi[1]};
  const Lanes low = Min(lo, lo_x);
  Lanes rest = Min(Min(Max(lo, lo_x), Min(hi, hi_x)), m2);
  rest = Min(rest, Lanes{rest[1], rest[0], rest[3], rest[2]});
  rest = Min(rest, Lanes{rest[2], rest[3], rest[0], rest[1]});
  const int32_t m = price(low[0]), r = price(rest[0]);
  // best on entry comes first in order, so it wins a tie.
  const int32_t b = int32_t(best);
  const int32_t s = std::min(std::max(b, m), std::min(r, int32_t(std::min<uint32_t>(second, INT32_MAX))));
  if (s != INT32_MAX) second = uint32_t(s);
  if (m >= b) return 0;
  best = uint32_t(m);
  return unsigned(low[0]) & 0x1FF;
}

// Plans the piece from ps, or takes it from the store, and keeps it there
// when it is the next the store lacks.
void CostParser::PlanPiece(size_t ps) {
  piece_start_ = ps;
  piece_end_ = std::min(block_end_, ps + kPiece);
  if (!store_) return Plan();
  if (TakeStored(ps)) return;
  // Pieces from the limit on are not kept: the match finder is, as it is
  // after the last piece kept.
  if (ps >= store_->limit) KeepFinder();
  const size_t skip_in = skip_to_;
  uint8_t lens_in[kLensSize];
  std::memcpy(lens_in, lens_, kLensSize);
  Plan();
  if (!in_step_ || stored_next_ != store_->pieces.size() || store_->full || ps >= store_->limit) {
    in_step_ = finder_synced_ = false;
    return;
  }
  const size_t bytes = sizeof(Store::Piece) + offsets_.size() * 4 + cost_.size() * 4 + cands_.size() * sizeof(Cand) +
                       choice_.size() * sizeof(Token) + margin_.size();
  if (store_->bytes + bytes > kStoreBudget) {
    store_->full = true;
    in_step_ = finder_synced_ = false;
    return;
  }
  store_->bytes += bytes;
  Store::Piece& q = store_->pieces.emplace_back();
  q.start = ps;
  q.end = piece_end_;
  q.block_end = block_end_;
  q.skip_in = skip_in;
  q.skip_out = skip_to_;
  std::memcpy(q.lens_in, lens_in, kLensSize);
  std::memcpy(q.lens_out, lens_, kLensSize);
  q.offsets = offsets_;
  q.cost = cost_;
  q.cands = cands_;
  q.choice = choice_;
  q.margin = margin_;
  std::memcpy(q.lit, lit_, sizeof lit_);
  std::memcpy(q.dist, dist_, sizeof dist_);
  std::memcpy(q.len_cost, len_cost_, sizeof len_cost_);
  ++stored_next_;
}

bool CostParser::TakeStored(size_t ps) {
  if (!in_step_ || stored_next_ >= store_->pieces.size()) return false;
  const Store::Piece& q = store_->pieces[stored_next_];
  if (q.start != ps || q.end != piece_end_ || q.block_end != block_end_ || q.skip_in != skip_to_ ||
      std::memcmp(q.lens_in, lens_, kLensSize) != 0) {
    in_step_ = false;
    return false;
  }
  skip_to_ = q.skip_out;
  std::memcpy(lens_, q.lens_out, kLensSize);
  offsets_ = q.offsets;
  cost_ = q.cost;
  cands_ = q.cands;
  choice_ = q.choice;
  margin_ = q.margin;
  std::memcpy(lit_, q.lit, sizeof lit_);
  std::memcpy(dist_, q.dist, sizeof dist_);
  std::memcpy(len_cost_, q.len_cost, sizeof len_cost_);
  ++stored_next_;
  // Without the match finder after this piece, this parser's is behind
  // (positions are inserted on demand); it cannot be kept any more.
  finder_synced_ = store_->finder_after == stored_next_;
  if (finder_synced_) {
    head4_ = store_->head4;
    child_ = store_->child;
    head3_ = store_->head3;
    prev3_ = store_->prev3;
    inserted_ = store_->inserted;
  }
  return true;
}

void CostParser::KeepFinder() {
  if (!in_step_ || !finder_synced_ || stored_next_ != store_->pieces.size() || store_->finder_after >= stored_next_)
    return;
  store_->head4 = head4_;
  store_->child = child_;
  store_->head3 = head3_;
  store_->prev3 = prev3_;
  store_->inserted = inserted_;
  store_->finder_after = stored_next_;
}

// Plans [piece_start, piece_end): finds the candidates of every position,
// then parses by minimum cost (from the end backwards; ties go to the
// literal, then to the shorter length) and re-prices by the code lengths
// of the parse found.
void CostParser::Plan() {
  const size_t ps = piece_start_, pe = piece_end_;
  const size_t n = pe - ps;
  cands_.clear();
  offsets_.resize(n + 1);
  InsertUpTo(ps);
  for (size_t p = ps; p < pe; ++p) {
    // The heads a few positions on are fetched ahead (the guard makes the
    // loads safe near the end).
    __builtin_prefetch(&head4_[Hash4(buf_.data() + p + 8)], 1);
    __builtin_prefetch(&head3_[Hash3(buf_.data() + p + 8)], 1);
    offsets_[p - ps] = uint32_t(cands_.size());
    Advance(p, p >= skip_to_, block_end_ - p);
  }
  inserted_ = pe;
  offsets_[n] = uint32_t(cands_.size());
  // Three more entries: the last lanes of a length range read past n.
  cost_.assign(n + 4, 0);
  choice_.resize(n);
  margin_.resize(n);
  const uint8_t* plain = buf_.data();
  uint32_t packed_len[262];
  uint32_t reach = 0;
  bool last_pass = false;
  for (unsigned pass = 0;; ++pass) {
    // Kept after the last pass: the ranks of other choices use them.
    uint32_t* const lit = lit_;
    uint32_t* const dist = dist_;
    uint32_t* const len_cost = len_cost_;
    for (unsigned i = 0; i < 288; ++i) lit[i] = (lens_[i] ? lens_[i] : kUnusedBits) * kBit;
    for (unsigned i = 0; i < 30; ++i) {
      const unsigned l = lens_[288 + i];
      dist[i] = ((l ? l : kUnusedBits) + kDistExtra[i]) * kBit;
    }
    for (unsigned l = 3; l <= 258; ++l) {
      const unsigned c = LenCode(l);
      len_cost[l] = lit[257 + c] + kLenExtra[c] * kBit;
    }
    for (unsigned l = 3; l < 262; ++l) packed_len[l] = len_cost[l] << 9 | l;
    reach = 258 * *std::max_element(lit, lit + 256);
    cost_[n] = 0;
    // The last pass that may come finds the margins too; one that ends
    // the passes early (prices unchanged) has them found after it.
    last_pass = pass == params_.passes;
    ParsePasses(last_pass, packed_len, reach);
    // The code lengths of the path found price the next pass (or seed the
    // next piece).
    uint32_t lf[286] = {0}, df[30] = {0};
    lf[256] = 1;
    for (size_t k = 0; k < n;) {
      const Token t = choice_[k];
      if (t.IsLiteral()) {
        ++lf[plain[ps + k]];
        ++k;
      } else {
        ++lf[257 + LenCode(t.len)];
        ++df[DistCode(t.dist)];
        k += t.len;
      }
    }
    uint8_t ll[286], dl[30];
    BuildLengths(lf, 286, 15, ll);
    BuildLengths(df, 30, 15, dl);
    // Unchanged prices would plan the same path again: the passes left
    // are skipped.
    const bool same = std::memcmp(lens_, ll, 286) == 0 && std::memcmp(lens_ + 288, dl, 30) == 0;
    std::memset(lens_, 0, kLensSize);
    std::memcpy(lens_, ll, 286);
    std::memcpy(lens_ + 288, dl, 30);
    if (pass >= params_.passes || same) break;
  }
  if (!last_pass) {
    // How clearly each choice won, by the last pass's prices and costs.
    for (size_t k = 0; k < n; ++k) {
      uint32_t best = lit_[plain[ps + k]] + cost_[k + 1], second = UINT32_MAX;
      const uint32_t first = offsets_[k], last = offsets_[k + 1];
      if (first != last) {
        const unsigned room = unsigned(std::min<size_t>(258, n - k));
        BestLength<true>(k, first, last, room, packed_len, reach, best, second);
      }
      margin_[k] = MarginOf(second - best);
    }
  }
}

// The parse pass compiled for processors with SSE4.1 (a lane-wise minimum
// in one instruction) where there is one, else for the base instruction set.
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("sse4.1")]] void CostParser::ParsePassesSse41(bool margins, const uint32_t* packed_len,
                                                            uint32_t reach) {
  if (margins)
    ParsePass<true>(packed_len, reach);
  else
    ParsePass<false>(packed_len, reach);
}
#endif

void CostParser::ParsePasses(bool margins, const uint32_t* packed_len, uint32_t reach) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool sse41 = __builtin_cpu_supports("sse4.1");
  if (sse41) return ParsePassesSse41(margins, packed_len, reach);
#endif
  if (margins)
    ParsePass<true>(packed_len, reach);
  else
    ParsePass<false>(packed_len, reach);
}

// One minimum-cost parse of the piece by the current prices, from the end
// backwards; with kMargin also how clearly each choice won.
template <bool kMargin>
[[gnu::always_inline]] inline void CostParser::ParsePass(const uint32_t* packed_len, uint32_t reach) {
  const size_t ps = piece_start_, n = piece_end_ - piece_start_;
  const uint8_t* plain = buf_.data();
  for (size_t k = n; k-- > 0;) {
    uint32_t best = lit_[plain[ps + k]] + cost_[k + 1], second = UINT32_MAX;
    Token pick;
    const uint32_t first = offsets_[k], last = offsets_[k + 1];
    if (first != last) {
      const unsigned room = unsigned(std::min<size_t>(258, n - k));
      const unsigned at = BestLength<kMargin>(k, first, last, room, packed_len, reach, best, second);
      if (at) {
        uint32_t j = first;
        while (cands_[j].len() < at) ++j;
        pick = Token{uint16_t(at), uint16_t(cands_[j].dist())};
      }
    }
    cost_[k] = best;
    choice_[k] = pick;
    if constexpr (kMargin) margin_[k] = MarginOf(second - best);
  }
}

Token CostParser::Choice(size_t p) {
  if (p < block_start_ || p >= block_end_) return Token{};
  while (p >= piece_end_) PlanPiece(piece_end_);
  return choice_[p - piece_start_];
}

unsigned CostParser::Margin(size_t p) {
  if (p < block_start_ || p >= block_end_) return kMargins - 1;
  while (p >= piece_end_) PlanPiece(piece_end_);
  return margin_[p - piece_start_];
}

unsigned CostParser::Longest(size_t p) {
  if (p < block_start_ || p >= block_end_) return 0;
  while (p >= piece_end_) PlanPiece(piece_end_);
  const size_t k = p - piece_start_;
  return offsets_[k + 1] > offsets_[k] ? cands_[offsets_[k + 1] - 1].len() : 0;
}

void CostParser::Options(size_t p) {
  options_.clear();
  const size_t k = p - piece_start_;
  const size_t n = piece_end_ - piece_start_;
  uint16_t seq = 0;
  options_.push_back({lit_[buf_[p]] + cost_[k + 1], seq++, Token{}});
  unsigned from = 3;
  const unsigned room = unsigned(std::min<size_t>(258, n - k));
  for (uint32_t j = offsets_[k]; j < offsets_[k + 1]; ++j) {
    const Cand c = cands_[j];
    const unsigned to = std::min<unsigned>(c.len(), room);
    for (unsigned l = from; l <= to; ++l)
      options_.push_back({len_cost_[l] + dist_[c.code()] + cost_[k + l], seq++, Token{uint16_t(l), uint16_t(c.dist())}});
    from = std::max(from, unsigned(c.len()) + 1);
  }
  std::sort(options_.begin(), options_.end(),
            [](const Option& a, const Option& b) { return a.cost != b.cost ? a.cost < b.cost : a.seq < b.seq; });
  // The plan is the first of the cheapest; it is not an alternative.
  const Token plan = choice_[k];
  for (size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].token == plan) {
      options_.erase(options_.begin() + long(i));
      break;
    }
  }
}

int CostParser::AltRank(size_t p, Token t) {
  if (p < block_start_ || p >= block_end_) return -1;
  Choice(p);
  Options(p);
  for (size_t i = 0; i < options_.size(); ++i)
    if (options_[i].token == t) return int(i);
  return -1;
}

Token CostParser::FromAltRank(size_t p, unsigned rank, bool& found) {
  found = false;
  if (p < block_start_ || p >= block_end_) return Token{};
  Choice(p);
  Options(p);
  if (rank >= options_.size()) return Token{};
  found = true;
  return options_[rank].token;
}

void CostParser::InsertRankUpTo(size_t q) {
  if (rhead_.empty()) {
    // Allocated with the first rank asked for.
    rhead_.assign(size_t(1) << 16, 0);
    rprev_.assign(size_t(kRankMask) + 1, 0);
  }
  if (size_ < 3) return;
  const size_t e = std::min(q, size_ - 3);
  // Links more than a window back end every walk, so older positions
  // need not be inserted.
  if (e > 32768) rank_next_ = std::max(rank_next_, e - 32768);
  for (; rank_next_ <= e; ++rank_next_) {
    const uint32_t h = Hash3(buf_.data() + rank_next_);
    rprev_[rank_next_ & kRankMask] = rhead_[h];
    rhead_[h] = uint32_t(rank_next_ + 1);
  }
}

// Calls visit(a, counted) for each earlier position a on p's rank chain,
// nearest first, within the window and the hop limit, where counted says
// whether a's match with p reaches len; stops when visit returns true.
template <typename Visit>
bool CostParser::WalkRankChain(size_t p, unsigned len, Visit visit) {
  InsertRankUpTo(p);
  const unsigned max = unsigned(std::min<size_t>(258, block_end_ - p));
  uint32_t nx = rprev_[p & kRankMask];
  size_t cur = p;
  for (unsigned hop = 0; hop < kRankHops && nx != 0; ++hop) {
    const size_t a = nx - 1;
    if (a >= cur || p - a > 32768) break;
    cur = a;
    if (visit(a, [&] { return MatchLen(a, p, max) >= len; })) return true;
    nx = rprev_[a & kRankMask];
  }
  return false;
}

int CostParser::Rank(size_t p, unsigned len, unsigned dist) {
  if (p < block_start_ || p >= block_end_ || p + 3 > size_ || dist == 0 || dist > p) return -1;
  const size_t target = p - dist;
  int rank = 0;
  const bool found = WalkRankChain(p, len, [&](size_t a, auto reaches) {
    if (a == target) return true;
    if (reaches()) ++rank;
    return false;
  });
  return found ? rank : -1;
}

unsigned CostParser::FromRank(size_t p, unsigned len, unsigned rank) {
  if (p < block_start_ || p >= block_end_ || p + 3 > size_) return 0;
  unsigned r = 0, dist = 0;
  WalkRankChain(p, len, [&](size_t a, auto reaches) {
    if (!reaches()) return false;
    if (r == rank) {
      dist = unsigned(p - a);
      return true;
    }
    ++r;
    return false;
  });
  return dist;
}

}  // namespace zarnu::reflate
