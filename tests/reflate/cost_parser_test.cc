#include "reflate/cost_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "test_streams.h"

namespace zarnu::reflate {
namespace {

struct Span {
  size_t start, end;
  uint32_t seed;  // 0: fixed code lengths, else random ones from this seed
};

// Everything a description reads from the planner over the blocks: per
// position the plan, its margin and the longest match, and at some
// positions the other choices and the ranks of sources.
std::vector<uint64_t> Trace(CostParser& cp, const std::vector<Span>& blocks) {
  std::vector<uint64_t> t;
  for (const Span& b : blocks) {
    uint8_t seed[kLensSize];
    FixedLengths(seed);
    std::mt19937 rng(b.seed);
    if (b.seed)
      for (uint8_t& l : seed) l = uint8_t(rng() % 16);
    cp.BeginBlock(b.start, b.end, seed);
    for (size_t p = b.start; p < b.end; ++p) {
      const Token c = cp.Choice(p);
      t.push_back(uint64_t(c.len) << 32 | uint64_t(c.dist) << 8 | cp.Margin(p));
      t.push_back(cp.Longest(p));
      if (p % 211 == 0) {
        for (unsigned r = 0; r < 3; ++r) {
          bool found = false;
          const Token a = cp.FromAltRank(p, r, found);
          t.push_back(uint64_t(found) << 40 | uint64_t(a.len) << 16 | a.dist);
          if (found) t.push_back(uint64_t(cp.AltRank(p, a)));
        }
        const unsigned d = cp.FromRank(p, 3, 1);
        t.push_back(d);
        if (d) t.push_back(uint64_t(cp.Rank(p, 3, d)));
      }
    }
  }
  return t;
}

// Plans taken from a store are the plans the parser would make itself:
// for a parser that takes all of them, one that takes some and plans on
// past the store's limit (a block longer than a piece, the match finder
// taken over), one whose blocks part from the stored ones, and one with
// other settings.
TEST(CostParser, StoredPlansAreThePlansMade) {
  // A run longer than the longest match across the end of the second
  // block's first piece: positions it covers are skipped past that end.
  std::vector<uint8_t> plain = test::SampleText(800000, 7);
  std::fill(plain.begin() + 615000, plain.begin() + 635000, 0);
  const std::vector<Span> blocks = {{0, 100000, 0}, {100000, 750000, 3}, {750000, 800000, 5}};
  const std::vector<Span> first = {blocks[0], blocks[1]};
  const std::vector<Span> other = {blocks[0], {100000, 750000, 4}, blocks[2]};
  CostParams params;
  params.depth = 32;
  CostParams shallow = params;
  shallow.depth = 8;
  auto fresh = [&](const CostParams& p, const std::vector<Span>& b) {
    CostParser cp(plain.data(), plain.size(), p);
    return Trace(cp, b);
  };
  const std::vector<uint64_t> want = fresh(params, blocks), want_first = fresh(params, first),
                              want_other = fresh(params, other), want_shallow = fresh(shallow, blocks);
  const auto store = CostParser::NewStore(400000);
  struct Case {
    const char* name;
    const CostParams& params;
    const std::vector<Span>& blocks;
    const std::vector<uint64_t>& want;
  };
  for (const Case& c : {Case{"fills the store", params, first, want_first}, Case{"takes all", params, first, want_first},
                        Case{"takes and plans on", params, blocks, want},
                        Case{"parts from the store", params, other, want_other},
                        Case{"other settings", shallow, blocks, want_shallow},
                        Case{"takes and plans on again", params, blocks, want}}) {
    SCOPED_TRACE(c.name);
    CostParser cp(plain.data(), plain.size(), c.params, store);
    EXPECT_EQ(Trace(cp, c.blocks), c.want);
  }
}

}  // namespace
}  // namespace zarnu::reflate
