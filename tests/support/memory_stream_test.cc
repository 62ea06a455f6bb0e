/*
 * Checks three in-memory streams through their shared position and size: one over a caller's fixed
 * buffer, one that grows, and one that grows inside a reservation without moving. Most cases write
 * pattern bytes, whose values depend on their offset, and compare them with a separately built
 * vector or read them back. The fixed stream answers a full buffer with a short count, while the
 * other two raise EOutOfMemory when a write cannot fit. The last case shares one stream between
 * threads, where the lock has to cover the whole seek, note and write sequence.
 */
#include "support/memory_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_streams.h"

namespace zarnu {
namespace {

using testutil::PatternBytes;

TEST(MemoryStreamExTest, WritesAreCutAtTheMaximum) {
  std::vector<uint8_t> mem(16, 0xEE);
  TMemoryStreamEx s(mem.data(), 12);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  const auto data = PatternBytes(0, 10);
  // The position may lie past the current size of 0; the write then starts at 8 and has 12 - 8 = 4
  // bytes of room.
  s.SetPosition(8);
  EXPECT_EQ(s.Write(data.data(), 10), 4);  // only the room below the maximum
  EXPECT_EQ(s.Size(), 12);
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 8, mem.begin() + 12),
            std::vector<uint8_t>(data.begin(), data.begin() + 4));
  EXPECT_EQ(mem[12], 0xEE);  // nothing past the maximum
  EXPECT_EQ(s.Write(data.data(), 1), 0);
  s.SetPosition(10);
  // Only 2 of the 5 bytes fit, and WriteBuffer turns such a short write into an exception.
  EXPECT_THROW(s.WriteBuffer(data.data(), 5), EWriteError);
  EXPECT_EQ(mem[12], 0xEE);
}

TEST(MemoryStreamExTest, SizeAndSeekLimits) {
  std::vector<uint8_t> mem(32);
  TMemoryStreamEx s(mem.data(), 32);
  s.SetSize(20);
  EXPECT_EQ(s.Size(), 20);
  s.SetSize(33);  // beyond the maximum: ignored
  EXPECT_EQ(s.Size(), 20);
  s.SetPosition(15);
  s.SetSize(10);  // position beyond the new end moves to it
  EXPECT_EQ(s.Position(), 10);
  // 10 + 100 = 110 is reported as 32, and both transfers after it move nothing.
  EXPECT_EQ(s.Seek(100, SeekOrigin::Current), 32);  // reports at most the maximum
  uint8_t b[4];
  EXPECT_EQ(s.Read(b, 4), 0);
  EXPECT_EQ(s.Write(b, 4), 0);
  // End counts from the size, not the maximum: 10 - 3 = 7, which leaves 3 bytes to read.
  EXPECT_EQ(s.Seek(-3, SeekOrigin::End), 7);
  EXPECT_EQ(s.Read(b, 4), 3);
  s.SetPosition(-1);
  EXPECT_EQ(s.Read(b, 4), 0);
  EXPECT_EQ(s.Write(b, 4), 0);
  EXPECT_EQ(s.Size(), 10);
}

TEST(MemoryStreamExTest, FarOffPositionsDoNotOverflow) {
  // Positions are not limited; arithmetic on them must stay defined (the
  // sanitizer build checks this).
  std::vector<uint8_t> mem(8);
  TMemoryStreamEx s(mem.data(), 8);
  uint8_t b[4] = {1, 2, 3, 4};
  s.Seek(INT64_MAX, SeekOrigin::Beginning);
  EXPECT_EQ(s.Write(b, 4), 0);
  EXPECT_EQ(s.Read(b, 4), 0);
  // A plain sum of the two offsets would exceed int64_t, yet the reported position is still the
  // maximum, 8.
  EXPECT_EQ(s.Seek(INT64_MAX, SeekOrigin::Current), 8);
  s.Seek(INT64_MIN, SeekOrigin::Beginning);
  s.Seek(-10, SeekOrigin::Current);
  EXPECT_EQ(s.Write(b, 4), 0);
  TMemoryStream m;
  m.Seek(INT64_MAX - 2, SeekOrigin::Beginning);
  // The end of this write, INT64_MAX - 2 + 4, is not representable, so it must raise instead of
  // wrapping to a small size.
  EXPECT_THROW(m.Write(b, 4), EOutOfMemory);
}

