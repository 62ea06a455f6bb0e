#include "reflate/zlib_screen.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "test_streams.h"

namespace zarnu::reflate {
namespace {

struct Setting {
  int level, mem, wbits;
  bool filtered;
};

// The setting that made a stream always passes: a screen that ruled it out
// would cost the stream its one-byte zlib form. Every level, small and
// large memory levels and windows, both strategies the zlib codec tries.
TEST(ZlibScreen, LetsTheMakingSettingThrough) {
  const std::vector<uint8_t> text = test::SampleText(60000, 11);
  std::vector<Setting> settings;
  for (int level = 1; level <= 9; ++level)
    for (const Setting s : {Setting{level, 8, 15, false}, Setting{level, 1, 15, false}, Setting{level, 9, 9, false},
                            Setting{level, 8, 15, true}, Setting{level, 5, 11, true}})
      settings.push_back(s);
  for (const Setting& s : settings) {
    SCOPED_TRACE(testing::Message() << "level " << s.level << " mem " << s.mem << " wbits " << s.wbits
                                    << (s.filtered ? " filtered" : ""));
    const std::vector<uint8_t> d =
        test::ZlibDeflate(text, s.level, s.mem, s.wbits, s.filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY);
    // Over the whole plaintext as over a prefix.
    for (const uint64_t prefix : {uint64_t{16384}, UINT64_MAX}) {
      const ZlibScreen screen(d.data(), d.size(), text.size(), prefix);
      EXPECT_TRUE(screen.MayHaveMade(s.level, s.mem, s.wbits, s.filtered)) << prefix;
    }
  }
}

// Settings whose matcher decides otherwise are ruled out on the prefix:
// another parser (greedy against lazy), another chain length, another
// strategy. What it cannot judge is let through.
TEST(ZlibScreen, RulesOutOtherMatchersAndLetsThroughTheUnknown) {
  const std::vector<uint8_t> text = test::SampleText(60000, 12);
  const std::vector<uint8_t> d = test::ZlibDeflate(text, 6, 8, 15, Z_DEFAULT_STRATEGY);
  const ZlibScreen screen(d.data(), d.size(), text.size(), 16384);
  EXPECT_TRUE(screen.MayHaveMade(6, 8, 15, false));
  for (const Setting s : {Setting{1, 8, 15, false}, Setting{3, 8, 15, false}, Setting{9, 8, 15, false},
                          Setting{4, 8, 15, false}, Setting{6, 8, 15, true}}) {
    SCOPED_TRACE(testing::Message() << "level " << s.level << (s.filtered ? " filtered" : ""));
    EXPECT_FALSE(screen.MayHaveMade(s.level, s.mem, s.wbits, s.filtered));
  }
  // Outside zlib's ranges.
  EXPECT_TRUE(screen.MayHaveMade(0, 8, 15, false));
  EXPECT_TRUE(screen.MayHaveMade(6, 8, 8, false));
  // Plaintext beyond the limit, and bytes that are no deflate stream.
  const ZlibScreen too_long(d.data(), d.size(), text.size() - 1, 16384);
  EXPECT_TRUE(too_long.MayHaveMade(1, 8, 15, false));
  const std::vector<uint8_t> junk(100, 0xFF);
  const ZlibScreen unparsed(junk.data(), junk.size(), 1 << 20, 16384);
  EXPECT_TRUE(unparsed.MayHaveMade(1, 8, 15, false));
}

}  // namespace
}  // namespace zarnu::reflate
