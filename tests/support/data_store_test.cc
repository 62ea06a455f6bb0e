#include "support/data_store.h"

#include <gtest/gtest.h>

#include <random>

#include "fake_streams.h"

namespace zarnu {
namespace {

using testutil::PatternByte;
using testutil::PatternBytes;
using testutil::TPatternSource;
using testutil::TVectorSource;

std::vector<uint8_t> ViewBytes(TDataStore& d, int i) {
  TMemoryStreamEx& v = d.Slot(i);
  return std::vector<uint8_t>(v.Memory(), v.Memory() + v.Size());
}

std::vector<uint8_t> Range(const std::vector<uint8_t>& in, int64_t from, int64_t to) {
  return std::vector<uint8_t>(in.begin() + from, in.begin() + to);
}

// The worked example: dynamic mode, 2 slots, chunks of 4, input of 19 bytes.
// Each step: slot 0 bytes [a0, b0), slot 1 bytes [a1, b1) (empty when a == b),
// positions, Done. The same must hold however the input trickles in.
TEST(DataStoreTest, WorkedExampleStepByStep) {
  struct Step {
    int64_t a0, b0, a1, b1, p0, p1;
    bool done;
  };
  const std::vector<Step> steps = {
      {0, 8, 4, 12, 0, 4, false},      // Load
      {8, 16, 4, 12, 8, 4, false},     // LoadEx slot 0 (slot 1 not yet refilled)
      {8, 16, 12, 19, 8, 12, false},   // LoadEx slot 1
      {16, 19, 12, 19, 16, 12, false}, // LoadEx slot 0
      {16, 19, 0, 0, 16, 20, false},   // LoadEx slot 1: empty
      {0, 0, 0, 0, 24, 20, true},      // LoadEx slot 0: empty
      {0, 0, 0, 0, 24, 28, true},
  };
  const auto input = PatternBytes(0, 19);
  for (const int64_t per_read : {int64_t{1}, int64_t{3}, INT64_MAX}) {
    TVectorSource src(input, per_read);
    TDataStore d(src, true, 2, 4);
    for (size_t s = 0; s < steps.size(); ++s) {
      if (s == 0) d.Load(); else d.LoadEx();
      const Step& e = steps[s];
      SCOPED_TRACE(testing::Message() << "step " << s << " per_read " << per_read);
      EXPECT_EQ(ViewBytes(d, 0), Range(input, e.a0, e.b0));
      // Slot 1 is checked after its own refill only: in between, slot 0's
      // refill has already reused part of its memory for the next batch.
      if (s % 2 == 0) {
        EXPECT_EQ(ViewBytes(d, 1), Range(input, e.a1, e.b1));
      }
      EXPECT_EQ(d.Position(0), e.p0);
      EXPECT_EQ(d.Position(1), e.p1);
      EXPECT_EQ(d.Done(), e.done);
    }
  }
}

// Runs the encoder's protocol over `input` and checks every batch: each
// slot's view is exactly the input from its position (chunk plus up to one
// chunk of look-ahead in dynamic mode), and the chunks of all batches cover
// the input once, in order.
void CheckProtocol(const std::vector<uint8_t>& input, bool dynamic, int slots, int64_t size,
                   int64_t per_read) {
  SCOPED_TRACE(testing::Message() << "len " << input.size() << " dynamic " << dynamic << " slots "
                                  << slots << " size " << size << " per_read " << per_read);
  TVectorSource src(input, per_read);
  TDataStore d(src, dynamic, slots, size);
  const auto len = static_cast<int64_t>(input.size());
  const int64_t max_view = dynamic ? 2 * size : size;
  std::vector<uint8_t> chunks;
  d.Load();
  int batches = 0;
  while (!d.Done()) {
    ASSERT_LT(++batches, 10000);
    auto check = [&](int i) {
      const int64_t pos = d.Position(i);
      ASSERT_EQ(pos, (int64_t{batches - 1} * slots + i) * size);
      const int64_t expect = std::clamp<int64_t>(len - pos, 0, max_view);
      ASSERT_EQ(d.Slot(i).Size(), expect) << "slot " << i;
      if (expect > 0) {
        ASSERT_EQ(ViewBytes(d, i), Range(input, pos, pos + expect)) << "slot " << i;
      }
      const int64_t chunk = std::min(expect, size);
      chunks.insert(chunks.end(), input.begin() + pos, input.begin() + pos + chunk);
    };
    // The driver writes slot 0, then refills after each later slot.
    check(0);
    for (int r = 1; r < slots; ++r) {
      check(r);
      d.LoadEx();
    }
    d.LoadEx();
  }
  EXPECT_EQ(chunks, input);
  EXPECT_EQ(d.Index(), 0);
}

TEST(DataStoreTest, EdgeLengths) {
  struct Case {
    int slots;
    int64_t size;
    int64_t len;
  };
  const std::vector<Case> cases = {
      {3, 5, 0},        // empty
      {3, 5, 4},        // shorter than one chunk
      {3, 5, 15},       // exactly slots x size
      {3, 5, 20},       // exactly (slots + 1) x size
      {3, 5, 21},
      {1, 7, 50},       // one slot
      {4, 1, 9},        // 1-byte chunks
      {2, 100000, 350001},  // chunks larger than one read piece
  };
  for (const Case& c : cases)
    for (bool dynamic : {true, false})
      for (int64_t per_read : {int64_t{1}, INT64_MAX})
        CheckProtocol(PatternBytes(0, static_cast<size_t>(c.len)), dynamic, c.slots, c.size, per_read);
}

TEST(DataStoreTest, RandomShapes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const int slots = 1 + static_cast<int>(rng() % 5);
    const int64_t size = 1 + rng() % 40;
    const auto input = PatternBytes(round, rng() % 600);
    CheckProtocol(input, round % 2 == 0, slots, size, 1 + rng() % 13);
  }
}

TEST(DataStoreTest, EmptyInputIsDoneAtOnce) {
  TVectorSource src({});
  TDataStore d(src, true, 4, 16);
  EXPECT_FALSE(d.Done());
  d.Load();
  EXPECT_TRUE(d.Done());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.Slot(i).Size(), 0);
}

