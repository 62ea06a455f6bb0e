#include "reflate/sevenzip_model.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "reflate/cost_parser.h"
#include "reflate/trees.h"

namespace zarnu::reflate {

namespace {

constexpr unsigned kMinMatch = 3, kMaxMatch = 258;
// The parse window, the longest block the first pass starts a window in,
// and the record of every position's matches (16-bit entries) whose
// filling ends a block early.
constexpr unsigned kOptsBase = 1u << 12;
constexpr unsigned kOpts = kOptsBase + kMaxMatch;
constexpr uint32_t kMaxBlock = 0xFFFF;
constexpr uint32_t kBlockThreshold = kMaxBlock - kMaxMatch - kOpts;
constexpr uint32_t kMatchArraySize = kMaxBlock * 10;
constexpr uint32_t kMatchArrayLimit = kMatchArraySize - kMaxMatch * 4 * 2;
// Halving stops below these: values of the block, bytes of each half.
constexpr uint32_t kDivideMinValues = 1u << 7, kDivideMinBytes = 1u << 6;
// A fixed-code block is tried for blocks of at most this many values.
constexpr uint32_t kFixedMaxValues = 1u << 8;
constexpr unsigned kMaxDivPasses = 10;
constexpr uint32_t kInfinity = 0xFFFFFFF;
// Prices of symbols without a code.
constexpr uint8_t kNoLiteralPrice = 11, kNoLenPrice = 11, kNoDistPrice = 6;
// The finder's history: a cyclic buffer of one more position than 32 KiB.
constexpr uint32_t kCyclic = 32768 + 1;
// The most one position's matches take in the record: a count and pairs.
constexpr size_t kRecordRoom = 1 + 2 * (kMaxMatch + 1);

// The finder's hash heads: the latest position of each 16-bit hash. A
// thread keeps one table for all its plans (one plan at a time); each plan
// counts as a new epoch, so that a plan of a short stream (often one of
// several trials) does not clear 2^16 heads first.
class HashHeads {
 public:
  HashHeads() {
    thread_local Table t;
    table_ = &t;
    if (++t.epoch == 0) {
      std::fill(t.heads.begin(), t.heads.end(), 0);
      t.epoch = 1;
    }
    epoch_ = uint64_t(t.epoch) << 32;
  }
  uint32_t Get(uint32_t h) const {
    const uint64_t v = table_->heads[h];
    return (v & ~uint64_t(0xFFFFFFFF)) == epoch_ ? uint32_t(v) : 0;
  }
  void Set(uint32_t h, uint32_t pos) { table_->heads[h] = epoch_ | pos; }

 private:
  struct Table {
    std::vector<uint64_t> heads = std::vector<uint64_t>(size_t(1) << 16, 0);
    uint32_t epoch = 0;
  };
  Table* table_;
  uint64_t epoch_;
};

// A block's code lengths: literal/length symbols at 0..287, distance
// symbols at 288..319 (as FixedLengths writes them).
struct Levels {
  uint8_t lens[kLensSize];
  uint8_t* dist() { return lens + 288; }
  const uint8_t* dist() const { return lens + 288; }
};

// The lengths the encoder prices its first block by.
void InitialLevels(Levels& l) {
  for (unsigned i = 0; i < 256; ++i) l.lens[i] = 8;
  l.lens[256] = 13;
  for (unsigned i = 257; i < kLensSize; ++i) l.lens[i] = 5;
}

unsigned DistExtraBits(unsigned code) { return code < 30 ? kDistExtra[code] : 14; }

class Planner {
 public:
  Planner(const uint8_t* plain, size_t size, const SevenZipParams& p, SevenZipListener& listener)
      : b_(plain), n_(uint32_t(size)), listener_(listener) {
    fast_ = std::clamp<unsigned>(p.fast_bytes, kMinMatch, kMaxMatch);
    chains_ = p.fast;
    cut_ = std::max<unsigned>(p.cycles, 1);
    div_passes_ = std::max<unsigned>(p.passes, 1);
    if (div_passes_ == 1) {
      passes_ = 1;
    } else if (div_passes_ <= kMaxDivPasses) {
      passes_ = 2;
    } else {
      passes_ = 2 + (div_passes_ - kMaxDivPasses);
      div_passes_ = kMaxDivPasses;
    }
    multi_ = passes_ != 1 || div_passes_ != 1;
    value_limit_ = (7u << 10) + (1u << 12) * div_passes_;
    // Tables sized by the plaintext where it is short (streams of small
    // files are common): the tree's slots are positions modulo kCyclic,
    // the record grows as it fills.
    son_.assign(size_t(std::min(n_, kCyclic - 1) + 1) * (chains_ ? 1 : 2), 0);
    mem_.resize(kRecordRoom);
    opt_.resize(kOpts + 1);
    tables_.resize(size_t(2) << div_passes_);
  }

