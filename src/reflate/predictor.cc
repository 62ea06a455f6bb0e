#include "reflate/predictor.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reflate/bytes.h"

namespace zarnu::reflate {

namespace {

struct LevelConfig {
  uint16_t good, lazy, nice, chain;
};
// zlib's configuration table: levels 1-3 greedy (lazy = insertion limit),
// 4-9 lazy.
const LevelConfig kLevels[10] = {{0, 0, 0, 0},      {4, 4, 8, 4},       {4, 5, 16, 8},     {4, 6, 32, 32},
                                 {4, 4, 16, 16},    {8, 16, 32, 32},    {8, 16, 128, 128}, {8, 32, 128, 256},
                                 {32, 128, 258, 1024}, {32, 258, 258, 4096}};

// miniz's probe counts by level (0-10). A search makes 1 + (n + 2) / 3 of
// them, or 1 + (n / 4 + 2) / 3 where it has a match of 32 or more to beat.
const uint16_t kMinizProbes[11] = {0, 1, 6, 32, 16, 32, 128, 256, 512, 768, 1500};

constexpr unsigned kTooFar = 4096;
constexpr unsigned kRankHops = 2048;
// Where the indexed search is used: from a chain budget of kIndexedFrom,
// counting a budget 2^k times for a hash table 2^k times smaller than 2^15
// entries (its chains hold that many times more entries that cannot
// match), and only with hash tables smaller than 2^kPlainHashBits entries.
// Otherwise the plain walk is faster, linking or not (measured on text,
// binaries and this machine's gzip files): with zlib's usual hash sizes at
// every level, where chains hold few entries that cannot match. Then the
// size of its exact-sequence hash tables, and the steps a walk takes
// before it turns to them.
constexpr unsigned kIndexedFrom = 4096;
constexpr unsigned kPlainHashBits = 15;
constexpr unsigned kExactBits = 15;
constexpr unsigned kPlainSteps = 8;
// Chain budget from which long walks go on along chains of exact eight-byte
// sequences (shorter walks do not pay for linking them).
constexpr unsigned kEightChain = 1024;
// The longest greedy chain walked without interleaving (levels 1 and 2;
// level 3's 32 steps gain from it).
constexpr unsigned kOneChain = 8;
// The exact chains' score, in steps of the plain walk: the cost of linking
// a position (it writes three tables, against a step's one read) and of
// visiting an entry (a read that depends on the one before, where the plain
// walk has four under way at once; the longest budget's plain walks reach
// so far back that their reads miss the cache as often, and there a visit
// costs one step); the loss after which they rest, for how many searches,
// and the most credit a run of gains can build up (four losses' worth:
// text and binaries alike alternate stretches where the exact chains save
// thousands of steps per search with stretches where they save few, and
// resting through the next good stretch costs more than linking through a
// poor one). All measured on text and binaries.
constexpr int64_t kLinkCost = 3;
constexpr int64_t kVisitCost = 2;
constexpr unsigned kCheapVisitChain = 4096;
constexpr int64_t kMaxLoss = 1 << 16;
constexpr uint32_t kRest = 1 << 18;
constexpr int64_t kMaxCredit = 1 << 18;

}  // namespace

template <class F>
void Predictor::EachTable(Storage& st, F f) {
  f(own_, st.own);
  f(head_, st.head);
  f(fast_head_, st.fast_head);
  f(exact3_head_, st.exact3_head);
  f(exact4_head_, st.exact4_head);
  f(all_head_, st.all_head);
  f(head4_, st.head4);
  f(prev4_, st.prev4);
  f(prev4b_, st.prev4b);
  f(head3_, st.head3);
  f(prev_, st.prev);
  f(prev12_, st.prev12);
  f(link4_, st.link4);
  f(next3_, st.next3);
  f(all_prev_, st.all_prev);
  f(links_, st.links);
  f(isal_table_, st.isal);
}

namespace {
// The table memory of predictors that ended on this thread, for the next
// ones. Every trial of a stream's estimation, its description and its
// rebuilding start a predictor, and with fresh tables each of them would
// first fault in a megabyte or more of pages: for short streams that cost
// more than the predictions. At most kPooled sets are kept (as many as an
// estimation holds at once), and a plaintext copy only up to kPooledCopy
// bytes.
constexpr size_t kPooled = 4;
constexpr size_t kPooledCopy = size_t(1) << 20;
thread_local std::vector<Predictor::Storage> pool;
}  // namespace

Predictor::~Predictor() {
  if (pool.size() >= kPooled) return;
  if (own_.capacity() > kPooledCopy) std::vector<uint8_t>().swap(own_);
  // Emptied as they are handed on: a predictor takes them as a fresh one
  // has them (allocation on first use tests for that), with their capacity.
  Storage kept;
  EachTable(kept, [](auto& mine, auto& k) {
    mine.clear();
    mine.swap(k);
  });
  pool.push_back(std::move(kept));
}

Predictor::Predictor(const uint8_t* plain, size_t size, const ModelParams& params, Search search, bool guarded)
    : size_(size), end_(size), params_(params) {
  if (!pool.empty()) {
    EachTable(pool.back(), [](auto& mine, auto& kept) { mine.swap(kept); });
    pool.pop_back();
  }
  if (guarded) {
    buf_.p = plain;
  } else {
    own_.reserve(size + kGuard);
    own_.assign(plain, plain + size);
    own_.resize(size + kGuard, 0);
    buf_.p = own_.data();
  }
  const unsigned hb = params.hash4 ? kHash4Bits : std::clamp<unsigned>(params.hash_bits, 8, 16);
  hmask_ = (1u << hb) - 1;
  shift_ = (hb + 2) / 3;
  // A plaintext that lies all within a smaller window's reach is predicted
  // alike with that window, and its window-sized tables are then that much
  // smaller to clear: short streams start many predictors.
  unsigned wb = std::clamp<unsigned>(params.window_bits, 9, 15);
  while (wb > 9 && size <= WindowReach(wb - 1)) --wb;
  wmask_ = (1u << wb) - 1;
  max_dist_ = size_t(WindowReach(wb));
  // The 4-byte matcher reaches the whole window back. The slot of the
  // candidate a window back already holds the searched position's links:
  // the walks take no link past position 0, and every other position
  // they lead to lies further back, where the walk ends. (Any slot nearer
  // holds its own position's links: the search at p must not insert
  // p + 1 first.)
  if (params.hash4) {
    max_dist_ = size_t(1) << wb;
    nil_ = SIZE_MAX;  // position 0 is a candidate too
  }
  if (params.hash4 == kHash4Table) table4_.assign(size_t(1) << kTableBits, 0);
  if (MinizFast()) mz_table_.assign(4096, 0);
  const LevelConfig& c = kLevels[std::min<unsigned>(params.level, 9)];
  good_ = c.good;
  lazy_ = c.lazy;
  nice_ = c.nice;
  chain_ = c.chain;
  if (params.miniz) {
    // Its lazy levels take a match of 128 or more at once, and no search
    // stops before the longest match possible.
    const unsigned n = kMinizProbes[std::min<unsigned>(params.level, 10)];
    probes_[0] = 1 + (n + 2) / 3;
    probes_[1] = 1 + (n / 4 + 2) / 3;
    lazy_ = 128;
    nice_ = 258;
  }
  // The table parser's corrections are ranked like a greedy model's.
  greedy_ = (!params.ld_family && params.level >= 1 && params.level <= 3) || params.hash4 == kHash4Table ||
            params.isal || params.rle;
  one_chain_ = greedy_ && chain_ <= kOneChain && !params.hash4 && !params.miniz && !params.isal && !params.rle;
  if (params.rle) {
    // No tables: ranks take the greedy models' chain of every position,
    // allocated with the first.
  } else if (params.isal) {
    // Its own table alone; ranks take the greedy models' chain of every
    // position, allocated with the first.
    isal_table_.assign(size_t(1) << hb, 0);
  } else if (one_chain_) {
    fast_head_.assign(size_t(1) << hb, 0);
    prev_.assign(size_t(1) << wb, 0);
  } else if (!params.ld_family || params.segment || params.level == 0) {
    // The second family's own search does not use these chains; without
    // pieces they only serve ranks, and are allocated with the first.
    head_.assign(size_t(1) << hb, 0);
    prev12_.assign(size_t(1) << wb, 0);
    link4_.assign(size_t(1) << wb, 0);
  }
  if (params_.segment) end_ = std::min<size_t>(size_, params_.segment);
  // Only the lazy models' long chains have much to skip.
  // (A hash of four bytes puts positions with the same first three on
  // different chains, which the exact three-byte chains assume away.)
  indexed_ = search == Search::kIndexed && !greedy_ && !params.ld_family && !params.hash4 && !params.miniz &&
             !params.mul_hash && hb < kPlainHashBits && (size_t(chain_) << (15 - hb)) >= kIndexedFrom;
  if (indexed_) {
    links_.assign(size_t(1) << wb, Link{0, 0, 0});
    next3_.assign(size_t(1) << wb, 0);
    exact3_head_.assign(size_t(1) << kExactBits, 0);
    exact4_head_.assign(size_t(3) << kExactBits, 0);
  }
  if (params_.ld_family) {
    // The chain parsers keep 2^16 heads of 4-byte chains, the first
    // family and the fastest parser 2^15.
    ld_hash4_shift_ = params_.ld_family == kLdFirst || params_.ld_family == kLdFastest ? 17 : 16;
    head4_.assign(size_t(1) << (32 - ld_hash4_shift_), 0);
    prev4_.assign(size_t(1) << 15, 0);
    if (LdTwoChains()) prev4b_.assign(size_t(1) << 15, 0);
    head3_.assign(size_t(1) << 15, 0);
    if (params_.ld_family >= kLdLazy) LdBeginBlock();
  }
}

namespace {
uint32_t Hash4(const uint8_t* p, unsigned shift) { return MulHash(Load32(p), 32 - shift); }
uint32_t Hash3(const uint8_t* p) { return MulHash(Load32(p) & 0xFFFFFFu, 15); }
unsigned Bsr(unsigned v) { return 31u - unsigned(__builtin_clz(v)); }
// The candidate a link d leads to from c, or 0 (none) for a link of 0. A
// link is never longer than its position: d > c only in a slot taken over
// by a later position, which ends a walk as none does.
size_t LinkBack(size_t c, unsigned d) {
  // c - d wraps past c for d > c, and is c for d = 0.
  const size_t r = c - d;
  return r < c ? r : 0;
}
// miniz's level 1 hashes a position's three bytes into 12 bits.
uint32_t MinizFastHash(const uint8_t* p) {
  const uint32_t v = Load32(p) & 0xFFFFFF;
  return (v ^ (v >> 17)) & 4095;
}
uint32_t ExactHash(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - kExactBits); }
uint32_t ExactHash64(uint64_t v) { return uint32_t((v * 0x9E3779B97F4A7C15u) >> (64 - kExactBits)); }
// Eight bytes as raw memory: compared and hashed for equality only.
uint64_t Raw64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace

// A lazy model has inserted every position up to the one it searches.
// They are linked in order, so each chain runs through strictly decreasing
// positions. Positions below limit are never candidates again (limit only
// grows) and are left out.
size_t Predictor::IndexUpTo(size_t q, size_t limit) {
  const uint8_t* const base = buf_.data();
  const size_t from = std::max(indexed_next_, limit);
  constexpr size_t kAhead = 8;
  uint32_t* const exact8_head = exact4_head_.data() + (size_t(2) << kExactBits);
  const bool eight = chain_ >= kEightChain;
  for (size_t p = from; p <= q; ++p) {
    if (p + kAhead <= q) {
      const uint32_t w = Load32(base + p + kAhead);
      __builtin_prefetch(&exact3_head_[ExactHash(w & 0xFFFFFFu)]);
      __builtin_prefetch(&exact4_head_[2 * size_t(ExactHash(w))]);
      if (eight) __builtin_prefetch(&exact8_head[ExactHash64(Raw64(base + p + kAhead))]);
    }
    const size_t i = p & wmask_;
    // The predecessor lies below p, so its index is set (or it is out of
    // reach and so is the difference).
    const uint16_t pred = Prev(i);
    links_[i].index = pred ? uint16_t(links_[(p - pred) & wmask_].index + 1) : 0;
    const uint32_t v = Load32(base + p);
    const uint32_t h3 = ExactHash(v & 0xFFFFFFu), h4 = ExactHash(v);
    next3_[i] = Back(p, exact3_head_[h3]);
    exact3_head_[h3] = uint32_t(p + 1);
    uint32_t* const e4 = &exact4_head_[2 * size_t(h4)];
    links_[i].next4 = Back(p, e4[0]);
    links_[i].next4b = Back(p, e4[1]);
    e4[1] = e4[0];
    e4[0] = uint32_t(p + 1);
    if (eight) {
      uint32_t& e8 = exact8_head[ExactHash64(Raw64(base + p))];
      links_[i].next8 = Back(p, e8);
      e8 = uint32_t(p + 1);
    }
  }
  indexed_next_ = std::max(indexed_next_, q + 1);
  return q + 1 > from ? q + 1 - from : 0;
}

// Only the ranks of corrections walk this chain, so it is brought up to
// date when one is asked for. A rank walk from q stops at the first link
// farther back than the window, so positions more than a window behind q
// need not be inserted: a link to one of them, or to a stale entry older
// still, ends the walk just as the true link would.
void Predictor::InsertAllUpTo(size_t q) {
  if (size_ < 3) return;
  if (all_head_.empty()) {
    // Allocated with the first rank: only descriptions ask for ranks, and
    // trials that keep what a description needs of their first misses.
    all_head_.assign(size_t(hmask_) + 1, 0);
    all_prev_.assign(size_t(wmask_) + 1, 0);
  }
  const size_t e = std::min(q, size_ - 3);
  if (e > wmask_) all_next_ = std::max(all_next_, e - wmask_);
  while (all_next_ <= e) {
    const uint32_t h = Hash(all_next_);
    all_prev_[all_next_ & wmask_] = Back(all_next_, all_head_[h]);
    all_head_[h] = uint32_t(all_next_ + 1);
    ++all_next_;
  }
}

void Predictor::InsertRange(size_t e) {
  if (params_.hash4) {
    // No rolling hash: each position's four bytes are hashed anew.
    size_t p = next_insert_;
    for (; p <= e; ++p) Insert(p);
    next_insert_ = p;
    return;
  }
  if (params_.mul_hash) {
    InsertRangeOf<true>(e);
  } else {
    InsertRangeOf<false>(e);
  }
}

// zlib's hash rolls from one position to the next: each byte shifts out of
// the mask by the third step (3 * shift_ >= hash bits). Chromium's is
// taken anew.
template <bool kChromium>
void Predictor::InsertRangeOf(size_t e) {
  size_t p = next_insert_;
  // A local loop: the stores would otherwise make the compiler reload
  // the members every step.
  uint64_t* const head = head_.data();
  uint32_t* const prev12 = prev12_.data();
  uint16_t* const prev4 = link4_.data();
  const uint8_t* const b = buf_.data();
  const uint32_t shift = shift_, hmask = hmask_;
  const size_t wmask = wmask_;
  uint32_t h = p == hash_pos_ ? hash_next_ : Hash(p);
  // Slide runs where p + 1 - head_base_ would exceed 0xFFFF.
  size_t slide_at = head_base_ + 0xFFFF;
  uint64_t rel4 = (p + 1 - head_base_) * kLanes;
  for (;;) {
    if (p >= slide_at) {
      Slide(p);
      slide_at = head_base_ + 0xFFFF;
      rel4 = (p + 1 - head_base_) * kLanes;
    }
    Chain(p, rel4, head[h], prev12, prev4, wmask);
    // Within the plaintext and its zero guard: p + 3 <= end_ (Chromium's
    // reads one byte further).
    h = kChromium ? ChromiumHash(b + p + 1, hmask) : ((h << shift) ^ b[p + 3]) & hmask;
    rel4 += kLanes;
    if (p++ == e) break;
  }
  next_insert_ = hash_pos_ = p;
  hash_next_ = h;
  // The next search inserts the next position and starts from its
  // chain head at once: fetch that head early.
  __builtin_prefetch(&head[h]);
}

void Predictor::Slide(size_t p) {
  const size_t base = p + 1 > 32768 ? p + 1 - 32768 : 0;
  const size_t shift = std::min<size_t>(base - head_base_, 0xFFFF);
  // Every offset of every head, a saturating subtraction.
  const uint16_t s = uint16_t(shift);
#if defined(__SSE2__)
  const __m128i sv = _mm_set1_epi16(int16_t(s));
  __m128i* const v = reinterpret_cast<__m128i*>(head_.data());
  for (size_t i = 0; i < head_.size() / 2; ++i) _mm_storeu_si128(v + i, _mm_subs_epu16(_mm_loadu_si128(v + i), sv));
#else
  for (uint64_t& h : head_) {
    uint64_t r = 0;
    for (unsigned k = 0; k < 64; k += 16) {
      const uint16_t o = uint16_t(h >> k);
      r |= uint64_t(o > s ? o - s : 0) << k;
    }
    h = r;
  }
#endif
  head_base_ = base;
}

template <bool kTwo>
void Predictor::InsertLd(size_t p) {
  const uint8_t* b = buf_.data() + p;
  uint32_t h4 = Hash4(b, ld_hash4_shift_), h3 = Hash3(b);
  // The exact family's encoder hashes one position ahead and starts with
  // both hashes 0, so position 0 goes into bucket 0 of both tables.
  // (Not so after a preset window: the encoder was already running.)
  if (p == 0 && start_ == 0 && params_.ld_family >= kLdLazy) h4 = h3 = 0;
  const uint32_t r = head4_[h4];
  prev4_[p & 0x7FFF] = r;
  // The link two back, for the walk's second chain: r - 1's link, read
  // from its slot. That slot is its own while r - 1 lies less than a
  // window back. Where it does not, r - 1 is outside the window of every
  // later search, and a walk ends there before it takes this link.
  if constexpr (kTwo) prev4b_[p & 0x7FFF] = r ? prev4_[(r - 1) & 0x7FFF] : 0;
  head4_[h4] = uint32_t(p + 1);
  head3_[h3] = uint32_t(p + 1);
}

void Predictor::InsertLdUpTo(size_t q) {
  const size_t e = std::min(q, size_);
  if (LdTwoChains()) {
    while (ld_next_insert_ < e) InsertLd<true>(ld_next_insert_++);
  } else {
    while (ld_next_insert_ < e) InsertLd<false>(ld_next_insert_++);
  }
}

// Positions before q are all inserted; q itself is not (the encoder
// inserts a position after searching it).
Predictor::Match Predictor::SearchLd(size_t q, unsigned start, unsigned depth) {
  Match m;
  m.len = start;
  InsertLdUpTo(q);
  const bool exact = params_.ld_family >= kLdLazy;
  const size_t remaining = size_ - q;
  // The exact family's encoder reads 4 bytes past q + 1: it neither
  // searches nor inserts the last 4 positions.
  if (remaining < (exact ? 5u : 3u)) return m;
  const unsigned max_len = unsigned(std::min<size_t>(258, remaining));
  const unsigned nice = std::min<unsigned>(params_.ld_nice, max_len);
  if (exact && start >= nice) return m;
  // Sources must lie within the window: the first family allows a distance
  // of 32768 at q = 32768 only, the exact one never.
  const size_t cutoff = q > 32768 ? q - 32768 : 0;
  const auto in_window = [&](size_t c) { return exact ? q - c < 32768 : (cutoff == 0 || c > cutoff); };
  const uint8_t* scan = buf_.data() + q;
  // The next search is mostly at q + 1: fetch its table entries early.
  if (remaining >= 4) {
    __builtin_prefetch(&head3_[Hash3(scan + 1)]);
    __builtin_prefetch(&head4_[Hash4(scan + 1, ld_hash4_shift_)]);
  }
  unsigned best = start;
  if (best < 3) {
    const uint32_t n3 = head3_[Hash3(scan)];
    const size_t c = size_t(n3) - 1;
    if (n3 != 0 && c < q && in_window(c)) {
      if ((Load32(buf_.data() + c) & 0xFFFFFF) == (Load32(scan) & 0xFFFFFF)) {
        best = 3;
        m.start = c;
      }
    }
  }
  if (remaining >= 4) {
    // With links two back kept, two interleaved chains: node is the
    // candidate (+1), next the one after it, and the candidate's link two
    // back gives the one after that, so that two reads of links are under
    // way at once. Without them, next comes from the candidate's own link.
    const uint32_t first4 = Load32(scan);
    const auto walk = [&](auto two_chains) {
      constexpr bool kTwo = decltype(two_chains)::value;
      uint32_t node = head4_[Hash4(scan, ld_hash4_shift_)];
      uint32_t next = kTwo && node != 0 ? prev4_[(node - 1) & 0x7FFF] : 0;
      unsigned d = depth;
      while (node != 0 && d-- > 0) {
        const size_t c = node - 1;
        if (c >= q || !in_window(c)) break;
        const uint32_t after = kTwo ? prev4b_[c & 0x7FFF] : 0;
        if (Load32(buf_.data() + c) == first4 && buf_[c + best] == scan[best]) {
          const unsigned len = std::min(MatchLen(c, q), max_len);
          if (len > best) {
            best = len;
            m.start = c;
            if (best >= nice) break;
          }
        }
        if constexpr (!kTwo) next = prev4_[c & 0x7FFF];
        if (next == 0 || next - 1 >= c) break;
        node = next;
        if constexpr (kTwo) next = after;
      }
    };
    if (LdTwoChains()) {
      walk(std::true_type{});
    } else {
      walk(std::false_type{});
    }
  }
  m.len = best;
  return m;
}

namespace {
// The exact family's shortest match: the fewer distinct literals the data
// uses, the cheaper a literal and the longer a match must be to pay off.
unsigned LdMinLen(unsigned used_literals, unsigned depth) {
  static const uint8_t kByUsed[80] = {9, 9, 9, 9, 9, 9, 8, 8, 7, 7, 6, 6, 6, 6, 6, 6, 5, 5, 5, 5,
                                      5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                      5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                      4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  if (used_literals >= 80) return 3;
  unsigned m = kByUsed[used_literals];
  // Shallow searches rarely find long matches.
  if (depth < 5) m = std::min(m, 4u);
  else if (depth < 10) m = std::min(m, 5u);
  else if (depth < 16) m = std::min(m, 7u);
  return m;
}
}  // namespace

// A block of the exact family starts: the shortest match follows from the
// distinct bytes in the first 4 KiB of the block (the encoder's block
// being at most 300000 bytes unless the rest of the data is shorter than
// that plus the minimum block of 5000), and the lazy parsers revise it
// from the block's own literals after 10000 bytes, then each time the
// block has doubled.
void Predictor::LdBeginBlock() {
  const size_t p = pos_;
  const size_t left = size_ - p;
  const size_t room = left < 305000 ? left : 300000;
  ld_block_begin_ = p;
  ld_next_recalc_ = p + std::min<size_t>(left, 10000);
  std::fill(std::begin(ld_lit_freq_), std::end(ld_lit_freq_), 0u);
  // The fastest parser takes any match of 4 bytes or more.
  ld_min_len_ = 4;
  if (params_.ld_family != kLdFastest) {
    bool used[256] = {false};
    const size_t n = std::min<size_t>(room, 4096);
    for (size_t i = 0; i < n; ++i) used[buf_[p + i]] = true;
    ld_min_len_ = LdMinLen(unsigned(std::count(std::begin(used), std::end(used), true)), params_.ld_depth);
  }
  cur_valid_ = next_valid_ = pred_valid_ = ld_skip_ = ld_wait_ = false;
}

void Predictor::PlanTableChunk(size_t start, size_t end) {
  plan_.clear();
  plan_next_ = 0;
  plan_end_ = end;
  const size_t n = end - start;
  const uint8_t* const b = buf_.data();
  const auto load = [&](size_t i) { return Load32(b + i); };
  const auto hash = [](uint32_t v) { return MulHash(v, kTableBits); };
  plan_literals_ = false;
  if (n < 128) {
    // A short last chunk goes out as literals, and the table is cleared.
    std::fill(table4_.begin(), table4_.end(), 0);
    plan_literals_ = true;
    return;
  }
  const size_t limit = end - 15;
  // A table entry names a source when it is at most 32768 back and its
  // four bytes are the same.
  const auto source = [&](size_t entry, size_t at, uint32_t v) {
    return entry != 0 && at - (entry - 1) <= 32768 && load(entry - 1) == v;
  };
  size_t s = start, matched = 0;
  uint32_t cv = load(s), next_hash = hash(cv);
  for (;;) {
    uint32_t skip = 32;
    size_t next = s, cand = 0;
    for (;;) {
      s = next;
      const uint32_t step = skip >> 5;
      next = s + step;
      skip += step;
      if (next > limit) goto done;
      cand = table4_[next_hash];
      const uint32_t now = load(next);
      table4_[next_hash] = s + 1;
      next_hash = hash(now);
      if (source(cand, s, cv)) break;
      cv = now;
    }
    for (;;) {
      // A match of at least 4 at s from cand - 1, as long as it goes.
      const size_t from = cand - 1;
      const size_t cap = std::min<size_t>(s + 258, end);
      size_t len = 4;
      while (s + len < cap && b[from + len] == b[s + len]) ++len;
      plan_.push_back({s, Token{uint16_t(len), uint16_t(s - from)}});
      matched += len;
      s += len;
      if (s >= limit) goto done;
      table4_[hash(load(s - 1))] = s;
      const uint32_t here = load(s);
      const uint32_t h = hash(here);
      cand = table4_[h];
      table4_[h] = s + 1;
      if (!source(cand, s, here)) {
        cv = load(s + 1);
        next_hash = hash(cv);
        ++s;
        break;
      }
    }
  }
done:
  // Literals and matches: a chunk that would save less than a sixteenth
  // goes out as literals.
  plan_literals_ = n - matched + plan_.size() > n - (n >> 4);
}

// miniz's level 1 takes its input in chunks of 4096 bytes: it fills its
// lookahead, parses it to fewer than four bytes, sends those as literals
// and fills it again. Its dictionary is then at most 28672 bytes (32768
// less the lookahead) and grows with each byte parsed. At each token it
// looks up the three bytes' hash (12 bits) in a table of 16-bit positions,
// puts the position there, and takes the match from the position it found
// (a 16-bit distance, within the dictionary, as far as it goes in the
// chunk) if it starts with the same three bytes, except a match of 3 from
// 8192 or more back.
// When a block's output does not fit in the caller's output buffer, the
// encoder returns in the middle of a chunk, and when called again fills
// its lookahead anew from there: chunks then count from that block's
// start. Which callers do that is not known, so at a block start inside a
// chunk the model keeps on as the encoder did at the last such start, and
// changes its mind at the first token that the other way explains and
// this one cannot (a match across a chunk end, or one that starts in the
// last three bytes of a chunk).
size_t Predictor::MinizChunkEnd(const Chunk& c) const { return std::min(c.start + 4096, end_); }

Predictor::Chunk Predictor::MinizChunkAt(const Chunk& from, size_t at) const {
  const size_t dict = std::min<size_t>(from.dict + (at - from.start), 32768);
  return Chunk{at, std::min<size_t>(32768 - std::min<size_t>(4096, end_ - at), dict)};
}

void Predictor::MinizFastBlockStart() {
  if (pos_ == chunk_.start) return;
  const Chunk refilled = MinizChunkAt(chunk_, pos_);
  if (refills_) {
    other_ = chunk_;
    chunk_ = refilled;
  } else {
    other_ = refilled;
  }
  other_valid_ = true;
}

Token Predictor::PredictMinizFast() {
  const size_t p = pos_;
  const size_t e = MinizChunkEnd(chunk_);
  if (e - p < 4) return Token{};
  const uint8_t* const base = buf_.data();
  const uint32_t t = Load32(base + p) & 0xFFFFFF;
  const uint16_t dist = uint16_t(p - mz_table_[MinizFastHash(base + p)]);
  const size_t reach = std::min<size_t>(chunk_.dict + (p - chunk_.start), 32768);
  if (dist == 0 || dist > reach || (Load32(base + p - dist) & 0xFFFFFF) != t) return Token{};
  const unsigned len = MatchLen(p - dist, p);
  if (len == 3 && dist >= 8192) return Token{};
  return Token{uint16_t(std::min<size_t>(len, e - p)), dist};
}

void Predictor::ApplyMinizFast(Token t) {
  const size_t p = pos_;
  const auto explains = [&](const Chunk& c) {
    const size_t e = MinizChunkEnd(c);
    return t.IsLiteral() || (e - p >= 4 && p + t.Length() <= e);
  };
  // Moves c on to the chunk that holds position at.
  const auto follow = [&](Chunk& c, size_t at) {
    while (at >= MinizChunkEnd(c) && MinizChunkEnd(c) < end_) c = MinizChunkAt(c, MinizChunkEnd(c));
  };
  if (other_valid_) {
    follow(other_, p);
    if (!explains(chunk_) && explains(other_)) {
      std::swap(chunk_, other_);
      refills_ = !refills_;
    }
  }
  if (MinizChunkEnd(chunk_) - p >= 4) mz_table_[MinizFastHash(buf_.data() + p)] = uint16_t(p);
  pos_ = p + t.Length();
  follow(chunk_, pos_);
}

Token Predictor::PredictTable() {
  const size_t p = pos_;
  if (p >= size_) return Token{};
  // After a preset window the table is filled by parsing the window as a
  // chunk of its own: the encoder's parse of it began earlier, but from its
  // first match on in a stretch the two mostly agree.
  if (plan_end_ == 0 && start_ > 0) PlanTableChunk(start_ - std::min<size_t>(start_, 32768), start_);
  // Chunks of 65535 bytes from the stream's start, planned in order.
  while (p >= plan_end_) {
    const size_t from = std::max(plan_end_, start_);
    PlanTableChunk(from, std::min<size_t>(size_, from + 65535));
  }
  while (plan_next_ < plan_.size() && plan_[plan_next_].pos < p) ++plan_next_;
  if (!plan_literals_ && plan_next_ < plan_.size() && plan_[plan_next_].pos == p) return plan_[plan_next_].token;
  return Token{};
}

Token Predictor::PredictLd() {
  const size_t p = pos_;
  Token t;
  const uint8_t fam = params_.ld_family;
  const bool exact = fam >= kLdLazy;
  // The second of two literals before a match found two positions ahead.
  if (ld_wait_) return t;
  if (!cur_valid_) {
    unsigned start = 2;
    if ((fam == kLdLazy || fam == kLdLazy2) && p >= ld_next_recalc_) {
      uint32_t total = 0;
      for (uint32_t f : ld_lit_freq_) total += f;
      unsigned used = 0;
      for (uint32_t f : ld_lit_freq_) used += f > (total >> 10);
      ld_min_len_ = LdMinLen(used, params_.ld_depth);
      ld_next_recalc_ += std::min<size_t>(size_ - ld_next_recalc_, p - ld_block_begin_);
    }
    if (exact) start = ld_min_len_ - 1;
    cur_ = SearchLd(p, start, params_.ld_depth);
    if (cur_.len < (exact ? ld_min_len_ : 3u)) cur_.len = 2;
    // A fresh length-3 match far back is not worth taking (the greedy
    // parser is stricter).
    if (cur_.len == 3 && p - cur_.start > (fam == kLdGreedy ? 4096u : 8192u)) cur_.len = 2;
    cur_valid_ = true;
  }
  next_valid_ = false;
  if (cur_.len < 3) return t;
  const unsigned cur_dist = unsigned(p - cur_.start);
  if (fam == kLdGreedy || fam == kLdFastest) return Token{uint16_t(cur_.len), uint16_t(cur_dist)};
  // Near the end the exact family's nice length shrinks to the bytes left.
  const unsigned nice = exact ? unsigned(std::min<size_t>(params_.ld_nice, size_ - p)) : params_.ld_nice;
  if (cur_.len < nice && p + 1 < size_) {
    const Match nx = SearchLd(p + 1, cur_.len - 1, params_.ld_depth >> 1);
    if (nx.len >= cur_.len && nx.len >= 3) {
      const unsigned next_dist = unsigned(p + 1 - nx.start);
      if (4 * int(nx.len - cur_.len) + int(Bsr(cur_dist)) - int(Bsr(next_dist)) > 2) {
        next_ = nx;
        next_valid_ = true;
        return t;
      }
    }
    // The deeper lazy parser also looks two positions ahead, at a quarter
    // of the depth, and wants a clearly better match there.
    if (fam == kLdLazy2 && p + 2 < size_) {
      const Match nx2 = SearchLd(p + 2, cur_.len - 1, params_.ld_depth >> 2);
      if (nx2.len >= cur_.len) {
        const unsigned next_dist = unsigned(p + 2 - nx2.start);
        if (4 * int(nx2.len - cur_.len) + int(Bsr(cur_dist)) - int(Bsr(next_dist)) > 6) {
          next_ = nx2;
          next_valid_ = ld_skip_ = true;
          return t;
        }
      }
    }
  }
  return Token{uint16_t(cur_.len), uint16_t(cur_dist)};
}

void Predictor::BlockStart() {
  if (params_.ld_family >= kLdLazy) LdBeginBlock();
  if (MinizFast()) MinizFastBlockStart();
  if (!params_.segment || pos_ == start_ || (pos_ - start_) % params_.segment != 0)
    return;
  // A new piece: fresh chains primed with the preceding 32 KiB (or empty),
  // no pending lazy match. The exact-sequence chains take nothing below
  // the window start either.
  std::fill(head_.begin(), head_.end(), 0);
  std::fill(fast_head_.begin(), fast_head_.end(), 0);
  std::fill(exact3_head_.begin(), exact3_head_.end(), 0);
  std::fill(exact4_head_.begin(), exact4_head_.end(), 0);
  Prime(!params_.unprimed);
  indexed_next_ = nil_;
}

// The chains of the zlib family hold the 32 KiB before pos_, as after a
// preset dictionary; without history they start empty at pos_.
void Predictor::Prime(bool history) {
  const size_t from = !history ? pos_ : pos_ > 32768 ? pos_ - 32768 : 0;
  // zlib's chains cannot name the window start; the 4-byte matcher's name
  // every position they hold.
  nil_ = params_.hash4 && history ? SIZE_MAX : from;
  if (params_.segment) end_ = std::min<size_t>(size_, pos_ + params_.segment);
  if (!head_.empty() || one_chain_) {
    for (size_t p = from; p < pos_; ++p) Insert(p);
    next_insert_ = pos_;
  }
  fast_inserted_ = SIZE_MAX;
  cur_valid_ = next_valid_ = pred_valid_ = false;
}

void Predictor::StartAfter(size_t window) {
  if (window == 0) return;
  start_ = pos_ = std::min(window, size_);
  Prime();
  if (params_.isal) IsalStart();
  if (MinizFast()) {
    // Where the encoder's chunks and token starts fell in the window is
    // not known: a chunk starts here, and the table takes every position.
    chunk_ = MinizChunkAt(Chunk{}, pos_);
    for (size_t q = pos_ > 32768 ? pos_ - 32768 : 0; q + 3 <= pos_; ++q)
      mz_table_[MinizFastHash(buf_.data() + q)] = uint16_t(q);
  }
  // The second family's own chains take the window in as they catch up
  // (from position 0), the rank chains likewise.
  if (params_.ld_family >= kLdLazy) LdBeginBlock();
}

unsigned Predictor::MatchLen(size_t a, size_t q) const {
  const uint8_t* x = buf_.data() + a;
  const uint8_t* y = buf_.data() + q;
  unsigned n = 0;
  while (n < 256) {
    const unsigned e = EqualPrefix8(x + n, y + n);
    n += e;
    if (e < 8) return std::min(n, 258u);
  }
  while (n < 258 && x[n] == y[n]) ++n;
  return n;
}

// zlib's longest_match: candidates from first down the chain, strictly
// longer matches only, the chain budget quartered from good on, stop at
// nice (capped by the bytes left); the result is capped by the bytes left.
// q must be inserted and first its chain head.
Predictor::Match Predictor::Longest(size_t q, size_t first, unsigned prev_len) {
  Match m;
  m.len = prev_len;
  const unsigned budget = prev_len >= good_ ? chain_ >> 2 : chain_;
  const size_t lookahead = end_ - q;
  const unsigned nice = unsigned(std::min<size_t>(nice_, lookahead));
  const size_t limit = WalkLimit(q);
  unsigned best = prev_len;
  size_t cur = first;
  const uint8_t* const base = buf_.data();
  const uint8_t* const scan = base + q;
  const size_t wmask = wmask_;
  // A walk still going after kPlainSteps steps continues on the exact
  // chains (when they are kept): short walks do not pay for linking. One
  // count serves both limits.
  unsigned steps = budget;
  bool to_indexed = false;
  if (indexed_ && prev_len >= 2) {
    if (rest_ == 0) {
      if (kPlainSteps < budget) {
        steps = kPlainSteps;
        to_indexed = true;
      }
    } else {
      --rest_;
    }
  }
  // A candidate can only be longer if it matches in bytes 0..best, so the
  // four bytes ending at offset best (the first best + 1 when best < 3)
  // are compared before a full compare.
  const uint8_t* at = base;  // base + the offset compared
  uint32_t mask = 0, want = 0;
  const auto aim = [&] {
    const unsigned off = best >= 3 ? best - 3 : 0;
    at = base + off;
    mask = best >= 3 ? 0xFFFFFFFFu : (1u << (8 * (best + 1))) - 1;
    want = Load32(scan + off) & mask;
  };
  aim();
  const uint32_t* const prev12 = prev12_.data();
  const uint16_t* const prev4 = link4_.data();
  // The walk follows four interleaved chains, so that four reads of links
  // are under way at once: c0 is the candidate, c1..c3 the next three, and
  // c0's link four back gives the one after c3. A position that is none is
  // told when it comes to be c1, before it is read: 0 for the first three
  // (position 0 is never a candidate), and from the link four back,
  // unchecked to keep the step short, one not below c0 (a link of 0 leaves
  // the position it came from) or below 0 (a link longer than its
  // position).
  size_t c0 = cur;
  const uint32_t l0 = prev12[c0 & wmask];
  size_t c1 = LinkBack(c0, uint16_t(l0)), c2 = LinkBack(c0, l0 >> 16);
  size_t c3 = c1 ? LinkBack(c1, prev12[c1 & wmask] >> 16) : 0;
  for (;;) {
    const unsigned d4 = prev4[c0 & wmask];
    if ((Load32(at + c0) & mask) == want) {
      const unsigned len = MatchLen(c0, q);
      if (len > best) {
        best = len;
        m.start = c0;
        if (len >= nice) break;
        aim();
      }
    }
    // The next candidate must lie above limit. (The walk also ends at
    // the window start nil_, which never lies above limit.)
    if (int64_t(c1) <= int64_t(limit) || c1 >= c0) break;
    if (--steps == 0) {
      if (!to_indexed) break;
      m.len = best;
      return LongestIndexed(q, c1, best, m, budget);
    }
    const size_t c4 = c0 - d4;
    c0 = c1;
    c1 = c2;
    c2 = c3;
    c3 = c4;
  }
  m.len = unsigned(std::min<size_t>(best, lookahead));
  return m;
}

// Longest with prev_len 2 over prev_ alone. Every candidate it visits lies
// above limit, less than a window back, so its slot holds its own link:
// the link to the next entry of its hash, or 0 or one reaching past the
// window (both end the walk, as in Longest). indexed_ is never set here.
Predictor::Match Predictor::LongestGreedy(size_t q, size_t first) {
  Match m;
  m.len = 2;
  unsigned steps = 2 >= good_ ? chain_ >> 2 : chain_;
  const size_t lookahead = end_ - q;
  const unsigned nice = unsigned(std::min<size_t>(nice_, lookahead));
  const size_t limit = WalkLimit(q);
  unsigned best = 2;
  const uint8_t* const base = buf_.data();
  const uint8_t* const scan = base + q;
  const uint16_t* const prev = prev_.data();
  const size_t wmask = wmask_;
  unsigned off = 0;
  uint32_t mask = 0xFFFFFFu, want = Load32(scan) & mask;
  size_t c0 = first;
  for (;;) {
    const unsigned d = prev[c0 & wmask];
    if ((Load32(base + c0 + off) & mask) == want) {
      const unsigned len = MatchLen(c0, q);
      if (len > best) {
        best = len;
        m.start = c0;
        if (len >= nice) break;
        off = best - 3;
        mask = 0xFFFFFFFFu;
        want = Load32(scan + off);
      }
    }
    const size_t c1 = d ? c0 - d : 0;
    if (c1 <= limit || --steps == 0) break;
    c0 = c1;
  }
  m.len = unsigned(std::min<size_t>(best, lookahead));
  return m;
}

// The same walk over the exact-sequence chains: the same candidates in the
// same order, less the ones whose first bytes rule them out. A candidate c
// below the head is on the walk when it lies above limit and fewer than
// the budget of hash-chain steps separate it from the head, which the
// chain indices tell directly. (The walk also stops at the window start
// nil_, but that never lies above limit.) The plain walk has visited the
// candidates above below, the head among them: with best still 2 none of
// them shared three bytes, and any of them sharing four bytes is done.
Predictor::Match Predictor::LongestIndexed(size_t q, size_t below, unsigned best, Match m, unsigned budget) {
  const size_t lookahead = end_ - q;
  const unsigned nice = unsigned(std::min<size_t>(nice_, lookahead));
  const size_t limit = WalkLimit(q);
  const size_t linked = IndexUpTo(q, limit);
  const uint8_t* const base = buf_.data();
  const uint8_t* const scan = base + q;
  const Link* const links = links_.data();
  const uint16_t* const next3 = next3_.data();
  const size_t wmask = wmask_;
  const uint16_t head_index = uint16_t(links[q & wmask].index - 1);
  const uint32_t first4 = Load32(scan);
  // Positions along a chain, from c; SIZE_MAX at its end.
  const auto step4 = [&](size_t c) { return links[c & wmask].next4 ? c - links[c & wmask].next4 : SIZE_MAX; };
  const auto step4b = [&](size_t c) { return links[c & wmask].next4b ? c - links[c & wmask].next4b : SIZE_MAX; };
  const auto step3 = [&](size_t c) { return next3[c & wmask] ? c - next3[c & wmask] : SIZE_MAX; };
  // Past the walk's end: above the previous candidate (not possible on
  // intact chains), or at or below limit.
  const auto beyond = [&](size_t c, size_t above) { return c >= above || c <= limit; };
  // Score: the plain walk would have gone on from below to the last
  // candidate reached (or the whole budget); count the entries visited
  // instead.
  int64_t visited = 0;
  const uint32_t start = uint16_t(head_index - links[below & wmask].index);
  uint32_t reached = start;
  const int64_t visit_cost = chain_ >= kCheapVisitChain ? 1 : kVisitCost;
  const auto finish = [&] {
    score_ += int64_t(reached - start) - visit_cost * visited - kLinkCost * int64_t(linked);
    if (score_ > kMaxCredit) score_ = kMaxCredit;
    if (score_ < -kMaxLoss) {
      score_ = 0;
      rest_ = kRest;
    }
    m.len = unsigned(std::min<size_t>(best, lookahead));
    return m;
  };
  // Steps from the head to an entry sharing q's first three bytes (its
  // index is valid), or false when that is beyond the budget.
  const auto reach = [&](size_t c) {
    const uint32_t steps = uint16_t(head_index - links[c & wmask].index);
    reached = std::min<uint32_t>(steps, budget);
    return steps < budget;
  };
  const unsigned entry_best = best;
  size_t last = below + 1;
  size_t c4 = step4(q);
  for (; c4 != SIZE_MAX && c4 > below; ++visited) c4 = step4(c4);
  if (best < 3) {
    // Any candidate sharing three bytes beats length 2: the first one on
    // the chain of q's exact three bytes.
    size_t c = step3(q);
    for (; c != SIZE_MAX && c > below; ++visited) c = step3(c);
    for (;; ++visited) {
      if (c == SIZE_MAX || beyond(c, last)) return finish();
      last = c;
      if (((Load32(base + c) ^ first4) & 0xFFFFFFu) == 0) {
        if (!reach(c)) return finish();
        best = MatchLen(c, q);
        m.start = c;
        if (best >= nice) return finish();
        break;
      }
      c = step3(c);
    }
    // Nothing on the four-byte chain between below and c shares four
    // bytes with q (it would have come first), and c itself is done.
    for (; c4 != SIZE_MAX && c4 >= last; ++visited) c4 = step4(c4);
  }
  // From here a longer match shares at least four bytes with q, and must
  // match the four bytes ending at offset best.
  size_t off = best - 3;
  uint32_t want = Load32(scan + off);
  // From best 8 on it shares eight bytes, and the walk goes on along the
  // chain of q's eight-byte hash, from the last entry visited when that
  // one shares them, or else from q past the entries already visited.
  const uint64_t first8 = Raw64(scan);
  const auto step8 = [&](size_t c) { return links[c & wmask].next8 ? c - links[c & wmask].next8 : SIZE_MAX; };
  size_t c8 = SIZE_MAX;
  const bool eight_linked = chain_ >= kEightChain;
  bool eight = eight_linked && best >= 8;
  // A candidate whose first bytes match q's: kStop when the walk ends
  // there, kLonger when it is the new best.
  enum Step { kGoOn, kLonger, kStop };
  const auto consider = [&](size_t c) {
    if (!reach(c)) return kStop;
    if (Load32(base + c + off) != want) return kGoOn;
    const unsigned len = MatchLen(c, q);
    if (len <= best) return kGoOn;
    best = len;
    m.start = c;
    if (len >= nice) return kStop;
    off = best - 3;
    want = Load32(scan + off);
    return kLonger;
  };
  if (eight) {
    if (entry_best < 3) {
      c8 = step8(m.start);
    } else {
      for (c8 = step8(q); c8 != SIZE_MAX && c8 > below; ++visited) c8 = step8(c8);
    }
  } else {
    // Two interleaved chains: cn follows c, and the entry after cn comes
    // from c's link two back (the same entry wherever the walk gets to it:
    // on intact chains a link that names an entry above limit is exact).
    size_t c = c4, cn = c != SIZE_MAX ? step4(c) : SIZE_MAX;
    for (; c != SIZE_MAX && !beyond(c, last); ++visited) {
      const size_t cnn = step4b(c);
      last = c;
      if (Load32(base + c) == first4) {
        const Step step = consider(c);
        if (step == kStop) break;
        if (step == kLonger && eight_linked && best >= 8) {
          eight = true;
          c8 = step8(c);
          ++visited;
          break;
        }
      }
      c = cn;
      cn = cnn;
    }
  }
  if (eight) {
    for (size_t c = c8; c != SIZE_MAX && !beyond(c, last); ++visited) {
      last = c;
      if (Raw64(base + c) == first8 && consider(c) == kStop) break;
      c = step8(c);
    }
  }
  return finish();
}

// miniz's search at q for a match longer than prev_len (2 for any). The
// chain holds every position; a walk makes a number of probes (fewer for
// a match of 32 or more to beat), each following up to three links to the
// first candidate whose two bytes at the current best length's end agree,
// then checks its first two bytes and measures it. It ends at the first
// link that reaches farther back than the encoder's dictionary (32768
// bytes less its lookahead of up to 258) or that names a position of
// which the encoder's 16-bit link is 0 (a multiple of 65536, like the
// missing link), and at a match as long as the lookahead.
// (The 16-bit links of positions more than 65535 back can name a nearer
// position, off the chain: from there the walk goes on along another
// hash's chain, whose entries cannot start with the same three bytes, so
// it finds nothing more, as the walk that ends there.)
Predictor::Match Predictor::LongestMiniz(size_t q, unsigned prev_len) const {
  Match m;
  m.len = prev_len;
  const size_t lookahead = std::min<size_t>(258, end_ - q);
  unsigned groups = probes_[prev_len >= 32] - 1;
  if (lookahead <= prev_len || groups == 0) return m;
  const size_t reach = std::min(q, 32768 - lookahead);
  const size_t lowest = q - reach;
  const uint8_t* const base = buf_.data();
  const uint8_t* const scan = base + q;
  unsigned best = prev_len;
  uint16_t end2 = Load16(scan + best - 1);
  const uint16_t first2 = Load16(scan);
  const uint32_t* const prev12 = prev12_.data();
  const uint16_t* const prev4 = link4_.data();
  const size_t wmask = wmask_;
  // Four interleaved chains as in Longest: c0 the candidate, c1..c3 the
  // next three (0: none).
  size_t c0 = LinkBack(q, Prev(q & wmask));
  if (c0 == 0) return m;
  const uint32_t l0 = prev12[c0 & wmask];
  size_t c1 = LinkBack(c0, uint16_t(l0)), c2 = LinkBack(c0, l0 >> 16);
  size_t c3 = c1 ? LinkBack(c1, prev12[c1 & wmask] >> 16) : 0;
  unsigned steps = 0;  // of the current probe
  for (;;) {
    if ((c0 & 0xFFFF) == 0 || c0 < lowest) return m;
    const unsigned d4 = prev4[c0 & wmask];
    if (Load16(base + c0 + best - 1) == end2) {
      if (Load16(base + c0) == first2) {
        const unsigned len = MatchLen(c0, q);
        if (len > best) {
          best = unsigned(std::min<size_t>(len, lookahead));
          m.len = best;
          m.start = c0;
          if (best == lookahead) return m;
          end2 = Load16(scan + best - 1);
        }
      }
      steps = 3;
    }
    if (++steps >= 3) {
      if (--groups == 0) return m;
      steps = 0;
    }
    const size_t c4 = LinkBack(c0, d4);
    c0 = c1;
    c1 = c2;
    c2 = c3;
    c3 = c4;
  }
}

// miniz drops a match of 3 from 8192 or more back, and one whose source
// lies at a multiple of 32768 (its dictionary position 0).
Predictor::Match Predictor::SearchMiniz(size_t q, unsigned prev_len) {
  Match none;
  none.len = 2;
  if (end_ < 3 || q > end_ - 3) return none;
  InsertUpTo(q);
  if (prev_len >= lazy_) return none;
  Match m = LongestMiniz(q, prev_len);
  if (m.len > prev_len && ((m.len == 3 && q - m.start >= 8192) || (m.start & 0x7FFF) == 0)) return none;
  return m;
}

// The search of zlib's lazy loop at q with the previous match length.
Predictor::Match Predictor::SearchLazy(size_t q, unsigned prev_len) {
  if (params_.miniz) return SearchMiniz(q, prev_len);
  Match none;
  none.len = 2;
  if (end_ < 3 || q > end_ - 3) return none;
  InsertUpTo(q);
  const uint16_t back = Prev(q & wmask_);
  if (back == 0) return none;
  const size_t head = q - back;
  if (head == nil_ || back > max_dist_ || prev_len >= lazy_ || head < WindowBase(q)) return none;
  // The 4-byte matcher searches for any match, whatever it has to beat.
  const unsigned from = params_.hash4 ? NoMatch() : prev_len;
  Match m = Longest(q, head, from);
  if (m.len > from) {
    Filter(m, q, head, from);
  } else if (params_.hash4) {
    m = none;
  }
  return m;
}

void Predictor::Filter(Match& m, size_t q, size_t head, unsigned prev_len) const {
  if (params_.hash4) {
    // Length 4 only from up to 4096 back. (Its walk passes over a farther
    // one and goes on for a longer match; a nearer one of length 4 would
    // have come first.)
    if (m.len == 4 && q - m.start > kTooFar) m.len = 2;
    return;
  }
  if (m.len < params_.min_len) {
    m.len = prev_len < 2 ? prev_len : 2;
    return;
  }
  if (m.len == 3) {
    const size_t limit = params_.len3_dist ? params_.len3_dist : (greedy_ ? SIZE_MAX : kTooFar);
    if (q - m.start > limit || (params_.len3_nearest && m.start != head)) {
      m.len = 2;
      return;
    }
  }
  if (params_.filtered && !greedy_ && m.len <= 5) m.len = 2;
}

Token Predictor::Predict() {
  if (pred_valid_) return pred_;
  pred_valid_ = true;
  pred_ = Token{};
  const size_t p = pos_;
  if (p >= end_ && end_ < size_) {
    // A piece boundary inside a block: not a restart, keep going.
    const size_t seg = params_.segment;
    end_ = std::min<size_t>(size_, start_ + ((p - start_) / seg + 1) * seg);
  }
  if (params_.isal) {
    pred_ = PredictIsal();
    return pred_;
  }
  if (params_.rle) {
    pred_ = PredictRle();
    return pred_;
  }
  if (params_.level == 0) {
    InsertUpTo(p);
    return pred_;
  }
  if (params_.hash4 == kHash4Table) {
    pred_ = PredictTable();
    return pred_;
  }
  if (params_.ld_family) {
    if (params_.segment) InsertUpTo(p);  // pieces restart the chains: keep them in step
    pred_ = PredictLd();
    return pred_;
  }
  if (MinizFast()) {
    pred_ = PredictMinizFast();
    return pred_;
  }
  if (greedy_ && params_.miniz) {
    // Its greedy levels keep every position on the chains.
    const Match m = SearchMiniz(p, 2);
    if (m.len >= 3) pred_ = Token{uint16_t(m.len), uint16_t(p - m.start)};
    return pred_;
  }
  if (greedy_) {
    if (end_ >= 3 && p <= end_ - 3) {
      if (fast_inserted_ != p) {
        Insert(p);
        fast_inserted_ = p;
      }
      const uint16_t back = one_chain_ ? prev_[p & wmask_] : Prev(p & wmask_);
      if (back != 0) {
        const size_t head = p - back;
        if (head != nil_ && back <= max_dist_ && head >= WindowBase(p)) {
          const unsigned from = NoMatch();
          Match m = one_chain_ ? LongestGreedy(p, head) : Longest(p, head, from);
          if (m.len > from) Filter(m, p, head, from);
          if (m.len > from) pred_ = Token{uint16_t(m.len), uint16_t(p - m.start)};
        }
      }
    }
    return pred_;
  }
  // The searches at p and p + 1 both insert up to their own position:
  // one insert serves both. (Inserting p + 1 first changes no walk from p:
  // the slot it takes belongs to a position a window back, beyond the
  // reach of zlib's walks.)
  if (p + 4 <= end_ && !params_.hash4) InsertUpTo(p + 1);
  if (!cur_valid_) {
    cur_ = SearchLazy(p, 2);
    cur_valid_ = true;
  }
  next_ = Match{};
  next_.len = 2;
  if (p + 1 < end_) next_ = SearchLazy(p + 1, cur_.len >= 3 ? cur_.len : 2);
  next_valid_ = true;
  // A "not better" result of the search at p + 1 keeps the current match.
  // (After a correction the carried match can be one the encoder never
  // found; only a usable one is predicted.)
  if (cur_.len >= 3 && !(next_.len > cur_.len && next_.start != 0 && next_.len >= 3) && cur_.start < p &&
      p - cur_.start <= 32768 && cur_.len <= end_ - p) {
    pred_ = Token{uint16_t(cur_.len), uint16_t(p - cur_.start)};
  }
  return pred_;
}

void Predictor::Apply(Token t) {
  Predict();
  const size_t p = pos_;
  const unsigned len = t.Length();
  if (params_.isal) {
    ApplyIsal(t);
    pred_valid_ = false;
    return;
  }
  if (MinizFast()) {
    ApplyMinizFast(t);
    pred_valid_ = false;
    return;
  }
  if (params_.hash4 == kHash4Table || params_.rle) {
    // The plan (the runs) does not depend on the tokens taken.
    pos_ = p + len;
    pred_valid_ = false;
    return;
  }
  if (params_.miniz && !greedy_) {
    // A literal given up for a match of 128 or more that follows is
    // recorded with that match, and the encoder checks for a block end
    // only after both.
    skip_check_ = t.IsLiteral() && cur_.len >= 3 && next_valid_ && next_.len > cur_.len && next_.len >= lazy_;
  }
  if (greedy_) {
    if (!params_.miniz && !t.IsLiteral() && len <= lazy_ && p + len <= end_ && end_ - (p + len) >= 3) {
      for (size_t i = p + 1; i < p + len; ++i) Insert(i);
    }
  } else if (params_.ld_family) {
    if ((params_.ld_family == kLdLazy || params_.ld_family == kLdLazy2) && t.IsLiteral()) ++ld_lit_freq_[buf_[p]];
    if (ld_skip_ && t.IsLiteral()) {
      // The match found two ahead waits one more literal.
      ld_wait_ = true;
      cur_valid_ = ld_skip_ = false;
    } else {
      ld_wait_ = ld_skip_ = false;
      cur_valid_ = t.IsLiteral() && next_valid_;
      if (cur_valid_) cur_ = next_;
      next_valid_ = false;
    }
  } else if (params_.level != 0) {
    if (t.IsLiteral() && next_valid_) {
      cur_ = next_;
      cur_valid_ = true;
    } else {
      cur_valid_ = false;
    }
    next_valid_ = false;
  }
  pos_ = p + len;
  pred_valid_ = false;
  // A greedy model inserts the next position and walks its chain at once.
  if (greedy_ && pos_ + 3 <= end_) {
    if (one_chain_) {
      __builtin_prefetch(&fast_head_[Hash(pos_)]);
    } else {
      __builtin_prefetch(&head_[Hash(pos_)]);
    }
  }
}

// zlib's deflate_rle: the bytes from p that equal the one before it, at
// most 258 and no further than the piece's end, as a match one back where
// there are 3 or more.
Token Predictor::PredictRle() const {
  const size_t p = pos_;
  if (p == 0 || end_ - p < 3) return Token{};
  const uint8_t* const b = buf_.data() + p;
  const uint8_t prev = b[-1];
  const size_t room = std::min<size_t>(end_ - p, 258);
  size_t n = 0;
  while (n < room && b[n] == prev) ++n;
  return n >= 3 ? Token{uint16_t(n), 1} : Token{};
}

void Predictor::Advance(size_t n) {
  const size_t end = pos_ + n;
  while (pos_ < end) {
    Token t = Predict();
    if (t.Length() > end - pos_) t = Token{};
    Apply(t);
  }
}

// The second family's own search does not use the zlib chains; they only
// serve the ranks of corrections, so like the greedy models' chain of
// every position they are brought up to date when a rank is asked for
// (from at most a window back, see InsertAllUpTo).
void Predictor::CatchUpRankChain(size_t p) {
  if (greedy_) {
    InsertAllUpTo(p);
  } else if (params_.ld_family && !params_.segment) {
    if (head_.empty()) {
      head_.assign(size_t(hmask_) + 1, 0);
      prev12_.assign(size_t(wmask_) + 1, 0);
      link4_.assign(size_t(wmask_) + 1, 0);
    }
    if (p > wmask_) next_insert_ = std::max(next_insert_, p - wmask_);
    InsertUpTo(p);
  }
}

int Predictor::Rank(unsigned len, unsigned dist) {
  Predict();
  const size_t p = pos_;
  if (size_ < 3 || p > size_ - 3 || dist > p) return -1;
  const size_t target = p - dist;
  const size_t lookahead = size_ - p;
  CatchUpRankChain(p);
  // Near a piece's end p itself is not inserted: its slot holds the link of
  // an older position (which names no candidate).
  if (p >= (greedy_ ? all_next_ : next_insert_)) return -1;
  uint16_t nx = RankLink(p);
  int rank = 0;
  size_t cur = p;
  for (unsigned hop = 0; hop < kRankHops && nx != 0; ++hop) {
    const size_t a = cur - nx;
    if (a >= cur || p - a > wmask_) break;
    cur = a;
    if (a == target) return rank;
    if (std::min<size_t>(MatchLen(a, p), lookahead) >= len) ++rank;
    nx = RankLink(a);
  }
  return -1;
}

unsigned Predictor::FromRank(unsigned len, unsigned rank) {
  Predict();
  const size_t p = pos_;
  if (size_ < 3 || p > size_ - 3) return 0;
  const size_t lookahead = size_ - p;
  CatchUpRankChain(p);
  // Near a piece's end p itself is not inserted: its slot holds the link of
  // an older position (which names no candidate).
  if (p >= (greedy_ ? all_next_ : next_insert_)) return 0;
  uint16_t nx = RankLink(p);
  unsigned r = 0;
  size_t cur = p;
  for (unsigned hop = 0; hop < kRankHops && nx != 0; ++hop) {
    const size_t a = cur - nx;
    if (a >= cur || p - a > wmask_) break;
    cur = a;
    if (std::min<size_t>(MatchLen(a, p), lookahead) >= len) {
      if (r == rank) return unsigned(p - a);
      ++r;
    }
    nx = RankLink(a);
  }
  return 0;
}

}  // namespace zarnu::reflate
