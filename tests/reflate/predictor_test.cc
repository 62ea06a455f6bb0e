// The indexed chain search must predict exactly what the plain walk
// predicts: restore information written with one is read with the other.
#include "reflate/predictor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_streams.h"

namespace zarnu::reflate {
namespace {

// Data whose chains are long and full of entries that cannot match: few
// symbols (long runs of sources sharing three or four bytes), runs of zeros
// (long matches, skipped insertions) and random bytes (hash collisions
// only), in pieces so that the indexed search both pays and does not.
std::vector<uint8_t> MixedData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t k = std::min<size_t>(n - out.size(), 2000 + rng() % 30000);
    switch (rng() % 4) {
      case 0: {
        const std::vector<uint8_t> t = test::SampleText(k, rng());
        out.insert(out.end(), t.begin(), t.end());
        break;
      }
      case 1: {
        const unsigned symbols = 2 + rng() % 6;
        for (size_t i = 0; i < k; ++i) out.push_back(uint8_t(rng() % symbols));
        break;
      }
      case 2:
        for (size_t i = 0; i < k; ++i) out.push_back(rng() % 64 ? 0 : uint8_t(rng()));
        break;
      default:
        for (size_t i = 0; i < k; ++i) out.push_back(uint8_t(rng()));
    }
  }
  return out;
}

// Drives both searches over the same tokens: mostly their own prediction,
// sometimes a literal or a shorter match instead (as after a correction),
// sometimes a stored stretch; blocks start at every piece boundary.
void ExpectSamePredictions(const std::vector<uint8_t>& d, const ModelParams& p, uint32_t seed) {
  Predictor plain(d.data(), d.size(), p, Predictor::Search::kPlain);
  Predictor indexed(d.data(), d.size(), p, Predictor::Search::kIndexed);
  ASSERT_FALSE(plain.Indexed());
  ASSERT_TRUE(indexed.Indexed());
  std::mt19937 rng(seed);
  const size_t piece = p.segment;
  size_t pos = 0, matches = 0;
  while (pos < d.size()) {
    if (piece && pos % piece == 0) {
      plain.BlockStart();
      indexed.BlockStart();
    }
    const Token a = plain.Predict();
    const Token b = indexed.Predict();
    ASSERT_EQ(a.len, b.len) << "at " << pos;
    ASSERT_EQ(a.dist, b.dist) << "at " << pos;
    if (rng() % 700 == 0) {
      const size_t n = std::min<size_t>(d.size() - pos, 1 + rng() % 3000);
      plain.Advance(n);
      indexed.Advance(n);
      pos += n;
      continue;
    }
    Token t = a;
    if (!t.IsLiteral()) {
      ++matches;
      const uint32_t r = rng() % 16;
      if (r == 0) t = Token{};
      if (r == 1 && t.Length() > 3) t.len = uint16_t(t.Length() - 1);
    }
    if (piece && pos / piece != (pos + t.Length() - 1) / piece) t = Token{};
    plain.Apply(t);
    indexed.Apply(t);
    pos += t.Length();
  }
  EXPECT_GT(matches, 0u);
}

struct Case {
  int level, hash_bits, window_bits, segment;
};

TEST(Predictor, IndexedSearchPredictsAsThePlainWalk) {
  // The models that use the indexed search: long chains, or shorter ones
  // with small hash tables; the smallest and the largest hash tables it
  // serves, small windows, pieces.
  const Case cases[] = {{5, 8, 15, 0},    {6, 10, 15, 0},   {6, 8, 15, 0},      {7, 11, 13, 0},
                        {8, 13, 15, 0},   {8, 8, 15, 0},    {9, 9, 15, 0},      {9, 14, 15, 0},
                        {9, 14, 9, 0},    {6, 9, 15, 4096}, {7, 8, 15, 4096},   {9, 14, 11, 8192},
                        {6, 10, 15, 5000}};
  const std::vector<uint8_t> d = MixedData(200000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " hash " << c.hash_bits << " window "
                                    << c.window_bits << " pieces " << c.segment);
    ModelParams p;
    p.level = uint8_t(c.level);
    p.hash_bits = uint8_t(c.hash_bits);
    p.window_bits = uint8_t(c.window_bits);
    p.segment = uint32_t(c.segment);
    ExpectSamePredictions(d, p, uint32_t(c.level * 31 + c.hash_bits));
  }
}

// The greedy levels have a walk of their own (one chain, heads never
// re-based): driven along the tokens zlib itself emits, it must predict
// every one of them. Small hash tables (long chains of collisions), small
// windows and inputs of many windows (links reaching past the window).
TEST(Predictor, GreedyWalkPredictsZlibsOwnTokens) {
  const std::vector<uint8_t> d = MixedData(300000, 21);
  struct GreedyCase {
    int level, mem, wbits;
  };
  const GreedyCase cases[] = {{1, 8, 15}, {2, 8, 15}, {3, 8, 15}, {1, 1, 15}, {3, 1, 15},
                              {2, 9, 15}, {3, 9, 10}, {1, 4, 9},  {3, 6, 12}};
  for (const GreedyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " mem " << c.mem << " wbits " << c.wbits);
    const std::vector<uint8_t> z = test::ZlibDeflate(d, c.level, c.mem, c.wbits);
    ParsedStream s;
    ASSERT_EQ(ParseDeflate(z.data(), z.size(), s, d.size()), ParseResult::kOk);
    ASSERT_TRUE(s.complete);
    ASSERT_TRUE(s.plain == d);
    ModelParams p;
    p.level = uint8_t(c.level);
    p.hash_bits = uint8_t(c.mem + 7);
    p.window_bits = uint8_t(c.wbits);
    Predictor pred(d.data(), d.size(), p);
    size_t matches = 0, wrong = 0;
    for (const Block& b : s.blocks) {
      pred.BlockStart();
      if (b.type == kStored) {
        pred.Advance(size_t(b.plain_end - b.plain_begin));
        continue;
      }
      for (uint32_t i = b.token_begin; i < b.token_end; ++i) {
        const Token t = s.tokens[i];
        const Token guess = pred.Predict();
        if (guess.Length() != t.Length() || guess.dist != t.dist) ++wrong;
        matches += !t.IsLiteral();
        pred.Apply(t);
      }
    }
    EXPECT_EQ(pred.Pos(), d.size());
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(matches, 1000u);
  }
}