TEST(MemoryStreamTest, GrowsAndKeepsBytes) {
  TMemoryStream m;
  std::vector<uint8_t> all;
  for (int i = 0; i < 50; ++i) {
    // Pieces grow from 1 to 48,854 bytes, and each continues the pattern at the current total, so
    // a lost or misplaced piece shows in the comparison.
    const auto piece = PatternBytes(all.size(), 1 + 997 * static_cast<size_t>(i));
    m.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    all.insert(all.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(m.Size(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(std::vector<uint8_t>(m.Memory(), m.Memory() + m.Size()), all);
  m.SetPosition(0);
  std::vector<uint8_t> back(all.size());
  m.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, all);
  uint8_t* before = m.Memory();
  m.Clear();
  m.WriteBuffer(all.data(), 100);
  EXPECT_EQ(m.Memory(), before);  // memory kept
}

TEST(SyncMemoryStreamTest, AddressStaysWhileGrowing) {
  TSyncMemoryStream s(int64_t{64} << 20);
  s.WriteBuffer("x", 1);
  // Taken after the first write, then compared after each append; the 4,000,001 bytes written in
  // all stay well within the 64 MiB reserved.
  uint8_t* const base = s.Memory();
  std::vector<uint8_t> all{'x'};
  for (int i = 0; i < 40; ++i) {
    const auto piece = PatternBytes(all.size(), 100000);
    s.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    all.insert(all.end(), piece.begin(), piece.end());
    ASSERT_EQ(s.Memory(), base);
  }
  EXPECT_EQ(std::vector<uint8_t>(base, base + s.Size()), all);
  // Past the reservation: an error, never a moved or overrun block.
  s.SetPosition(s.Reservation() - 2);
  // Only 2 bytes remain before the end of the reservation.
  EXPECT_THROW(s.WriteBuffer(all.data(), 4), EOutOfMemory);
  EXPECT_THROW(s.SetSize(s.Reservation() + 1), EOutOfMemory);
}

TEST(SyncMemoryStreamTest, ConcurrentAppendsUnderTheLockOwnTheirBytes) {
  // Each thread notes the position and writes its record under the lock, as
  // the deflate precompressor does with restore data; afterwards every noted
  // position holds exactly that thread's bytes.
  TSyncMemoryStream s(int64_t{256} << 20);
  constexpr int kThreads = 4, kPerThread = 300;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> noted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread number from bit 40, record number from bit 20: records are at most 3000 bytes, so
        // no two share a pattern range.
        const auto rec = PatternBytes(static_cast<uint64_t>(t) << 40 | static_cast<uint64_t>(i) << 20,
                                      1 + static_cast<size_t>((i * 37 + t * 11) % 3000));
        // Held until the end of the iteration; if released after the seek, another thread could
        // move the position before it is noted or written.
        TSyncLock lock(s);
        s.Seek(0, SeekOrigin::End);
        noted[t].push_back({s.Position(), static_cast<int64_t>(rec.size())});
        s.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
      }
    });
  for (auto& th : threads) th.join();
  int64_t total = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      const auto [pos, len] = noted[t][i];
      total += len;
      const auto expect = PatternBytes(static_cast<uint64_t>(t) << 40 | static_cast<uint64_t>(i) << 20,
                                       static_cast<size_t>(len));
      ASSERT_EQ(std::vector<uint8_t>(s.Memory() + pos, s.Memory() + pos + len), expect);
    }
  // Equal totals show that the records leave no gaps.
  EXPECT_EQ(s.Size(), total);
}

}  // namespace
}  // namespace zarnu
