// Encode and decode pipelines with the test precompressor: carry,
// look-ahead, overlap, ordering, thread counts, worker failures.
#include <gtest/gtest.h>

#include <random>

#include "mark_precompressor.h"
#include "pipeline_util.h"
#include "support/task.h"

namespace zarnu::test {
namespace {

// Each stored stream has one payload in its block, so the sum counts the streams the encoder kept.
size_t StoredStreams(const std::vector<TParsedBlock>& blocks) {
  size_t n = 0;
  for (const TParsedBlock& b : blocks) n += b.payloads.size();
  return n;
}

// Blocks without the empty ones that unused slots of the last batch add.
std::vector<TParsedBlock> WithoutTrailingEmpty(std::vector<TParsedBlock> blocks) {
  while (!blocks.empty() && blocks.back().count == 0 && blocks.back().tail.empty()) blocks.pop_back();
  return blocks;
}

// Compares the parsed parts of each block, not just the decoded text, so a difference in which
// streams were kept or with which option shows up even when both containers decode correctly.
bool SameBlocks(const std::vector<TParsedBlock>& a, const std::vector<TParsedBlock>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].count != b[i].count || a[i].payloads != b[i].payloads || a[i].gaps != b[i].gaps ||
        a[i].tail != b[i].tail || a[i].nibbles != b[i].nibbles || a[i].options != b[i].options)
      return false;
  }
  return true;
}

// Sixty markers with 0 to 89 filler bytes before each. Digits run from 0 to 9, so some streams
// cannot be reproduced, and about a third carry restore information. The cases and the order test
// rely on the same seed giving the same text again.
std::string ManyStreams(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < 60; ++i) {
    s += Filler(rng() % 90, rng());
    const char digit = static_cast<char>('0' + rng() % 10);
    std::string payload = Filler(12 + rng() % 70, rng());
    // Inserted before Marker() computes the length, so the outer stream covers the nested one. The
    // payload can grow from at most 81 to 105 bytes, more than a 64-byte chunk.
    if (rng() % 4 == 0) payload.insert(rng() % payload.size(), Marker('5', Filler(15, rng())));
    s += Marker(digit, payload, rng() % 3 == 0);
  }
  return s;
}

// One input with its chunk size and expected number of stored streams. The last two members have
// defaults, so most cases leave them out.
struct TCase {
  const char* name;
  std::string input;
  uint32_t chunk;
  int stored;  // streams the container keeps; -1: not checked
  std::string method = "mark,markinfo";
  bool scan_whole_view = false;
};
// gtest finds this by argument type and prints the name instead of the raw bytes of the struct.
void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

// The filler lengths place streams relative to the chunk edges, counting 9 header bytes for a
// two-digit length. For example 35 + 9 + 20 = 64 ends exactly at the chunk end, and 50 + 9 + 40 =
// 99 crosses it. Changing a length or the chunk size can turn a case into a different one.
std::vector<TCase> Cases() {
  const std::string f20 = Filler(20, 1), f40 = Filler(40, 2);
  return {
      {"no streams", Filler(300, 3), 64, 0},
      {"streams in one chunk", "ab" + Marker('2', f20) + "cd" + Marker('9', f40) + "ef", 256, 2},
      // Starts at 50 and ends at 99: kept in block 0; block 1 starts behind it.
      {"stream runs into next chunk", Filler(50, 4) + Marker('4', f40) + Filler(100, 5), 64, 1},
      {"stream ends at input end in next chunk", Filler(60, 6) + Marker('3', Filler(30, 7)), 64, 1},
      {"stream ends exactly at chunk end", Filler(35, 8) + Marker('3', f20) + Filler(70, 9), 64, 1},
      // The inner stream starts in chunk 1 inside the carried bytes.
      {"stream inside a carried stream is dropped",
       Filler(50, 10) + Marker('4', f20 + Marker('6', f20) + "12345") + Filler(30, 11), 64, 1},
      {"inner stream of a kept stream is dropped", Marker('2', "abcd" + Marker('5', f20) + f20), 256, 1},
      {"inner stream of a failed stream is kept", Marker('0', "abcd" + Marker('5', f20) + f20), 256, 1},
      {"restore information", "q" + Marker('7', f40, true) + "r" + Marker('1', f20, true), 64, 2},
      {"unreproducible stream stays raw", "x" + Marker('0', f40) + "y", 64, 0},
      {"codec not named stays raw", "x" + Marker('3', f40) + "y" + Marker('3', f20, true), 64, 1, "markinfo"},
      {"records at one position keep one", "x" + Marker('6', f40) + "y", 64, 1, "mark,twin"},
      // The careless scanner reports a stream at 70 from slot 0's look-ahead;
      // it is dropped there and found again as slot 1's own.
      {"look-ahead stream is stored once", Filler(70, 12) + Marker('3', f20) + Filler(60, 13), 64, 1,
       "mark", true},
      {"many streams over many chunks", ManyStreams(7), 64, -1},
      {"many streams in large chunks", ManyStreams(8), 4096, -1},
  };
}

class Pipeline : public ::testing::TestWithParam<TCase> {
 protected:
  // Clears scan_whole_view and the other switches, which would otherwise carry over from one case
  // to the next.
  void SetUp() override { MarkControl().Reset(); }
  void TearDown() override { MarkControl().Reset(); }
};

