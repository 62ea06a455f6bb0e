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
  }
}

}  // namespace
}  // namespace zarnu::deflate_test
