/*
 * Tests a store of fixed-size records that has a cursor, order flags for 32-bit and 64-bit keys,
 * and a sort for each key width. AddRec and RecAt pack and unpack a key and a tag as raw bytes, so
 * records with equal keys can still be told apart by tag. Appends and updates can raise the flags,
 * a sort clears the matching one, and cursor calls depend on where the previous call left the
 * cursor. Sorted order is checked against worked cases and a plain reference sort; later tests
 * cover deletion, resizing, threads and a caller's stream.
 */
#include "support/info_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <random>
#include <thread>

namespace zarnu {
namespace {

// A 12-byte record: a 64-bit key (whose low half is the 32-bit key) and a tag.
struct Rec {
  uint64_t key;
  uint32_t tag;
};
// Not sizeof(Rec), which is usually 16 because of tail padding; this is why the helpers copy field
// by field.
constexpr int kRecSize = 12;

void AddRec(TInfoStore& s, uint64_t key, uint32_t tag = 0) {
  uint8_t b[kRecSize];
  std::memcpy(b, &key, 8);
  std::memcpy(b + 8, &tag, 4);
  s.Add(b);
}

Rec RecAt(const TInfoStore& s, int i) {
  uint8_t b[kRecSize];
  EXPECT_TRUE(s.Get(b, i));
  Rec r{};
  std::memcpy(&r.key, b, 8);
  std::memcpy(&r.tag, b + 8, 4);
  return r;
}

std::vector<uint32_t> Tags(const TInfoStore& s) {
  std::vector<uint32_t> t;
  for (int i = 0; i < s.Count(); ++i) t.push_back(RecAt(s, i).tag);
  return t;
}

TEST(InfoStoreTest, CursorOnNewAndOneRecordStore) {
  TInfoStore s(kRecSize);
  uint8_t b[kRecSize];
  EXPECT_EQ(s.Index(), -1);
  EXPECT_EQ(s.Get(b), -1);
  EXPECT_EQ(s.Update(b), -1);
  EXPECT_FALSE(s.Get(b, 0));
  EXPECT_FALSE(s.Delete());
  EXPECT_FALSE(s.Delete(0));

  // Appending also moves the cursor from -1 to 0, so the next Get(b) finds this record and then
  // steps past the end.
  s.Add();  // zero record
  EXPECT_EQ(s.Get(b), 0);
  for (uint8_t x : b) EXPECT_EQ(x, 0);
  EXPECT_EQ(s.Get(b), -1);
  // SetIndex accepts a position past the end; the failed Get leaves it at 5.
  s.SetIndex(5);
  EXPECT_EQ(s.Get(b), -1);
  EXPECT_EQ(s.Index(), 5);
}

TEST(InfoStoreTest, ZeroRecordAfterSortIsStillZero) {
  // The scratch record is used for exchanges; Add() must still append zeros.
  TInfoStore s(kRecSize);
  // Keys 9 then 1 force an exchange in Sort, and the non-zero tags would show up if leftover bytes
  // reached the appended record.
  AddRec(s, 9, 0xAAAAAAAA);
  AddRec(s, 1, 0xBBBBBBBB);
  s.Sort();
  s.Add();
  EXPECT_EQ(RecAt(s, 2).key, 0u);
  EXPECT_EQ(RecAt(s, 2).tag, 0u);
}

TEST(InfoStoreTest, AddRewindsCursorAndUpdateAdvances) {
  TInfoStore s(kRecSize);
  AddRec(s, 1, 10);
  AddRec(s, 2, 20);
  uint8_t b[kRecSize];
  // This moves the cursor to 1; the append below puts it back to 0, which is why Update then
  // writes record 0.
  EXPECT_EQ(s.Get(b), 0);
  AddRec(s, 3, 30);
  EXPECT_EQ(s.Index(), 0);
  const uint64_t key = 1;
  std::memcpy(b, &key, 8);
  const uint32_t tag = 11;
  std::memcpy(b + 8, &tag, 4);
  EXPECT_EQ(s.Update(b), 0);
  EXPECT_EQ(s.Index(), 1);
  EXPECT_EQ(RecAt(s, 0).tag, 11u);
}

struct OrderCase {
  const char* name;
  std::vector<uint64_t> keys;
  bool need32, need64;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class InfoStoreOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(InfoStoreOrderTest, FlagsAfterAppendsAndSortRestoresOrder) {
  const auto& c = GetParam();
  TInfoStore s(kRecSize);
  // The tag is the append position, so comparing Tags() later reveals whether any record moved.
  for (size_t i = 0; i < c.keys.size(); ++i) AddRec(s, c.keys[i], static_cast<uint32_t>(i));
  EXPECT_EQ(s.NeedSort(), c.need32);
  EXPECT_EQ(s.NeedSort64(), c.need64);
  const auto before = Tags(s);
  s.Sort(false);
  EXPECT_FALSE(s.NeedSort());
  if (!c.need32) {
    EXPECT_EQ(Tags(s), before);  // lazy: nothing moved
  }
  for (int i = 1; i < s.Count(); ++i)
    EXPECT_LE(static_cast<uint32_t>(RecAt(s, i - 1).key), static_cast<uint32_t>(RecAt(s, i).key));
  // Passing true sorts whatever the flag says; Sort(false) above acts only when its flag is set.
  s.Sort64(true);
  EXPECT_FALSE(s.NeedSort64());
  for (int i = 1; i < s.Count(); ++i) EXPECT_LE(RecAt(s, i - 1).key, RecAt(s, i).key);
}

// In HighHalfOnly the low halves 5 and 7 ascend while the full keys, 4294967301 and 7, descend, so
// just the 64-bit flag is expected.
INSTANTIATE_TEST_SUITE_P(
    Keys, InfoStoreOrderTest,
    ::testing::Values(OrderCase{"Ascending", {1, 2, 3}, false, false},
                      OrderCase{"Descending", {2, 1}, true, true},
                      OrderCase{"HighHalfOnly", {(uint64_t{1} << 32) + 5, 7}, false, true},
                      OrderCase{"BothHalves", {9, 2}, true, true},
                      OrderCase{"Single", {5}, false, false},
                      OrderCase{"EqualKeys", {4, 4, 4}, false, false},
                      OrderCase{"LateDip", {1, 2, 3, 4, 0}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InfoStoreTest, UpdateByIndexChecksNeighbours) {
  // The key replaces 5 between 1 and 7: 3 still fits, 9 exceeds the right neighbour and 0 falls
  // below the left one.
  for (const auto& [key, expect] : std::vector<std::pair<uint64_t, bool>>{{3, false}, {9, true}, {0, true}}) {
    TInfoStore s(kRecSize);
    AddRec(s, 1);
    AddRec(s, 5);
    AddRec(s, 7);
    ASSERT_FALSE(s.NeedSort());
    uint8_t b[kRecSize] = {};
    std::memcpy(b, &key, 8);
    EXPECT_TRUE(s.Update(b, 1));
    EXPECT_EQ(s.NeedSort(), expect) << key;
    EXPECT_FALSE(s.Update(b, 3));
    EXPECT_FALSE(s.Update(b, -1));
  }
}

TEST(InfoStoreTest, CursorUpdateOfLastRecordSkipsOrderCheck) {
  TInfoStore s(kRecSize);
  AddRec(s, 5);
  AddRec(s, 7);
  s.SetIndex(1);
  uint8_t b[kRecSize] = {};  // key 0 < 5: out of order, but not checked
  EXPECT_EQ(s.Update(b), 1);
  EXPECT_FALSE(s.NeedSort());
  s.SetIndex(0);
  uint64_t k = 9;
  std::memcpy(b, &k, 8);
  EXPECT_EQ(s.Update(b), 0);  // not the last: checked
  EXPECT_TRUE(s.NeedSort());
}

TEST(InfoStoreTest, EqualKeysKeepSelectionSortOrder) {
  TInfoStore s(kRecSize);
  AddRec(s, 5, 'a');
  AddRec(s, 5, 'b');
  AddRec(s, 3, 'c');
  s.Sort();
  // The sort is not stable. Key 3 is exchanged with the first record, turning a b c into c b a;
  // the two 5s are then equal and stay put.
  EXPECT_EQ(Tags(s), (std::vector<uint32_t>{'c', 'b', 'a'}));
}

// The textbook O(n^2) selection sort, as the reference for the order.
std::vector<Rec> ReferenceSort(std::vector<Rec> v, bool wide) {
  auto key = [&](const Rec& r) { return wide ? r.key : static_cast<uint32_t>(r.key); };
  for (size_t p = 0; p + 1 < v.size(); ++p) {
    size_t m = p;
    // The strict comparison keeps the first of several equal minimums. Using <= would change which
    // record is exchanged, and so the expected tag order.
    for (size_t j = p + 1; j < v.size(); ++j)
      if (key(v[j]) < key(v[m])) m = j;
    if (m != p) std::swap(v[p], v[m]);
  }
  return v;
}

TEST(InfoStoreTest, SortMatchesReferenceSelectionSortOnRandomRecords) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 60; ++round) {
    const bool wide = round % 2;
    const int n = 1 + static_cast<int>(rng() % 300);
    const uint64_t spread = 1 + rng() % 20;  // many equal keys
    TInfoStore s(kRecSize);
    std::vector<Rec> ref;
    for (int i = 0; i < n; ++i) {
      // The high half is 0, 1 or 2, so a 32-bit sort sees ties where a 64-bit sort sees different
      // keys. The unique tag shows which of the tied records landed where.
      Rec r{(rng() % spread) + ((rng() % 3) << 32), static_cast<uint32_t>(i)};
      ref.push_back(r);
      AddRec(s, r.key, r.tag);
    }
    if (wide) s.Sort64(true); else s.Sort(true);
    ref = ReferenceSort(ref, wide);
    for (int i = 0; i < n; ++i) {
      const Rec got = RecAt(s, i);
      ASSERT_EQ(got.tag, ref[static_cast<size_t>(i)].tag) << "round " << round << " at " << i;
      ASSERT_EQ(got.key, ref[static_cast<size_t>(i)].key);
    }
  }
}

TEST(InfoStoreTest, GetThenDeleteVisitsEveryRecordOnce) {
  TInfoStore s(kRecSize);
  for (uint32_t i = 0; i < 5; ++i) AddRec(s, i, i);
  s.SetIndex(0);
  std::vector<uint32_t> visited;
  uint8_t b[kRecSize];
  // Get leaves the cursor at i + 1. Deleting record i shifts the later ones down, so Delete must
  // also pull the cursor back: after tag 1 goes, tag 2 sits at index 1 and would otherwise be
  // skipped.
  for (int i; (i = s.Get(b)) != -1;) {
    uint32_t tag;
    std::memcpy(&tag, b + 8, 4);
    visited.push_back(tag);
    if (tag == 1 || tag == 3) {
      EXPECT_TRUE(s.Delete(i));
    }
  }
  EXPECT_EQ(visited, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Tags(s), (std::vector<uint32_t>{0, 2, 4}));
}

TEST(InfoStoreTest, DeleteLastMovesCursorOffRemovedRecord) {
  TInfoStore s(kRecSize);
  AddRec(s, 1, 1);
  AddRec(s, 2, 2);
  s.SetIndex(1);
  EXPECT_TRUE(s.Delete());
  EXPECT_EQ(s.Index(), 0);
  EXPECT_EQ(s.Count(), 1);
  s.SetIndex(0);
  EXPECT_TRUE(s.Delete());
  // Removing the sole record leaves no valid position, so the cursor returns to -1 and another
  // Delete() reports false.
  EXPECT_EQ(s.Index(), -1);
  EXPECT_FALSE(s.Delete());
}

TEST(InfoStoreTest, CountResetKeepsMemoryAndGrowthSetsFlags) {
  TInfoStore s(kRecSize);
  for (int i = 0; i < 100; ++i) AddRec(s, static_cast<uint64_t>(i), static_cast<uint32_t>(i));
  uint8_t* mem = s.Memory();
  s.SetCount(0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_FALSE(s.NeedSort());
  for (int i = 0; i < 100; ++i) AddRec(s, static_cast<uint64_t>(200 + i), 0);
  // The same address shows that the refill reused the buffer kept by SetCount(0).
  EXPECT_EQ(s.Memory(), mem);
  EXPECT_FALSE(s.NeedSort());

  s.SetCount(50);  // within the bytes held: flags clear, records kept
  EXPECT_FALSE(s.NeedSort());
  EXPECT_EQ(RecAt(s, 49).key, 249u);
  s.SetCount(1000);  // past the bytes held
  EXPECT_TRUE(s.NeedSort());
  EXPECT_TRUE(s.NeedSort64());
  EXPECT_EQ(s.Count(), 1000);
  uint8_t b[kRecSize];
  EXPECT_TRUE(s.Get(b, 999));
  EXPECT_FALSE(s.Get(b, 1000));
}

TEST(InfoStoreTest, ConcurrentUpdatesOfDistinctRecords) {
  // Verification hands each record index out once and workers write results
  // back at the same time, keys unchanged.
  TInfoStore s(kRecSize);
  constexpr int kRecords = 2000;
  for (int i = 0; i < kRecords; ++i) AddRec(s, static_cast<uint64_t>(i) * 3, 0);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      // fetch_add gives each index to one worker, so no two threads write the same record.
      for (int i; (i = next.fetch_add(1)) < kRecords;) {
        uint8_t b[kRecSize];
        std::memcpy(b, s.Memory() + static_cast<size_t>(i) * kRecSize, kRecSize);
        const uint32_t tag = static_cast<uint32_t>(i) + 1;
        std::memcpy(b + 8, &tag, 4);
        EXPECT_TRUE(s.Update(b, i));
      }
    });
  for (auto& t : workers) t.join();
  // Each key is rewritten with its old value, 3 * i, so it stays between its neighbours and
  // neither flag may rise.
  EXPECT_FALSE(s.NeedSort());
  EXPECT_FALSE(s.NeedSort64());
  for (int i = 0; i < kRecords; ++i) {
    const Rec r = RecAt(s, i);
    ASSERT_EQ(r.key, static_cast<uint64_t>(i) * 3);
    ASSERT_EQ(r.tag, static_cast<uint32_t>(i) + 1);
  }
}

TEST(InfoStoreTest, AppendingACopyOfOwnRecordSurvivesGrowth) {
  TInfoStore s(kRecSize);
  AddRec(s, 1, 77);
  // The source lies inside the store's own buffer, which may move as it grows, so Add must not
  // read through a stale pointer. Each record is copied from the one before, so a single bad copy
  // would carry through to the last tag.
  for (int i = 0; i < 20000; ++i) s.Add(s.Memory() + static_cast<size_t>(i) * kRecSize);
  EXPECT_EQ(s.Count(), 20001);
  EXPECT_EQ(RecAt(s, 20000).tag, 77u);
  EXPECT_TRUE(s.Update(s.Memory(), 0));  // a record onto itself
  EXPECT_EQ(RecAt(s, 0).tag, 77u);
}

TEST(InfoStoreTest, CallerStreamOutlivesStore) {
  TMemoryStream stream;
  {
    TInfoStore s(kRecSize, &stream);
    AddRec(s, 42, 7);
    EXPECT_EQ(s.Memory(), stream.Memory());
  }
  // The store wrote straight into the caller's stream and did not free it; one 12-byte record
  // remains.
  ASSERT_EQ(stream.Size(), kRecSize);
  uint64_t k;
  std::memcpy(&k, stream.Memory(), 8);
  EXPECT_EQ(k, 42u);
}

TEST(InfoStoreTest, ShortRecordsNeverSetFlags) {
  TInfoStore s(2);
  const uint8_t a[2] = {9, 9}, b[2] = {1, 1};
  // The values descend, but two bytes cannot hold a 32-bit key, so no order is tracked and the
  // unforced sorts leave 9 first.
  s.Add(a);
  s.Add(b);
  EXPECT_FALSE(s.NeedSort());
  EXPECT_FALSE(s.NeedSort64());
  s.Sort(false);
  s.Sort64(false);
  uint8_t out[2];
  s.Get(out, 0);
  EXPECT_EQ(out[0], 9);
}

}  // namespace
}  // namespace zarnu