TEST_P(Pipeline, RoundTripsAtEveryThreadCountWithTheSameBlocks) {
  const TCase& c = GetParam();
  // Has to be set after SetUp has reset the controls and before the first encode.
  MarkControl().scan_whole_view = c.scan_whole_view;
  std::vector<TParsedBlock> reference;
  // One thread must come first: its blocks become the reference for the runs with 2 and 8 threads.
  for (uint32_t threads : {1u, 2u, 8u}) {
    const std::string container = EncodeString(c.input, SmallOptions(threads, c.chunk, c.method));
    for (uint32_t dt : {1u, 8u}) {
      ASSERT_EQ(DecodeString(container, dt), c.input) << "t" << threads << " decoded at t" << dt;
    }
    const std::vector<TParsedBlock> blocks = ParseContainer(container);
    if (threads == 1) {
      // The number of empty blocks at the end may vary with the thread count, so both sides are
      // trimmed before they are compared.
      reference = WithoutTrailingEmpty(blocks);
      if (c.stored >= 0) {
        EXPECT_EQ(static_cast<int>(StoredStreams(blocks)), c.stored);
      }
      // Every block but the last restores one chunk or less.
      EXPECT_GE(blocks.size(), (c.input.size() + c.chunk - 1) / c.chunk);
    } else {
      EXPECT_TRUE(SameBlocks(WithoutTrailingEmpty(blocks), reference)) << "t" << threads;
    }
  }
}

// gtest accepts only letters, digits and underscores here, so "no streams" becomes "no_streams".
// Names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, Pipeline, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(PipelineOrder, ManyStreamsStoreSomeAndSkipTheRest) {
  // The random mix has reproducible, failing and nested streams; make sure
  // it exercises both outcomes.
  const std::string input = ManyStreams(7);
  const std::vector<TParsedBlock> blocks = ParseContainer(EncodeString(input, SmallOptions(4, 64)));
  // The upper bound is what would be reached if all 60 outer streams and one nested stream in each
  // were stored, so staying below it shows that some were skipped.
  EXPECT_GT(StoredStreams(blocks), 10u);
  EXPECT_LT(StoredStreams(blocks), 120u);
}

TEST(PipelineCarry, NextBlockStartsBehindTheCarriedStream) {
  const std::string head = Filler(50, 4), f40 = Filler(40, 2), rest = Filler(100, 5);
  // The header takes 9 bytes, so the stream covers 50 to 98 and passes the first chunk's end at
  // 64.
  const std::string input = head + Marker('4', f40) + rest;  // stream ends at 99
  const std::vector<TParsedBlock> blocks = ParseContainer(EncodeString(input, SmallOptions(1, 64)));
  // Stops here if a block is missing, because the checks below index blocks 0 and 1.
  ASSERT_GE(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].count, 1);
  EXPECT_EQ(blocks[0].gaps[0], head);
  // The stream runs past the chunk end, so nothing is left over behind it in block 0.
  EXPECT_EQ(blocks[0].tail, "");
  // Block 1 would cover 64 to 127, but the bytes up to 98 were already stored with block 0. What
  // remains is 99 to 127, 29 bytes.
  EXPECT_EQ(blocks[1].tail, input.substr(99, 128 - 99));
}

// The parameter is the thread count, used for encoding, decoding or both depending on the test.
class PipelineFailure : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { MarkControl().Reset(); }
  void TearDown() override { MarkControl().Reset(); }
};

// Both markers and the failure text lie in the first 256-byte chunk. The stream recorded before
// the throw is stored; the one behind it is never reached and stays raw, so the count is 1 and the
// round trip still works.
TEST_P(PipelineFailure, ScanFailureEndsOnlyThatScan) {
  const std::string input =
      std::string("a") + Marker('3', Filler(30, 1)) + "<<SCANFAIL>>" + Marker('4', Filler(30, 2)) + Filler(500, 3);
  const std::string c = EncodeString(input, SmallOptions(GetParam(), 256));
  EXPECT_EQ(StoredStreams(ParseContainer(c)), 1u);
  EXPECT_EQ(DecodeString(c, GetParam()), input);
}

// The parser accepts any character in the digit position, so Scan1 records the X stream and
// Process throws on it. Even with one thread the encoder reports this as EThreadException, with
// the original message kept.
TEST_P(PipelineFailure, ProcessFailureStopsTheRunWithTheWorkersMessage) {
  const std::string input = Filler(300, 1) + Marker('X', Filler(30, 2)) + Filler(300, 3);
  try {
    EncodeString(input, SmallOptions(GetParam(), 64));
    FAIL() << "encoded";
  } catch (const EThreadException& e) {
    EXPECT_EQ(e.Message(), "process failure requested");
  }
}

TEST_P(PipelineFailure, RestoreFailureStopsDecoding) {
  const std::string input = Filler(100, 1) + Marker('3', Filler(30, 2)) + Filler(100, 3);
  const std::string c = EncodeString(input, SmallOptions(1, 64));
  // Set after encoding; only Restore reads this switch.
  MarkControl().fail_restore = true;
  try {
    DecodeString(c, GetParam());
    FAIL() << "decoded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "restore failure requested");
    // With one thread the exception arrives as thrown, while with four it comes wrapped by the
    // worker. The message is the same in both cases, which is why the base class is caught.
    EXPECT_STREQ(e.ClassName(), GetParam() == 1 ? "EMarkError" : "EThreadException");
  }
}

// One thread and several take different error paths, as the class name check in the restore test
// shows.
INSTANTIATE_TEST_SUITE_P(Threads, PipelineFailure, ::testing::Values(1u, 4u));

}  // namespace
}  // namespace zarnu::test
