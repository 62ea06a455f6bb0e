#include "support/buffered_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "fake_streams.h"

namespace zarnu {
namespace {

using testutil::PatternBytes;
using testutil::TFailingSink;
using testutil::TFailingSource;
using testutil::TVectorSink;
using testutil::TVectorSource;

constexpr int kBuf = 8;

TEST(BufferedReadTest, EmptySourceReadsNothingAndIsFreed) {
  bool destroyed = false;
  {
    auto src = std::make_unique<TVectorSource>(std::vector<uint8_t>{}, INT64_MAX, &destroyed);
    TVectorSource* raw = src.get();
    TBufferedRead r(std::move(src), kBuf);
    EXPECT_EQ(raw->calls, 1);  // the constructor already read
    uint8_t b[4];
    EXPECT_EQ(r.Read(b, 4), 0);
    EXPECT_EQ(r.Read(b, 4), 0);
    EXPECT_EQ(raw->calls, 1);  // the end is final: no further reads
    EXPECT_EQ(r.Write(b, 4), 0);
  }
  EXPECT_TRUE(destroyed);
}

TEST(BufferedReadTest, DrainedBufferIsRefilledBeforeReturning) {
  const auto data = PatternBytes(0, 20);
  auto src = std::make_unique<TVectorSource>(data);
  TVectorSource* raw = src.get();
  TBufferedRead r(std::move(src), kBuf);
  std::vector<uint8_t> out(kBuf);
  EXPECT_EQ(r.Read(out.data(), kBuf), kBuf);
  EXPECT_EQ(raw->calls, 2);  // refilled although the request was satisfied
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + kBuf));
  // Every wrapped read asks for a whole buffer; nothing bypasses it.
  std::vector<uint8_t> rest(100);
  EXPECT_EQ(r.Read(rest.data(), 100), 12);
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 12),
            std::vector<uint8_t>(data.begin() + kBuf, data.end()));
  for (int64_t req : raw->requests) EXPECT_EQ(req, kBuf);
  EXPECT_EQ(r.Read(rest.data(), 1), 0);
  EXPECT_EQ(r.Read(rest.data(), 0), 0);
  EXPECT_EQ(r.Read(rest.data(), -5), 0);
}

TEST(BufferedReadTest, PipeDeliveringOneByteAtATimeStillFillsRequests) {
  const auto data = PatternBytes(7, 50);
  TBufferedRead r(std::make_unique<TVectorSource>(data, 1), kBuf);
  std::vector<uint8_t> out(30);
  EXPECT_EQ(r.Read(out.data(), 30), 30);
  EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + 30));
  EXPECT_EQ(r.Read(out.data(), 30), 20);
}

TEST(BufferedReadTest, WrappedReadErrorPropagates) {
  TBufferedRead r(std::make_unique<TFailingSource>(PatternBytes(0, 20), 10), kBuf);
  std::vector<uint8_t> out(20);
  EXPECT_THROW(r.Read(out.data(), 20), EReadError);
}