// Long enough for the indexed search to give up on some stretches and take
// them up again later.
TEST(Predictor, IndexedSearchAgreesAcrossItsPauses) {
  const std::vector<uint8_t> d = MixedData(1500000, 11);
  ModelParams p;
  p.level = 6;
  p.hash_bits = 10;
  ExpectSamePredictions(d, p, 5);
}

// The encoder inserts nothing in the last two positions of a piece, so the
// chains name no candidate there: a correction's source is coded by its
// distance, and both directions must see the same empty rank list (the
// slots of those positions still hold the links of older positions).
TEST(Predictor, NoRanksWhereTheEncoderInsertedNothing) {
  // Two symbols: almost any source shares three bytes.
  std::mt19937 rng(9);
  std::vector<uint8_t> d(400000);
  for (uint8_t& b : d) b = uint8_t('a' + rng() % 2);
  for (const int level : {6, 9}) {
    ModelParams p;
    p.level = uint8_t(level);
    p.segment = 1u << 15;
    Predictor pred(d.data(), d.size(), p);
    const size_t piece = p.segment;
    size_t pos = 0, checked = 0;
    while (pos < d.size()) {
      if (pos % piece == 0) pred.BlockStart();
      Token t = pred.Predict();
      // Literals up to the piece's end, so that its last positions are
      // token starts.
      if (pos % piece >= piece - 16 || pos / piece != (pos + t.Length() - 1) / piece) t = Token{};
      if (pos % piece >= piece - 2 && pos + 3 <= d.size()) {
        for (unsigned dist = 1; dist <= 32768 && dist <= pos; ++dist) {
          if (d[pos - dist] != d[pos] || d[pos - dist + 1] != d[pos + 1] || d[pos - dist + 2] != d[pos + 2]) continue;
          EXPECT_EQ(pred.Rank(3, dist), -1) << "at " << pos << " dist " << dist;
          ++checked;
          break;
        }
        EXPECT_EQ(pred.FromRank(3, 0), 0u) << "at " << pos;
      }
      pred.Apply(t);
      pos += t.Length();
    }
    EXPECT_GT(checked, 10u);
  }
}

// What a walk along corrected tokens and stored stretches observes: every
// prediction, and ranks of some of the predicted sources.
std::vector<int64_t> Observe(const std::vector<uint8_t>& d, const ModelParams& p) {
  std::vector<int64_t> seen;
  std::mt19937 rng(4);
  Predictor pred(d.data(), d.size(), p);
  size_t pos = 0;
  while (pos < d.size()) {
    const Token a = pred.Predict();
    seen.push_back(int64_t(a.Length()) << 16 | a.dist);
    if (rng() % 900 == 0) {
      const size_t n = std::min<size_t>(d.size() - pos, 1 + rng() % 2000);
      pred.Advance(n);
      pos += n;
      continue;
    }
    Token t = a;
    if (!t.IsLiteral() && rng() % 8 == 0) {
      seen.push_back(-1 - pred.Rank(t.Length(), t.dist));
      seen.push_back(-1 - int64_t(pred.FromRank(t.Length(), 1)));
      t = Token{};
    }
    pred.Apply(t);
    pos += t.Length();
  }
  return seen;
}

// A predictor takes the tables that earlier ones on its thread left (other
// sizes, another family, rank chains already allocated) and must behave as
// one with fresh tables, which a new thread's first predictor has.
TEST(Predictor, PooledTablesPredictAsFreshOnes) {
  const std::vector<uint8_t> d = MixedData(150000, 21);
  struct Model {
    int level, hash_bits, family;
  };
  const Model models[] = {{6, 16, kLdNone}, {1, 15, kLdNone}, {6, 15, kLdLazy}, {9, 8, kLdNone},
                          {2, 12, kLdNone}, {5, 15, kLdFastest}, {6, 15, kLdNone}};
  for (const Model& m : models) {
    SCOPED_TRACE(testing::Message() << "level " << m.level << " hash " << m.hash_bits << " family " << m.family);
    ModelParams p;
    p.level = uint8_t(m.level);
    p.hash_bits = uint8_t(m.hash_bits);
    p.ld_family = uint8_t(m.family);
    std::vector<int64_t> fresh;
    std::thread([&] { fresh = Observe(d, p); }).join();
    const std::vector<int64_t> pooled = Observe(d, p);
    EXPECT_GT(std::count_if(pooled.begin(), pooled.end(), [](int64_t v) { return v < 0; }), 200);
    ASSERT_EQ(fresh.size(), pooled.size());
    for (size_t i = 0; i < fresh.size(); ++i) ASSERT_EQ(fresh[i], pooled[i]) << "observation " << i;
  }
}

}  // namespace
}  // namespace zarnu::reflate