  bool Run() {
    // The first table describes each whole block; its code lengths carry
    // over to the next one.
    Table& t = tables_[1];
    t.mpos = 0;
    InitialLevels(t.levels);
    do {
      t.size = kBlockThreshold;
      t.start = finder_;
      second_ = false;
      if (!Node(1, div_passes_, 0, false)) return false;
    } while (finder_ != n_);
    return true;
  }

 private:
  struct Table {
    Levels levels;
    uint32_t size = 0;   // the block's plaintext bytes (first a target)
    uint32_t mpos = 0;   // its first entry in the match record
    uint32_t start = 0;  // its first plaintext byte
    uint32_t mpos_end = 0;  // the record's entry after its parse
  };
  struct Optimal {
    uint32_t price;
    uint16_t pos_prev, back_prev;
  };

  // --- match finder (positions count from 1, as the finder's do) ---
  // The first index from len on where a and b differ, or limit: eight
  // bytes at a time while all eight lie below limit.
  static unsigned Extend(const uint8_t* a, const uint8_t* b, unsigned len, unsigned limit) {
    for (; len + 8 <= limit; len += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + len, 8);
      std::memcpy(&y, b + len, 8);
      if (x != y) return len + unsigned(__builtin_ctzll(x ^ y)) / 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
  }
  // The slot of the position delta before the one in slot cyc.
  static uint32_t Slot(uint32_t cyc, uint32_t delta) { return cyc >= delta ? cyc - delta : cyc + kCyclic - delta; }
  // The 16-bit hash of three bytes, by the CRC-32 table.
  uint32_t Hash(uint32_t i) const { return ((b_[i + 2] | (uint32_t(b_[i]) << 8)) ^ crc_[b_[i + 1]]) & 0xFFFF; }

  // Inserts the finder's position into the tree (or chain); with d,
  // writes the matches found there (length, distance - 1) for each longer
  // length. Returns the end of what it wrote.
  uint32_t* FindOrSkip(uint32_t* d) {
    const uint32_t i = finder_;
    const uint32_t avail = n_ - i;
    const uint32_t limit = std::min<uint32_t>(fast_, avail);
    const uint32_t pos = i + 1;
    ++finder_;
    if (limit < 3) return d;
    const uint32_t hv = Hash(i);
    uint32_t cur_match = heads_.Get(hv);
    heads_.Set(hv, pos);
    const uint32_t cyc = pos % kCyclic;
    if (chains_) return FindOnChain(d, i, pos, cyc, cur_match, limit);
    uint32_t* ptr0 = &son_[size_t(cyc) * 2 + 1];
    uint32_t* ptr1 = &son_[size_t(cyc) * 2];
    unsigned len0 = 0, len1 = 0;
    const uint32_t check = pos > kCyclic ? pos - kCyclic : 0;
    const uint8_t* cur = b_ + i;
    unsigned max_len = 2;
    uint32_t cut = cut_;
    if (check < cur_match) {
      do {
        const uint32_t delta = pos - cur_match;
        uint32_t* pair = &son_[size_t(Slot(cyc, delta)) * 2];
        const uint8_t* pb = cur - delta;
        unsigned len = std::min(len0, len1);
        const uint32_t pair0 = pair[0];
        if (pb[len] == cur[len]) {
          len = Extend(pb, cur, len + 1, limit);
          if (d ? max_len < len : len == limit) {
            if (d) {
              max_len = len;
              *d++ = len;
              *d++ = delta - 1;
            }
            if (len == limit) {
              *ptr1 = pair0;
              *ptr0 = pair[1];
              return d;
            }
          }
        }
        if (pb[len] < cur[len]) {
          *ptr1 = cur_match;
          cur_match = pair[1];
          ptr1 = pair + 1;
          len1 = len;
        } else {
          *ptr0 = cur_match;
          cur_match = pair[0];
          ptr0 = pair;
          len0 = len;
        }
      } while (--cut && check < cur_match);
    }
    *ptr0 = *ptr1 = 0;
    return d;
  }