TEST(DataStoreTest, ExactBoundaryShapes) {
  const int slots = 3;
  const int64_t size = 8;
  {  // slots x size bytes: last view has no look-ahead, next batch is empty
    TVectorSource src(PatternBytes(0, slots * size));
    TDataStore d(src, true, slots, size);
    d.Load();
    EXPECT_EQ(d.Slot(slots - 1).Size(), size);
    for (int i = 0; i < slots; ++i) d.LoadEx();
    EXPECT_TRUE(d.Done());
  }
  {  // (slots + 1) x size bytes: the last region becomes slot 0's next chunk
    const auto input = PatternBytes(0, (slots + 1) * size);
    TVectorSource src(input);
    TDataStore d(src, true, slots, size);
    d.Load();
    EXPECT_EQ(d.Slot(slots - 1).Size(), 2 * size);
    d.LoadEx();
    EXPECT_FALSE(d.Done());
    EXPECT_EQ(d.Slot(0).Size(), size);
    EXPECT_EQ(ViewBytes(d, 0), Range(input, slots * size, (slots + 1) * size));
  }
}

TEST(DataStoreTest, EndOfInputIsNotReadAgain) {
  // A terminal or a pipe can block on a read after its end: once a read has
  // returned 0 the store must not ask again.
  TVectorSource src(PatternBytes(0, 10));
  TDataStore d(src, true, 2, 8);
  d.Load();
  const int calls = src.calls;
  for (int i = 0; i < 6; ++i) d.LoadEx();
  EXPECT_EQ(src.calls, calls);
  for (int64_t req : src.requests) EXPECT_LE(req, TDataStore::kReadPiece);
}

TEST(DataStoreTest, PositionsAndBytesExactBeyond4GiB) {
  // An input of 4 GiB + 5 MiB + 5 bytes whose bytes are only materialised
  // near the end; every batch's positions are checked and the last batches'
  // bytes too.
  const int slots = 8;
  const int64_t size = int64_t{4} << 20;
  const uint64_t len = (uint64_t{4} << 30) + (uint64_t{5} << 20) + 5;
  const uint64_t fill_from = len - 3 * static_cast<uint64_t>(slots * size);
  TPatternSource src(len, fill_from);
  TDataStore d(src, true, slots, size);
  d.Load();
  int64_t batch = 0;
  bool saw_beyond = false;
  while (!d.Done()) {
    for (int i = 0; i < slots; ++i) {
      const int64_t pos = d.Position(i);
      ASSERT_EQ(pos, (batch * slots + i) * size);
      const int64_t expect = std::clamp<int64_t>(static_cast<int64_t>(len) - pos, 0, 2 * size);
      ASSERT_EQ(d.Slot(i).Size(), expect);
      if (expect > 0 && static_cast<uint64_t>(pos) >= fill_from) {
        saw_beyond = saw_beyond || pos > (int64_t{1} << 32);  // a slot starts past 4 GiB
        const uint8_t* m = d.Slot(i).Memory();
        for (int64_t k : {int64_t{0}, expect / 2, expect - 1})
          ASSERT_EQ(m[k], PatternByte(static_cast<uint64_t>(pos + k))) << pos << "+" << k;
      }
      if (i > 0) d.LoadEx();
    }
    d.LoadEx();
    ++batch;
  }
  EXPECT_TRUE(saw_beyond);
  EXPECT_GE(static_cast<uint64_t>(batch * slots * size), len);
}

TEST(DataStoreTest, RejectsShapesThatCannotExist) {
  TVectorSource src({});
  EXPECT_THROW(TDataStore(src, true, 0, 16), EArgumentError);
  EXPECT_THROW(TDataStore(src, true, 2, 0), EArgumentError);
  EXPECT_THROW(TDataStore(src, true, 2, INT64_MAX / 2), EOutOfMemory);
}

}  // namespace
}  // namespace zarnu
