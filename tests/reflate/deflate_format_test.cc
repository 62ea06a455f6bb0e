#include "reflate/deflate_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_streams.h"

namespace zarnu::reflate {
namespace {

TEST(DeflateFormat, ZlibStreamsParseAndWriteBack) {
  const std::vector<uint8_t> text = test::SampleText(200000);
  for (int level = 0; level <= 9; ++level) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      const std::vector<uint8_t> d = test::ZlibDeflate(text, level, 8, 15, strategy);
      ParsedStream s;
      ASSERT_EQ(ParseDeflate(d.data(), d.size(), s, 1u << 30), ParseResult::kOk);
      EXPECT_TRUE(s.complete);
      EXPECT_EQ(s.consumed, d.size());
      EXPECT_EQ(s.plain, text);
      EXPECT_EQ(WriteDeflate(s), d) << "level " << level << " strategy " << strategy;
    }
  }
}

// Each crafted stream must be accepted (or refused) exactly as zlib's
// inflater does, and written back bit for bit.
TEST(DeflateFormat, CraftedStreamsMatchZlibAcceptance) {
  for (const test::Crafted& c : test::CraftedStreams()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> zplain;
    const bool zok = test::ZlibInflate(c.bytes, zplain);
    ASSERT_EQ(zok, c.valid);
    ParsedStream s;
    const ParseResult r = ParseDeflate(c.bytes.data(), c.bytes.size(), s, 1u << 30);
    ASSERT_EQ(r == ParseResult::kOk && s.complete, zok);
    if (!zok) continue;
    EXPECT_EQ(s.plain, zplain);
    std::vector<uint8_t> w = WriteDeflate(s);
    ASSERT_EQ(w.size(), s.consumed);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), c.bytes.begin()));
  }
}

TEST(DeflateFormat, CutStreamEndsAtLastBlockBoundary) {
  // Three non-final blocks via full flushes, then the stream is cut in the
  // middle of the fourth block: the parser keeps the first three.
  const std::vector<uint8_t> text = test::SampleText(30000);
  std::vector<uint8_t> d = test::ZlibDeflateFlushed(text, 6, {10000, 20000}, Z_FULL_FLUSH);
  ParsedStream full;
  ASSERT_EQ(ParseDeflate(d.data(), d.size(), full, 1u << 30), ParseResult::kOk);
  ASSERT_GE(full.blocks.size(), 4u);
  const Block& last_kept = full.blocks[full.blocks.size() - 2];
  (void)last_kept;
  std::vector<uint8_t> cut(d.begin(), d.end() - 20);
  ParsedStream s;
  ASSERT_EQ(ParseDeflate(cut.data(), cut.size(), s, 1u << 30), ParseResult::kOk);
  EXPECT_FALSE(s.complete);
  EXPECT_LT(s.blocks.size(), full.blocks.size());
  std::vector<uint8_t> w = WriteDeflate(s);
  ASSERT_EQ(w.size(), s.consumed);
  EXPECT_TRUE(std::equal(w.begin(), w.end(), cut.begin()));
  EXPECT_EQ(s.plain, std::vector<uint8_t>(text.begin(), text.begin() + long(s.plain.size())));
}

// The parser reads tokens from whole 64-bit words away from the end of
// its input and bit by bit near it. Cutting a stream of many small blocks
// at every byte makes each block end in the bit-by-bit stretch once: the
// blocks kept must be exactly those of the whole stream.
TEST(DeflateFormat, EveryCutKeepsTheSameBlocks) {
  const std::vector<uint8_t> text = test::SampleText(6000, 4);
  std::vector<size_t> cuts;
  for (size_t c = 150; c < text.size(); c += 150) cuts.push_back(c);
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    SCOPED_TRACE(strategy);
    const std::vector<uint8_t> d = test::ZlibDeflateFlushed(text, 6, cuts, Z_SYNC_FLUSH, 8, 15, strategy);
    ParsedStream full;
    ASSERT_EQ(ParseDeflate(d.data(), d.size(), full, 1u << 30), ParseResult::kOk);
    ASSERT_GT(full.blocks.size(), 30u);
    for (size_t n = 1; n < d.size(); ++n) {
      ParsedStream s;
      if (ParseDeflate(d.data(), n, s, 1u << 30) != ParseResult::kOk) continue;
      ASSERT_LE(s.blocks.size(), full.blocks.size()) << "cut " << n;
      const Block& last = s.blocks.back();
      const Block& same = full.blocks[s.blocks.size() - 1];
      ASSERT_EQ(last.token_end, same.token_end) << "cut " << n;
      ASSERT_EQ(last.plain_end, same.plain_end) << "cut " << n;
      ASSERT_TRUE(std::equal(s.tokens.begin(), s.tokens.end(), full.tokens.begin())) << "cut " << n;
      ASSERT_TRUE(std::equal(s.plain.begin(), s.plain.end(), text.begin())) << "cut " << n;
    }
  }
}