// Writer edge cases: each writes `sizes` to a fresh writer and checks the
// wrapped writes before and after Flush.
struct WriteCase {
  const char* name;
  std::vector<int64_t> sizes;
  std::vector<int64_t> before_flush;
  std::vector<int64_t> after_flush;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class BufferedWriteCaseTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BufferedWriteCaseTest, WrappedWrites) {
  const auto& c = GetParam();
  auto sink = std::make_unique<TVectorSink>();
  TVectorSink* raw = sink.get();
  std::vector<uint8_t> expect;
  {
    TBufferedWrite w(std::move(sink), kBuf);
    uint64_t offset = 0;
    for (int64_t n : c.sizes) {
      const auto piece = PatternBytes(offset, static_cast<size_t>(n));
      EXPECT_EQ(w.Write(piece.data(), n), n);
      expect.insert(expect.end(), piece.begin(), piece.end());
      offset += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(raw->writes, c.before_flush);
    w.Flush();
    EXPECT_EQ(raw->writes, c.after_flush);
    EXPECT_EQ(raw->data, expect);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedWriteCaseTest,
    ::testing::Values(WriteCase{"ExactlyOneBufferGoesStraightThrough", {kBuf}, {kBuf}, {kBuf}},
                      WriteCase{"OneMoreKeepsTheTail", {kBuf + 1}, {kBuf}, {kBuf, 1}},
                      WriteCase{"FullBufferWaitsForMoreData", {3, 5}, {}, {kBuf}},
                      WriteCase{"NextByteWritesFullBufferFirst", {3, 5, 1}, {kBuf}, {kBuf, 1}},
                      WriteCase{"LargeWriteTopsUpThenPassesThrough", {3, 30}, {kBuf, kBuf, kBuf, kBuf}, {kBuf, kBuf, kBuf, kBuf, 1}},
                      WriteCase{"NothingWritten", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BufferedWriteTest, DestructorFlushesAndFreesWrapped) {
  for (const int64_t n : {0, 3, kBuf}) {  // empty, partial and full buffer
    bool destroyed = false;
    std::vector<uint8_t> seen;
    const auto data = PatternBytes(0, static_cast<size_t>(n));
    {
      TBufferedWrite w(std::make_unique<TVectorSink>(INT64_MAX, &destroyed, &seen), kBuf);
      // Fill byte by byte so that even a full buffer stays buffered.
      for (int64_t i = 0; i < n; ++i) w.Write(data.data() + i, 1);
      uint8_t b[1];
      EXPECT_EQ(w.Read(b, 1), 0);
      EXPECT_EQ(w.Write(b, 0), 0);
      EXPECT_EQ(w.Write(b, -1), 0);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(seen, data) << n;
  }
}

TEST(BufferedWriteTest, FailedWriteRaisesAndIsNotRepeated) {
  auto sink = std::make_unique<TFailingSink>(10);
  TFailingSink* raw = sink.get();
  {
    TBufferedWrite w(std::move(sink), kBuf);
    const auto data = PatternBytes(0, 6);
    w.Write(data.data(), 6);
    w.Write(data.data(), 2);  // buffer exactly full: not written yet
    EXPECT_EQ(raw->Accepted(), 0);
    w.Write(data.data(), 1);  // the full buffer goes out first
    EXPECT_EQ(raw->Accepted(), 8);
    w.Write(data.data(), 2);  // 3 waiting; the sink takes only 2 more
    EXPECT_THROW(w.Flush(), EWriteError);
    EXPECT_EQ(raw->Accepted(), 10);
    EXPECT_NO_THROW(w.Flush());  // nothing left: not written twice
  }  // destructor does not throw
}

TEST(BufferedWriteTest, FailureInsidePassThroughRaises) {
  TBufferedWrite w(std::make_unique<TFailingSink>(4, true), kBuf);
  const auto data = PatternBytes(0, 20);
  EXPECT_THROW(w.Write(data.data(), 20), EWriteError);
}

TEST(BufferedStreamTest, RandomPiecesRoundTrip) {
  // Write random-sized pieces through a writer whose sink accepts only a few
  // bytes per call, then read them back through a reader over a source that
  // delivers few bytes per call, with random-sized requests.
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    const int buf = 1 + static_cast<int>(rng() % 64);
    const auto data = PatternBytes(static_cast<uint64_t>(round) * 1000, 3000 + rng() % 3000);
    auto sink = std::make_unique<TVectorSink>(1 + rng() % 7);
    TVectorSink* raw = sink.get();
    std::vector<uint8_t> written;
    {
      TBufferedWrite w(std::move(sink), buf);
      for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, rng() % 200);
        EXPECT_EQ(w.Write(data.data() + at, static_cast<int64_t>(n)), static_cast<int64_t>(n));
        at += n;
      }
      w.Flush();
      written = raw->data;
    }
    ASSERT_EQ(written, data) << "round " << round;

    TBufferedRead r(std::make_unique<TVectorSource>(written, 1 + rng() % 9), buf);
    std::vector<uint8_t> back;
    for (;;) {
      std::vector<uint8_t> piece(rng() % 300 + 1);
      const int64_t n = r.Read(piece.data(), static_cast<int64_t>(piece.size()));
      back.insert(back.end(), piece.begin(), piece.begin() + n);
      if (n < static_cast<int64_t>(piece.size())) break;
    }
    ASSERT_EQ(back, data) << "round " << round;
  }
}

}  // namespace
}  // namespace zarnu