  // The fast parser's finder: a chain of the positions of each hash,
  // newest first, walked for cut_ entries.
  uint32_t* FindOnChain(uint32_t* d, uint32_t i, uint32_t pos, uint32_t cyc, uint32_t cur_match, uint32_t limit) {
    son_[cyc] = cur_match;
    if (!d) return d;
    const uint8_t* cur = b_ + i;
    unsigned max_len = 2;
    uint32_t cut = cut_;
    do {
      if (cur_match == 0) break;
      const uint32_t delta = pos - cur_match;
      if (delta >= kCyclic) break;
      cur_match = son_[Slot(cyc, delta)];
      const uint8_t* pb = cur - delta;
      if (cur[max_len] == pb[max_len]) {
        const unsigned len = Extend(pb, cur, 0, limit);
        if (len == limit) {
          *d++ = limit;
          *d++ = delta - 1;
          return d;
        }
        if (max_len < len) {
          max_len = len;
          *d++ = len;
          *d++ = delta - 1;
        }
      }
    } while (--cut);
    return d;
  }

  // The matches at the parse's next position: found now (first pass) or
  // read back from the record.
  const uint16_t* GetMatches() {
    if (multi_ && !second_ && mem_.size() < mpos_ + kRecordRoom)
      mem_.resize(std::min<size_t>(kMatchArraySize, 2 * (mpos_ + kRecordRoom)));
    uint16_t* m = multi_ ? &mem_[mpos_] : mem_.data();
    if (multi_ && second_) {
      mpos_ += m[0] + 1u;
      return m;
    }
    uint32_t tmp[kMaxMatch * 2 + 3];
    const uint32_t at = finder_;
    const uint32_t num = uint32_t(FindOrSkip(tmp) - tmp);
    m[0] = uint16_t(num);
    if (num) {
      for (uint32_t k = 0; k < num; k += 2) {
        m[k + 1] = uint16_t(tmp[k]);
        m[k + 2] = uint16_t(tmp[k + 1]);
      }
      uint32_t len = tmp[num - 2];
      if (len == fast_ && fast_ != kMaxMatch) {
        const uint32_t avail = std::min<uint32_t>(n_ - at, kMaxMatch);
        const uint8_t* p = b_ + at;
        const uint8_t* q = p - (tmp[num - 1] + 1);
        len = Extend(q, p, len, avail);
        m[num - 1] = uint16_t(len);
      }
    }
    if (multi_) mpos_ += num + 1;
    return m;
  }

  void MovePos(uint32_t num) {
    if (second_) return;
    for (; num > 0; --num) FindOrSkip(nullptr);
  }

  // --- the parse ---
  unsigned DistSlot(uint32_t back) const { return DistCode(back + 1); }

  uint32_t Backward(uint32_t& back, uint32_t cur) {
    opt_end_ = cur;
    uint32_t pos_mem = opt_[cur].pos_prev;
    uint16_t back_mem = opt_[cur].back_prev;
    do {
      const uint32_t pos_prev = pos_mem;
      const uint16_t back_cur = back_mem;
      back_mem = opt_[pos_prev].back_prev;
      pos_mem = opt_[pos_prev].pos_prev;
      opt_[pos_prev].back_prev = back_cur;
      opt_[pos_prev].pos_prev = uint16_t(cur);
      cur = pos_prev;
    } while (cur > 0);
    back = opt_[0].back_prev;
    opt_cur_ = opt_[0].pos_prev;
    return opt_cur_;
  }