// The parser's tallies must be those of the tokens it keeps: symbol
// counts for the blocks with many tokens, and the match extremes, also
// when the last block of a cut stream is dropped.
TEST(DeflateFormat, TalliesMatchTheKeptTokens) {
  const std::vector<uint8_t> text = test::SampleText(120000, 6);
  struct Input {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Input> inputs;
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE})
    inputs.push_back({"whole", test::ZlibDeflate(text, strategy == Z_DEFAULT_STRATEGY ? 1 : 6, 8, 15, strategy)});
  // Blocks of at most 127 tokens: none counted.
  inputs.push_back({"level 9, small memory", test::ZlibDeflate(text, 9, 1, 15, Z_DEFAULT_STRATEGY)});
  // Blocks below and above the counted size.
  inputs.push_back({"flushed", test::ZlibDeflateFlushed(text, 6, {3000, 6000, 60000}, Z_SYNC_FLUSH)});
  std::vector<uint8_t> cut = inputs.back().bytes;
  cut.resize(cut.size() - 300);
  inputs.push_back({"cut", cut});
  size_t all_counted = 0;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    ParsedStream s;
    ASSERT_EQ(ParseDeflate(in.bytes.data(), in.bytes.size(), s, 1u << 30), ParseResult::kOk);
    ASSERT_TRUE(std::equal(s.plain.begin(), s.plain.end(), text.begin()));
    unsigned max_dist = 0, max_dist3 = 0, min_len = 259;
    size_t counted = 0;
    for (const Block& b : s.blocks) {
      SymbolCounts c = {};
      uint64_t pos = b.plain_begin;
      for (uint32_t k = b.token_begin; k < b.token_end; ++k) {
        const Token t = s.tokens[k];
        if (t.IsLiteral()) {
          ++c.lit[s.plain[pos]];
        } else {
          ++c.lit[257 + LenCode(t.len)];
          ++c.dist[DistCode(t.dist)];
          max_dist = std::max<unsigned>(max_dist, t.dist);
          min_len = std::min(min_len, t.Length());
          if (t.len == 3) max_dist3 = std::max<unsigned>(max_dist3, t.dist);
        }
        pos += t.Length();
      }
      if (b.type == kStored || b.token_end - b.token_begin < ParsedStream::kCountedTokens) {
        EXPECT_EQ(b.counts, kNoCounts);
        continue;
      }
      ASSERT_LT(b.counts, s.counts.size());
      EXPECT_TRUE(std::equal(c.lit, c.lit + 286, s.counts[b.counts].lit));
      EXPECT_TRUE(std::equal(c.dist, c.dist + 30, s.counts[b.counts].dist));
      ++counted;
    }
    EXPECT_EQ(counted, s.counts.size());
    all_counted += counted;
    EXPECT_EQ(s.max_dist, max_dist);
    EXPECT_EQ(s.max_dist3, max_dist3);
    EXPECT_EQ(s.min_len, min_len);
  }
  EXPECT_GT(all_counted, 5u);
}

TEST(DeflateFormat, TrailingBytesAreNotPartOfTheStream) {
  const std::vector<uint8_t> text = test::SampleText(5000);
  std::vector<uint8_t> d = test::ZlibDeflate(text, 9, 8, 15, Z_DEFAULT_STRATEGY);
  const size_t n = d.size();
  d.insert(d.end(), {0x12, 0x34, 0x56});
  ParsedStream s;
  ASSERT_EQ(ParseDeflate(d.data(), d.size(), s, 1u << 30), ParseResult::kOk);
  EXPECT_EQ(s.consumed, n);
  EXPECT_TRUE(s.complete);
}

TEST(DeflateFormat, GarbageAndLimits) {
  const std::vector<uint8_t> junk = {0xFF, 0xFF, 0xFF};  // block type 3
  ParsedStream s;
  EXPECT_EQ(ParseDeflate(junk.data(), junk.size(), s, 1u << 30), ParseResult::kEmpty);
  EXPECT_EQ(ParseDeflate(nullptr, 0, s, 1u << 30), ParseResult::kEmpty);
  const std::vector<uint8_t> text = test::SampleText(100000);
  const std::vector<uint8_t> d = test::ZlibDeflate(text, 6, 8, 15, Z_DEFAULT_STRATEGY);
  EXPECT_EQ(ParseDeflate(d.data(), d.size(), s, 50000), ParseResult::kTooLarge);
}

}  // namespace
}  // namespace zarnu::reflate
