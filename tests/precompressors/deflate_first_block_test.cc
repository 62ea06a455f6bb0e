// The first-block reader against streams zlib wrote: zlib's own memory
// level always fits, and where the stream has more than one block no other
// level does. Stored, cut and foreign data rule out nothing.
#include "precompressors/deflate_first_block.h"

#include <gtest/gtest.h>

#include "deflate_fixtures.h"

namespace zarnu::deflate_test {
namespace {

TEST(DeflateFirstBlock, ZlibsMemoryLevelAndOnlyItFits) {
  for (const size_t size : {size_t{3000}, size_t{50000}, size_t{300000}}) {
    const Bytes text = TextData(size, 3);
    for (const int level : {1, 4, 6, 9}) {
      for (int mem = 1; mem <= 9; ++mem) {
        SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level) + " mem " +
                     std::to_string(mem));
        const Bytes d = Deflate(text, level, mem);
        const TFirstBlock b = ReadFirstBlock(d.data(), d.size());
        ASSERT_TRUE(b.known);
        EXPECT_TRUE(MemLevelFits(mem, b));
        if (b.final) continue;
        for (int other = 1; other <= 9; ++other) {
          if (other == mem) continue;
          EXPECT_FALSE(MemLevelFits(other, b)) << other;
        }
      }
    }
  }
}

// Text with a 3-byte piece of its own that recurs 5000 bytes later:
// zlib's fast levels send it as a match, the lazy ones as literals (too
// far for a length-3 match); every level still fits its own stream.
TEST(DeflateFirstBlock, FarLengthThreeMatchesRuleOutTheLazyLevels) {
  Bytes data = TextData(12000, 7);
  for (const size_t at : {size_t{2000}, size_t{7000}}) {
    data[at - 1] = at == 2000 ? '<' : '>';
    data[at] = 0xF1;
    data[at + 1] = 0xF2;
    data[at + 2] = 0xF3;
    data[at + 3] = at == 2000 ? '[' : ']';
  }
  for (const int level : {1, 2, 3, 4, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Bytes d = Deflate(data, level, 8);
    const TFirstBlock b = ReadFirstBlock(d.data(), d.size());
    ASSERT_TRUE(b.known);
    EXPECT_EQ(b.far_len3, level <= 3);
    EXPECT_TRUE(LevelFits(level, b));
    for (int other = 1; other <= 9; ++other) EXPECT_EQ(LevelFits(other, b), other <= 3 || level > 3) << other;
    EXPECT_EQ(Inflate(d.data(), d.size()), data);
  }
  // Text from zlib's lazy levels never has one, at any memory level.
  const Bytes text = TextData(200000, 5);
  for (const int level : {4, 5, 6, 7, 8, 9}) {
    for (const int mem : {1, 8, 9}) {
      const Bytes d = Deflate(text, level, mem);
      EXPECT_FALSE(ReadFirstBlock(d.data(), d.size()).far_len3) << level << " " << mem;
    }
  }
}

TEST(DeflateFirstBlock, UnreadableBlocksRuleOutNothing) {
  const Bytes text = TextData(20000, 4);
  const Bytes d = Deflate(text, 6, 8);
  const Bytes stored = Deflate(text, 0, 8);
  const Bytes cut(d.begin(), d.begin() + 100);
  const Bytes reserved = {0x07, 0x00};  // block type 3
  for (const Bytes* b : {&stored, &cut, &reserved}) {
    const TFirstBlock f = ReadFirstBlock(b->data(), b->size());
    EXPECT_FALSE(f.known);
    for (int mem = 1; mem <= 9; ++mem) EXPECT_TRUE(MemLevelFits(mem, f));
    for (int level = 1; level <= 9; ++level) EXPECT_TRUE(LevelFits(level, f));
  }
}

}  // namespace
}  // namespace zarnu::deflate_test
