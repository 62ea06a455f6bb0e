/*
 * Pins down small rules the framework relies on: which codecs a method string switches on, how
 * text is split, in which order values are searched, and how two nibbles share a byte. The codec
 * rule runs as a parameterized suite over a stub precompressor, while the others loop over their
 * own tables or value ranges. The tests share no state, so they can run in any order.
 */
#include "framework/precompressor.h"

#include <gtest/gtest.h>

#include "support/text.h"

namespace zarnu {
namespace {

// A precompressor of two codecs that only exposes the codec registry rule;
// its stream operations are never called here.
class TTwoCodecs : public TPrecompressor {
 public:
  // The option lists and the availability flags follow the order of Codecs(): {1, 2, 3} and the
  // first flag belong to zlib, {9} and the second to reflate.
  TTwoCodecs(const std::string& methods, std::vector<bool> available) : TPrecompressor(0) {
    InitCodecs(methods, {{1, 2, 3}, {9}}, available);
  }
  std::vector<std::string> Codecs() const override { return {"zlib", "reflate"}; }
  void Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
             TMemoryStream&, TInfoStore&, TInfoStore&) override {}
  void Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&,
             TMemoryStream&, TInfoStore&, TInfoStore&) override {}
  void Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
               TEncodeSI&) override {}
  void Restore(TStream*, TCustomMemoryStream&, TMemoryStream&, TDecodeSI&) override {}
};

struct CodecCase {
  const char* name;
  std::string methods;
  std::vector<bool> available;
  std::vector<bool> enabled;
  // Makes a failing case print its name instead of a dump of the struct's bytes.
  friend void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }
};

class InitCodecsTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(InitCodecsTest, EnabledIsNamedAndAvailable) {
  const CodecCase& c = GetParam();
  TTwoCodecs p(c.methods, c.available);
  EXPECT_EQ(p.Enabled, c.enabled);
  EXPECT_EQ(p.Available, c.available);
  // The option lists stay complete even for codecs that are disabled or unavailable.
  EXPECT_EQ(p.Options, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {9}}));
  EXPECT_EQ(p.AnyEnabled(), c.enabled[0] || c.enabled[1]);
  EXPECT_EQ(p.AnyAvailable(), c.available[0] || c.available[1]);
}

// Each case gives the method string, the available flags and the expected enabled flags. Names
// match whole and without regard to case, and unknown ones such as lz4 are ignored. In
// MissingLibrary both codecs are named but zlib is unavailable, so {false, true} remains.
INSTANTIATE_TEST_SUITE_P(
    Methods, InitCodecsTest,
    ::testing::Values(CodecCase{"Exact", "zlib", {true, true}, {true, false}},
                      CodecCase{"UpperCase", "ZLIB", {true, true}, {true, false}},
                      CodecCase{"MixedCaseInList", "lz4,ReFlate", {true, true}, {false, true}},
                      CodecCase{"PartialNameIsNotEnough", "zli", {true, true}, {false, false}},
                      CodecCase{"LongerNameIsNotEnough", "zlib2", {true, true}, {false, false}},
                      CodecCase{"Both", "reflate,zlib", {true, true}, {true, true}},
                      CodecCase{"Empty", "", {true, true}, {false, false}},
                      CodecCase{"MissingLibrary", "zlib,reflate", {false, true}, {false, true}},
                      CodecCase{"NothingLoaded", "zlib", {false, false}, {false, false}},
                      CodecCase{"EmptyEntries", ",,zlib,", {true, true}, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty pieces are kept, so n separators give n + 1 pieces: ",a," has two and yields three, and an
// empty string yields one empty piece.
TEST(TextTest, SplitText) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {"abc", {"abc"}},
      {",a,", {"", "a", ""}},
      {"zlib,lz4,zstd", {"zlib", "lz4", "zstd"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SplitText(in, ','), out) << in;
  EXPECT_EQ(SplitText("precomp:zlib:c64mb", ':'), (std::vector<std::string>{"precomp", "zlib", "c64mb"}));
}

// The search starts at the preferred value and alternates one above, one below. When one side runs
// out, the other continues alone: 6 in 1..9 ends with 3, 2, 1. An out-of-range preference starts
// at the middle rounded down, so 1..4 begins at 2. A range with lo above hi gives an empty order.
TEST(TextTest, SearchOrder) {
  struct Case {
    int pref, lo, hi;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {6, 1, 9, {6, 7, 5, 8, 4, 9, 3, 2, 1}},
      {9, 1, 9, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {1, 1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, 1, 9, {5, 6, 4, 7, 3, 8, 2, 9, 1}},   // out of range: from the middle
      {42, 1, 4, {2, 3, 1, 4}},
      {3, 3, 3, {3}},
      {1, 5, 4, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchOrder(c.pref, c.lo, c.hi), c.order) << c.pref;
}

TEST(NibbleTest, IdAndCodecShareOneByte) {
  for (int id = 0; id < 16; ++id)
    for (int codec = 0; codec < 16; ++codec) {
      // 99 does not fit in a nibble, so an output that UnpackNibbles failed to set would be
      // noticed.
      uint8_t i = 99, c = 99;
      UnpackNibbles(PackNibbles(static_cast<uint8_t>(id), static_cast<uint8_t>(codec)), i, c);
      ASSERT_EQ(i, id);
      ASSERT_EQ(c, codec);
    }
  // The loop would also pass with the nibbles swapped on both sides. This fixes the layout, with
  // the id low and the codec high: 2 * 16 + 1 = 0x21.
  EXPECT_EQ(PackNibbles(1, 2), 0x21);
}

}  // namespace
}  // namespace zarnu
