// The model of ISA-L's igzip parser (its levels 0 to 2), see the comment on
// the Isal members in predictor.h.
#include <algorithm>
#include <array>

#include "reflate/predictor.h"

namespace zarnu::reflate {

namespace {

// CRC-32C (Castagnoli, reflected) byte table: the encoder hashes four bytes
// with the CRC32 instruction from a zero start and no final inversion.
constexpr std::array<uint32_t, 256> MakeCrc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (c & 1 ? 0x82F63B78u : 0);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32c = MakeCrc32cTable();

// The window the encoder's distances wrap in, and the bytes it compares at
// most.
constexpr uint32_t kIsalWindow = 32768;
constexpr unsigned kIsalMaxMatch = 258;

}  // namespace

uint32_t Predictor::IsalHash32(uint32_t v) {
  uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c = (c >> 8) ^ kCrc32c[(c ^ (v >> (8 * i))) & 0xFF];
  return c;
}

// After a preset window the encoder enters every position of its last
// 32 KiB (the table's other entries name the position before the stream),
// and the first byte is not special.
void Predictor::IsalStart() {
  std::fill(isal_table_.begin(), isal_table_.end(), uint16_t(start_ - 1));
  for (size_t q = start_ > kIsalWindow ? start_ - kIsalWindow : 0; q < start_; ++q) IsalEnter(q);
  isal_first_ = false;
  isal_pair_ = isal_decided_at_ = SIZE_MAX;
  isal_run_ = 0;
}

Token Predictor::IsalMatch(size_t p, size_t dist, unsigned known, bool extend) const {
  const size_t room = std::min<size_t>(end_ - p, kIsalMaxMatch);
  if (dist == 0 || dist > p || room < 4) return Token{};
  // The match finders' compare reads at most 258 bytes past p, within the
  // zero guard.
  const unsigned len = unsigned(std::min<size_t>(extend ? MatchLen(p - dist, p) : known, room));
  return len >= 4 ? Token{uint16_t(len), uint16_t(dist)} : Token{};
}

Predictor::IsalPair Predictor::IsalDecide(size_t p) const {
  IsalPair r;
  if (p >= end_) return r;
  const uint8_t* b = buf_.data();
  const uint32_t h1 = IsalHash(p), h2 = IsalHash(p + 1);
  // The second lookup comes after the first position is entered.
  const uint16_t t1 = isal_table_[h1], t2 = h2 == h1 ? uint16_t(p) : isal_table_[h2];
  const size_t d1 = ((uint32_t(p) - 1 - t1) & (kIsalWindow - 1)) + 1;
  const size_t d2 = ((uint32_t(p) - t2) & (kIsalWindow - 1)) + 1;
  const unsigned e1 = d1 <= p ? EqualPrefix8(b + p - d1, b + p) : 0;
  const unsigned e2 = d2 <= p + 1 && p + 1 < end_ ? EqualPrefix8(b + p + 1 - d2, b + p + 1) : 0;
  if (e1 == 8) {
    r.first = IsalMatch(p, d1, 8, true);
    if (!r.first.IsLiteral()) return r;
  }
  if (e2 == 8) {
    r.second = IsalMatch(p + 1, d2, 8, true);
    if (!r.second.IsLiteral()) return r;
  }
  if (e1 >= 4) {
    r.first = IsalMatch(p, d1, e1, false);
    if (!r.first.IsLiteral()) return r;
  }
  if (e2 >= 4) r.second = IsalMatch(p + 1, d2, e2, false);
  return r;
}

// The predictions: the second token of a pair whose first was a literal,
// the next match of a run at a 258-byte match's distance, or a pair's
// first token.
Token Predictor::PredictIsal() {
  const size_t p = pos_;
  isal_run_pred_ = false;
  if (p >= end_ || isal_first_) return Token{};
  if (isal_pair_ != SIZE_MAX && p == isal_pair_ + 1) return isal_decided_.second;
  if (isal_run_) {
    const Token run = IsalMatch(p, isal_run_, 0, true);
    if (!run.IsLiteral()) {
      isal_run_pred_ = true;
      return run;
    }
  }
  isal_decided_ = IsalDecide(p);
  isal_decided_at_ = p;
  return isal_decided_.first;
}

// The table follows the actual tokens: what the encoder enters for them.
void Predictor::ApplyIsal(Token t) {
  const size_t p = pos_;
  const unsigned len = t.Length();
  pos_ = p + len;
  const uint32_t run = len == kIsalMaxMatch && !t.IsLiteral() ? t.dist : 0;
  if (isal_first_) {
    isal_first_ = false;
    if (p < end_) IsalEnter(p);
    return;
  }
  if (isal_pair_ != SIZE_MAX && p == isal_pair_ + 1) {
    isal_pair_ = SIZE_MAX;
    if (!t.IsLiteral()) {
      for (size_t q = p + 1; q <= p + 3; ++q) IsalEnter(q);
    }
    isal_run_ = run;
    return;
  }
  if (isal_run_pred_ && t == pred_) {
    isal_run_ = run;
    return;
  }
  if (isal_decided_at_ != p) {
    isal_decided_ = IsalDecide(p);
    isal_decided_at_ = p;
  }
  IsalEnter(p);
  IsalEnter(p + 1);
  isal_run_ = run;
  if (!t.IsLiteral()) {
    IsalEnter(p + 2);
    IsalEnter(p + 3);
  } else {
    isal_pair_ = p;
  }
}

}  // namespace zarnu::reflate