  // The next token from parse position at: its length (1: a literal) and
  // for a match its distance - 1 in back.
  uint32_t GetOptimal(uint32_t at, uint32_t& back) {
    if (chains_) {
      // The fast parser: the longest match found, or a literal.
      const uint16_t* m = GetMatches();
      const uint32_t num = m[0];
      if (num == 0) return 1;
      back = m[num];
      MovePos(m[num - 1] - 1u);
      return m[num - 1];
    }
    if (opt_end_ != opt_cur_) {
      const uint32_t len = opt_[opt_cur_].pos_prev - opt_cur_;
      back = opt_[opt_cur_].back_prev;
      opt_cur_ = opt_[opt_cur_].pos_prev;
      return len;
    }
    opt_cur_ = opt_end_ = 0;
    const uint16_t* m = GetMatches();
    uint32_t num = m[0];
    if (num == 0) return 1;
    uint32_t len_end = m[num - 1];
    if (len_end > fast_) {
      back = m[num];
      MovePos(len_end - 1);
      return len_end;
    }
    opt_[1].price = lit_price_[b_[at]];
    opt_[1].pos_prev = 0;
    opt_[2].price = kInfinity;
    opt_[2].pos_prev = 1;
    uint32_t offs = 0;
    for (uint32_t i = kMinMatch; i <= len_end; ++i) {
      const uint32_t dist = m[offs + 2];
      opt_[i].pos_prev = 0;
      opt_[i].back_prev = uint16_t(dist);
      opt_[i].price = len_price_[i - kMinMatch] + dist_price_[DistSlot(dist)];
      if (i == m[offs + 1]) offs += 2;
    }
    for (uint32_t cur = 1;; ++cur) {
      if (cur == len_end || cur == kOptsBase || mpos_ >= kMatchArrayLimit) return Backward(back, cur);
      m = GetMatches();
      num = m[0];
      uint32_t new_len = 0;
      if (num != 0) {
        new_len = m[num - 1];
        if (new_len > fast_) {
          const uint32_t len = Backward(back, cur);
          opt_[cur].back_prev = m[num];
          opt_end_ = cur + new_len;
          opt_[cur].pos_prev = uint16_t(opt_end_);
          MovePos(new_len - 1);
          return len;
        }
      }
      uint32_t cur_price = opt_[cur].price;
      const uint32_t lit = cur_price + lit_price_[b_[at + cur]];
      if (lit < opt_[cur + 1].price) {
        opt_[cur + 1].price = lit;
        opt_[cur + 1].pos_prev = uint16_t(cur);
      }
      if (num == 0) continue;
      while (len_end < cur + new_len) opt_[++len_end].price = kInfinity;
      offs = 0;
      uint32_t dist = m[offs + 2];
      cur_price += dist_price_[DistSlot(dist)];
      for (uint32_t len = kMinMatch;; ++len) {
        const uint32_t price = cur_price + len_price_[len - kMinMatch];
        Optimal& o = opt_[cur + len];
        if (price < o.price) {
          o.price = price;
          o.pos_prev = uint16_t(cur);
          o.back_prev = uint16_t(dist);
        }
        if (len == m[offs + 1]) {
          offs += 2;
          if (offs == num) break;
          cur_price -= dist_price_[DistSlot(dist)];
          dist = m[offs + 2];
          cur_price += dist_price_[DistSlot(dist)];
        }
      }
    }
  }

  // One parse of the block from start: its tokens in values_, its
  // symbol counts, its size in size_ (the first window end at or past
  // the target in size_).
  void TryBlock(uint32_t start) {
    std::fill(std::begin(lit_freq_), std::end(lit_freq_), 0u);
    std::fill(std::begin(dist_freq_), std::end(dist_freq_), 0u);
    values_.clear();
    const uint32_t target = size_;
    uint32_t done = 0;
    for (;;) {
      if (opt_cur_ == opt_end_ &&
          (mpos_ >= kMatchArrayLimit || done >= target ||
           (!second_ && (start + done == n_ || values_.size() >= value_limit_))))
        break;
      uint32_t back = 0;
      const uint32_t len = GetOptimal(start + done, back);
      if (len >= kMinMatch) {
        values_.push_back(Token{uint16_t(len), uint16_t(back + 1)});
        lit_freq_[257 + LenCode(len)]++;
        dist_freq_[DistSlot(back)]++;
      } else {
        values_.push_back(Token{});
        lit_freq_[b_[start + done]]++;
      }
      if (final_parse_ && !listener_.Planned(start + done, values_.back())) {
        stopped_ = true;
        return;
      }
      done += len;
    }
    lit_freq_[256]++;
    size_ = done;
    second_ = true;
  }

  void SetPrices(const Levels& l) {
    for (unsigned i = 0; i < 256; ++i) lit_price_[i] = l.lens[i] ? l.lens[i] : kNoLiteralPrice;
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned slot = LenCode(i + kMinMatch);
      const uint8_t p = l.lens[257 + slot];
      len_price_[i] = uint8_t((p ? p : kNoLenPrice) + kLenExtra[slot]);
    }
    for (unsigned i = 0; i < 32; ++i)
      dist_price_[i] = uint8_t((l.dist()[i] ? l.dist()[i] : kNoDistPrice) + DistExtraBits(i));
  }

  void MakeTables(unsigned max_bits) {
    SevenZipCodeLengths(lit_freq_, 288, int(max_bits), new_levels_.lens);
    SevenZipCodeLengths(dist_freq_, 32, int(max_bits), new_levels_.dist());
  }

  // Parses table ti's block passes times, each time priced by the code
  // lengths of the parse before (first: the table's own), and keeps the
  // last parse's lengths.
  void TryDynBlock(unsigned ti, unsigned passes) {
    Table& t = tables_[ti];
    size_ = t.size;
    SetPrices(t.levels);
    for (unsigned p = 0; p < passes; ++p) {
      mpos_ = t.mpos;
      TryBlock(t.start);
      const size_t v = values_.size();
      MakeTables(v > 18000 ? 12 : v > 7000 ? 11 : v > 2000 ? 10 : 9);
      SetPrices(new_levels_);
    }
    t.levels = new_levels_;
  }

