#include "framework/stat_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace zarnu {
namespace {

using Bytes = std::vector<uint8_t>;
using Window = std::vector<int16_t>;

Bytes Range(int lo, int hi) {
  Bytes v;
  for (int i = lo; i <= hi; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

// Each case: the option values, the window length, the values added in
// order, then the expected window, write position and ranking.
struct StatCase {
  const char* name;
  Bytes values;
  uint8_t range;
  Bytes adds;
  Window window;
  uint8_t index;
  Bytes mode;
  friend void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }
};

class StatStoreTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatStoreTest, AddsThenRanks) {
  const StatCase& c = GetParam();
  TStatStore s(c.values, c.range);
  for (uint8_t v : c.adds) s.Add(v);
  EXPECT_EQ(s.Window(), c.window);
  EXPECT_EQ(s.WindowIndex(), c.index);
  EXPECT_EQ(s.Mode(), c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatStoreTest,
    ::testing::Values(
        StatCase{"EmptyWindowRanksInReverse", {1, 2, 3, 4}, 64, {}, Window(64, -1), 0, {4, 3, 2, 1}},
        StatCase{"TiesGoToTheLaterValue", {1, 2, 3, 4}, 8, {2, 2, 4, 3, 4},
                 {2, 2, 4, 3, 4, -1, -1, -1}, 5, {4, 2, 3, 1}},
        StatCase{"UnknownValueIgnored", {1, 2, 3}, 4, {9, 0, 255}, Window(4, -1), 0, {3, 2, 1}},
        StatCase{"FillsWindowWhenOldestEntryMatches", Range(1, 9), 4, {3, 7, 3, 5, 3},
                 {3, 3, 3, 3}, 0, {3, 9, 8, 7, 6, 5, 4, 2, 1}},
        StatCase{"ReplacesOneEntryOtherwise", Range(1, 9), 4, {3, 7, 3, 5, 7},
                 {7, 7, 3, 5}, 1, {7, 5, 3, 9, 8, 6, 4, 2, 1}},
        // 1 and 2 with 1 twice: ratio 2/2 reached, so 1 is not recorded.
        StatCase{"LeaderAtRatioIsNotRecorded", {1, 2}, 4, {1, 1, 1}, {1, 1, -1, -1}, 2, {1, 2}},
        StatCase{"OtherValueIsRecorded", {1, 2}, 4, {1, 1, 2}, {1, 1, 2, -1}, 3, {1, 2}},
        // 5 values, 3 entries: 3/5 is exactly 0.6 and counts as reached.
        StatCase{"ExactlyPointSix", Range(1, 5), 8, {4, 4, 4, 4}, {4, 4, 4, -1, -1, -1, -1, -1}, 3,
                 {4, 5, 3, 2, 1}},
        // Below 0.6 (2 of 5) the leader is still recorded.
        StatCase{"BelowPointSix", Range(1, 5), 8, {4, 4, 4}, {4, 4, 4, -1, -1, -1, -1, -1}, 3,
                 {4, 5, 3, 2, 1}},
        StatCase{"SingleValueNeedsOneEntry", {6}, 4, {6, 6, 6}, {6, -1, -1, -1}, 1, {6}},
        StatCase{"WrapOverwritesOldestFirst", Range(1, 9), 3, {1, 2, 3, 4}, {4, 2, 3}, 1,
                 {4, 3, 2, 9, 8, 7, 6, 5, 1}},
        StatCase{"EmptyValueList", {}, 4, {0, 1}, Window(4, -1), 0, {}},
        // Duplicates in the list: entries count at the first position only.
        StatCase{"DuplicateValues", {2, 5, 2}, 4, {2}, {2, -1, -1, -1}, 1, {2, 2, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatStoreThreadsTest, ConcurrentAddAndMode) {
  TStatStore s(Range(1, 9), 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        s.Add(static_cast<uint8_t>(1 + (i * (t + 1)) % 9));
        const Bytes m = s.Mode();
        ASSERT_EQ(m.size(), 9u);
        Bytes sorted = m;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, Range(1, 9));  // every value once, none torn
      }
    });
  for (auto& th : threads) th.join();
  for (int16_t e : s.Window()) EXPECT_TRUE(e >= 1 && e <= 9);
}

}  // namespace
}  // namespace zarnu
