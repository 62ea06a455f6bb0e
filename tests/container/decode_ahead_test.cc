// The threaded decoder's read-ahead over many small blocks with the test
// precompressor: the output at every thread count and read-ahead budget, how
// far ahead of a stream's block the driver reads, and errors met in a later
// block while earlier blocks are still being restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "container/container_format.h"
#include "mark_precompressor.h"
#include "pipeline_util.h"
#include "support/memory_stream.h"
#include "support/task.h"

namespace zarnu::test {
namespace {

constexpr uint32_t kChunk = 256;

// Counts the container bytes the decoder has read, for the restores to see.
class TCountingReader : public TStream {
 public:
  explicit TCountingReader(TStream& inner) : inner_(inner) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = inner_.Read(buffer, count);
    if (n > 0) read_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t BytesRead() const { return read_.load(); }

 private:
  TStream& inner_;
  std::atomic<int64_t> read_{0};
};

// `chunks` chunks, each with one or two streams between raw bytes, so that
// every block of the container has streams and gaps; every fifth chunk's
// stream is large, the others are small.
std::string StreamsInEveryChunk(int chunks) {
  std::string s;
  for (int i = 0; i < chunks; ++i) {
    const size_t size = i % 5 == 2 ? 200 : 30 + (i * 37) % 60;
    std::string chunk = Filler(5 + i % 17, 100 + i) +
                        Marker(static_cast<char>('1' + i % 9), Filler(size, 200 + i), i % 4 == 1);
    if (i % 3 == 0 && chunk.size() < 150) chunk += Filler(3, 300 + i) + Marker('2', Filler(20 + i % 11, 400 + i));
    chunk += Filler(kChunk - chunk.size(), 500 + i);
    s += chunk;
  }
  return s;
}

struct TLayout {
  std::vector<TParsedBlock> blocks;
  std::vector<size_t> starts, ends;       // container offsets of each block
  std::map<std::string, int> block_of;    // stored payload -> its block
  size_t streams = 0;
};

TLayout Layout(const std::string& container) {
  TLayout l;
  l.blocks = ParseContainer(container);
  size_t at = 4;
  for (size_t i = 0; i < l.blocks.size(); ++i) {
    const TParsedBlock& b = l.blocks[i];
    l.starts.push_back(at);
    at += 4;
    if (b.count > 0) {
      at += 8 + 8 * static_cast<size_t>(b.count);
      for (const std::string& p : b.payloads) at += p.size();
      for (const std::string& g : b.gaps) at += 4 + g.size();
    }
    at += 4 + b.tail.size();
    l.ends.push_back(at);
    for (const std::string& p : b.payloads) l.block_of[p] = static_cast<int>(i);
    l.streams += b.payloads.size();
  }
  return l;
}

// Decodes `container` at `threads`; `on_restore` sees every stored payload
// (on the thread that restores it) and the decoder's input.
using TRestoreWatch = std::function<void(const std::string& stored, const TCountingReader& in)>;
std::string DecodeWatched(const std::string& container, uint32_t threads, const TRestoreWatch& on_restore,
                          int64_t read_ahead = kReadAheadBytesPerThread) {
  TMemoryStream mem;
  mem.WriteBuffer(container.data(), static_cast<int64_t>(container.size()));
  mem.SetPosition(0);
  TCountingReader in(mem);
  if (!ReadMagic(in)) throw EContainerError("not a container");
  struct TUnhook {
    ~TUnhook() { MarkControl().on_restore = nullptr; }
  } unhook;
  MarkControl().on_restore = [&](const std::string& stored) { on_restore(stored, in); };
  TMemoryStream out;
  TDecodeOptions options;
  options.Threads = threads;
  options.ReadAheadBytesPerThread = read_ahead;
  Decode(options, in, out, CreateMarkSet);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
}

// Waits (a bounded time, so that a decoder that does not read ahead fails
// instead of hanging) until the decoder has read `bytes` of its input.
bool WaitForRead(const TCountingReader& in, int64_t bytes) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (in.BytesRead() < bytes) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class DecodeAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkControl().Reset();
    input_ = StreamsInEveryChunk(40);
    container_ = EncodeString(input_, SmallOptions(1, kChunk));
    layout_ = Layout(container_);
  }
  void TearDown() override { MarkControl().Reset(); }

  std::string input_, container_;
  TLayout layout_;
};