  void TryFixedBlock(unsigned ti) {
    const Table& t = tables_[ti];
    size_ = t.size;
    mpos_ = t.mpos;
    FixedLengths(new_levels_.lens);
    SetPrices(new_levels_);
    TryBlock(t.start);
  }

  // Table ti's node of the halving trial, div_passes levels from its
  // bottom: its parses, the listener's choice, then its halves or its
  // block. A whole block (ti 1) is final when it reaches the end.
  bool Node(unsigned ti, unsigned div_passes, unsigned depth, bool final) {
    Table& t = tables_[ti];
    // With one parse per block, each parse gives a block its tokens.
    final_parse_ = !multi_;
    TryDynBlock(ti, passes_);
    if (stopped_) return false;
    t.size = size_;
    t.mpos_end = mpos_;
    if (ti == 1) final = finder_ == n_;
    const size_t values = values_.size();
    bool split = false;
    uint8_t type = kDynamic;
    if (!listener_.Choose(t.start, uint64_t(t.start) + t.size, depth, div_passes > 1 && values >= kDivideMinValues,
                          multi_ && values <= kFixedMaxValues, split, type))
      return false;
    if (split) {
      if (div_passes <= 1 || values < kDivideMinValues) return false;
      Table& t0 = tables_[ti * 2];
      t0.levels = t.levels;
      t0.size = t.size >> 1;
      t0.mpos = t.mpos;
      t0.start = t.start;
      if (!Node(ti * 2, div_passes - 1, depth + 1, false)) return false;
      // The encoder keeps halves only where both have a minimum size.
      const uint32_t size2 = t.size - t0.size;
      if (t0.size < kDivideMinBytes || size2 < kDivideMinBytes) return false;
      Table& t1 = tables_[ti * 2 + 1];
      t1.levels = t.levels;
      t1.size = size2;
      t1.mpos = t0.mpos_end;
      t1.start = t.start + t0.size;
      return Node(ti * 2 + 1, div_passes - 1, depth + 1, final);
    }
    PlannedBlock pb;
    pb.type = type;
    pb.final = final;
    pb.begin = t.start;
    pb.end = uint64_t(t.start) + t.size;
    if (type == kStored) return listener_.Emit(pb, nullptr, 0);
    final_parse_ = true;
    if (type == kFixed) {
      if (!multi_ || values > kFixedMaxValues) return false;
      TryFixedBlock(ti);
    } else {
      // The block is parsed once more with its node's final lengths (and
      // a whole block's table keeps this parse's lengths).
      if (multi_) TryDynBlock(ti, 1);
      pb.lit_lens = new_levels_.lens;
      pb.dist_lens = new_levels_.dist();
    }
    final_parse_ = false;
    return !stopped_ && listener_.Emit(pb, values_.data(), values_.size());
  }

  const uint8_t* b_;
  const uint32_t n_;
  SevenZipListener& listener_;
  unsigned fast_ = 32, cut_ = 32, div_passes_ = 1, passes_ = 1;
  bool chains_ = false;  // the fast parser
  bool multi_ = false;
  size_t value_limit_ = 0;
  const z_crc_t* const crc_ = get_crc_table();
  HashHeads heads_;
  std::vector<uint32_t> son_;
  uint32_t finder_ = 0;  // the finder's next plaintext position
  std::vector<uint16_t> mem_;
  uint32_t mpos_ = 0;
  bool second_ = false;
  // The parse under way gives a block its tokens (the listener sees them);
  // the listener stopped the plan.
  bool final_parse_ = false, stopped_ = false;
  std::vector<Optimal> opt_;
  uint32_t opt_cur_ = 0, opt_end_ = 0;
  uint32_t size_ = 0;
  std::vector<Token> values_;
  uint32_t lit_freq_[288], dist_freq_[32];
  Levels new_levels_;
  uint8_t lit_price_[256], len_price_[256], dist_price_[32];
  std::vector<Table> tables_;
};

}  // namespace

SevenZipParams SevenZipLevel(int level) {
  SevenZipParams p;
  p.fast_bytes = uint16_t(level < 7 ? 32 : level < 9 ? 64 : 128);
  p.cycles = uint16_t(16 + p.fast_bytes / 2);
  p.passes = uint8_t(level < 7 ? 1 : level < 9 ? 3 : 10);
  p.fast = level < 5;
  return p;
}

bool PlanSevenZip(const uint8_t* plain, size_t size, const SevenZipParams& p, SevenZipListener& listener) {
  if (size > (size_t(1) << 31)) return false;
  return std::make_unique<Planner>(plain, size, p, listener)->Run();
}

}  // namespace zarnu::reflate
