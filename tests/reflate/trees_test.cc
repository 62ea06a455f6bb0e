#include "reflate/trees.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zarnu::reflate {
namespace {

// Kraft sum of a code's lengths in units of 2^-15 (32768: complete).
uint32_t Kraft(const uint8_t* lens, unsigned n) {
  uint32_t k = 0;
  for (unsigned i = 0; i < n; ++i)
    if (lens[i]) k += uint32_t(1) << (15 - lens[i]);
  return k;
}

// Whatever the counts, every style predicts a header that deflate can
// send: operations that expand to exactly its code lengths, codes of at
// most 15 bits (code-length codes of 7) that are prefix codes, at least
// the end-of-block code. Counts that force the length limits (Fibonacci
// growth), that overflow an encoder's 16- or 22-bit arithmetic, and the
// degenerate alphabets of one or two symbols.
TEST(Trees, EveryStylePredictsASendableHeader) {
  std::vector<SymbolCounts> cases;
  SymbolCounts c{};
  uint32_t a = 1, b = 1;
  for (int i = 0; i < 286; ++i) {
    if (i == 256) continue;
    c.lit[i] = a;
    const uint32_t n = a + b > 2000000 ? 1 : a + b;
    a = b;
    b = n;
  }
  for (int i = 0; i < 30; ++i) c.dist[i] = uint32_t(1) << (i % 24);
  cases.push_back(c);
  c = SymbolCounts{};
  for (int i = 0; i < 256; ++i) c.lit[i] = 70000 + uint32_t(i) * 40000;  // past 16 and 22 bits
  c.lit[270] = 1;
  c.dist[3] = 5000000;
  cases.push_back(c);
  c = SymbolCounts{};
  c.lit['a'] = 100;  // one literal, no distances
  cases.push_back(c);
  c = SymbolCounts{};
  c.lit[0] = 3;
  c.lit[260] = 1;  // one distance code
  c.dist[0] = 1;
  cases.push_back(c);
  c = SymbolCounts{};
  for (int i = 0; i < 286; ++i) c.lit[i] = 7;  // all alike
  for (int i = 0; i < 30; ++i) c.dist[i] = 7;
  cases.push_back(c);
  for (const TreeStyle style :
       {TreeStyle::kZlib, TreeStyle::kMiniz, TreeStyle::kGo, TreeStyle::kLibdeflate, TreeStyle::kSevenZip,
        TreeStyle::kZopfli}) {
    for (size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "style " << int(style) << ", case " << k);
      Block h;
      std::vector<uint16_t> ops;
      if (!PredictHeader(style, cases[k], 100000, h, ops)) continue;
      ASSERT_GE(h.hlit, 257);
      ASSERT_LE(h.hlit, 286);
      ASSERT_GE(h.hdist, 1);
      ASSERT_LE(h.hdist, 30);
      uint8_t lens[320];
      ASSERT_TRUE(ExpandOps(ops.data(), ops.size(), h.hlit + h.hdist, lens));
      for (unsigned i = 0; i < unsigned(h.hlit + h.hdist); ++i) EXPECT_LE(lens[i], 15);
      EXPECT_NE(lens[256], 0);
      EXPECT_LE(Kraft(lens, h.hlit), 32768u);
      EXPECT_LE(Kraft(lens + h.hlit, h.hdist), 32768u);
      for (uint16_t op : ops) EXPECT_NE(h.clen_lens[OpSym(op)], 0);
      uint32_t kc = 0;
      for (uint8_t l : h.clen_lens) {
        EXPECT_LE(l, 7);
        if (l) kc += uint32_t(1) << (7 - l);
      }
      EXPECT_LE(kc, 128u);
      EXPECT_GE(h.hclen, 4);
      // The same lengths scanned again give the same operations.
      std::vector<uint16_t> again;
      StandardOps(style, lens, h.hlit, h.hdist, again);
      EXPECT_EQ(again, ops);
    }
  }
}

}  // namespace
}  // namespace zarnu::reflate