// Output at every thread count and budget, and the bound: while a stream of
// block k is restored the driver has read no further than block
// k + ahead - 1 and the next block's count. With `hold`, the restores of
// block 0 wait until the driver has read `ahead` whole blocks, which it can
// only do by reading ahead.
TEST_F(DecodeAhead, RestoresManyBlocksInOrderWithinTheBound) {
  ASSERT_EQ(layout_.blocks.size(), 40u);
  size_t big = 0, small = 0;
  for (const TParsedBlock& b : layout_.blocks) {
    ASSERT_GT(b.count, 0);
    int64_t total = 0;
    for (const std::string& p : b.payloads) total += static_cast<int64_t>(p.size());
    big += total > 300;
    small += total < 150;
  }
  // The budget of 3 x 100 bytes holds two small blocks but no large one.
  ASSERT_GT(big, 0u);
  ASSERT_GT(small, 10u);
  struct TCase {
    uint32_t threads;
    int64_t per_thread;  // 0: the default budget
    size_t ahead;        // blocks the driver may hold in flight
    bool hold;
  };
  const TCase cases[] = {
      {1, 0, 1, false},  {2, 0, 2, true}, {8, 0, 8, true}, {20, 0, 16, true},
      // Every block is larger than the budget: one at a time.
      {2, 1, 1, true},   {8, 1, 1, true},
      {3, 100, 3, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t" << c.threads << ", " << c.per_thread << " bytes per thread");
    std::mutex mu;
    std::vector<std::pair<int, int64_t>> seen;  // block, bytes read
    std::atomic<bool> held{true};
    const int64_t hold_until = static_cast<int64_t>(layout_.ends[c.ahead - 1]);
    const std::string out = DecodeWatched(container_, c.threads, [&](const std::string& stored, const TCountingReader& in) {
      const int block = layout_.block_of.at(stored);
      if (c.hold && block == 0 && !WaitForRead(in, hold_until)) held = false;
      const int64_t read = in.BytesRead();
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(block, read);
    }, c.per_thread);
    EXPECT_TRUE(out == input_);
    EXPECT_TRUE(held.load()) << "the driver did not read ahead while block 0 was restored";
    EXPECT_EQ(seen.size(), layout_.streams);
    for (const auto& [block, read] : seen) {
      const size_t last = std::min(static_cast<size_t>(block) + c.ahead - 1, layout_.ends.size() - 1);
      EXPECT_LE(read, static_cast<int64_t>(layout_.ends[last]) + 4) << "stream of block " << block;
    }
  }
}

// A damage in block 1, met while a worker still restores block 0, ends the
// decode with the error the one-thread decoder raises (a failed restore as
// EThreadException with the worker's message), without hanging.
TEST_F(DecodeAhead, DamageInALaterBlockFailsAsWithOneThread) {
  const TParsedBlock& b1 = layout_.blocks[1];
  ASSERT_EQ(b1.nibbles[0] >> 4, 1) << "block 1 starts with a stream with restore information";
  const size_t entries = layout_.starts[1] + 12;
  const size_t payload = entries + 8 * static_cast<size_t>(b1.count);
  struct TCase {
    const char* name;
    std::string container;
    size_t met_at;  // the decoder has read this far when it finds the damage
  };
  std::string bad_id = container_;
  bad_id[entries + 4] = static_cast<char>(0x0F);
  std::string bad_payload = container_;
  const uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(&bad_payload[payload], &huge, 4);
  const TCase cases[] = {
      {"entry names no precompressor", bad_id, payload},
      {"cut in the payload", container_.substr(0, payload + b1.payloads[0].size() / 2), payload + 1},
      {"cut in the tail gap", container_.substr(0, layout_.ends[1] - 2), layout_.ends[1] - 2},
      {"payload that does not restore", bad_payload, payload + b1.payloads[0].size()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string one_class, one_message;
    try {
      DecodeString(c.container, 1);
      ADD_FAILURE() << "decoded at t1";
    } catch (const Exception& e) {
      one_class = e.ClassName();
      one_message = e.Message();
    }
    ASSERT_FALSE(one_message.empty());
    for (uint32_t threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "t" << threads);
      std::atomic<bool> held{true};
      try {
        DecodeWatched(c.container, threads, [&](const std::string& stored, const TCountingReader& in) {
          if (layout_.block_of.count(stored) != 0 && layout_.block_of.at(stored) == 0 &&
              !WaitForRead(in, static_cast<int64_t>(c.met_at)))
            held = false;
        });
        ADD_FAILURE() << "decoded";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), one_message);
        EXPECT_STREQ(e.ClassName(), one_class == "EMarkError" ? "EThreadException" : one_class.c_str());
      }
      EXPECT_TRUE(held.load()) << "the damage was not met while block 0 was restored";
    }
  }
}

}  // namespace
}  // namespace zarnu::test
