// Faults inside the pipelines with the real codecs: containers that end
// early at every block boundary (and at every byte of a small one), and a
// member of the precompressor set that throws on one worker while the
// others are busy verifying or restoring real streams.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fuzz_util.h"
#include "support/checksum.h"
#include "support/errors.h"
#include "support/task.h"
#include "zlib_bytes.h"

namespace zarnu {
namespace {

using fuzz::Bytes;

Bytes Text(size_t n, uint32_t seed) {
  static const char* words[] = {"chunk ", "stream ", "block\n", "gap ", "entry ", "payload ", "worker "};
  Bytes s;
  for (uint32_t x = seed; s.size() < n;) {
    x = x * 1103515245u + 12345u;
    for (const char* c = words[(x >> 16) % 7]; *c; ++c) s.push_back(static_cast<uint8_t>(*c));
  }
  return s;
}

Bytes Gzip(const Bytes& in, int level) { return zarnu::testutil::ZlibCompress(in, level, 8, 31); }

Bytes Zstd(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 5));
  return out;
}

// Raw text with gzip and zstd streams between, `n` streams in all.
Bytes Mixed(int n, size_t each) {
  Bytes in = Text(300, 99);
  for (int i = 0; i < n; ++i) {
    const Bytes s = i % 3 == 2 ? Zstd(Text(each, i)) : Gzip(Text(each, i), 1 + i % 9);
    in.insert(in.end(), s.begin(), s.end());
    const Bytes gap = Text(100 + 37 * i, 1000 + i);
    in.insert(in.end(), gap.begin(), gap.end());
  }
  return in;
}

TEncodeOptions Options(uint32_t threads, uint32_t chunk) {
  TEncodeOptions o;
  o.Method = fuzz::AllMethods();
  o.Threads = threads;
  o.ChunkSize = chunk;
  return o;
}

// Offsets where a block starts, and the terminator's, found by the layout.
std::vector<size_t> BlockStarts(const Bytes& c) {
  std::vector<size_t> starts;
  size_t p = 4;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, c.data() + at, 4);
    return v;
  };
  for (;;) {
    starts.push_back(p);
    const int32_t count = static_cast<int32_t>(u32(p));
    p += 4;
    if (count < 0) break;
    if (count > 0) {
      uint64_t total;
      std::memcpy(&total, c.data() + p, 8);
      p += 8 + size_t(count) * 8 + total;
      for (int32_t i = 0; i < count; ++i) p += 4 + u32(p);
    }
    p += 4 + u32(p);
  }
  return starts;
}

class Hardening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fuzz::LoadCodecsOnce(); }
};

// A container cut anywhere before its terminator must never decode: the
// decoder raises (EReadError for a cut, EContainerError for a trailer cut
// short). Cut right after the terminator, or within the trailer's 4-byte
// tag, the blocks are complete by the layout (the trailer is optional and
// other bytes after the terminator are ignored), so it must give the input
// exactly.
TEST_F(Hardening, CutContainersRaiseAtEveryBlockBoundaryAndByte) {
  struct TCase {
    const char* name;
    Bytes input;
    uint32_t chunk;
    bool every_byte;
  };
  const TCase cases[] = {
      {"small_mixed", Mixed(3, 600), 512, true},
      {"streams_over_many_chunks", Mixed(12, 5000), 2048, false},
  };
  for (const TCase& tc : cases) {
    const Bytes c = fuzz::EncodeBytes(tc.input, Options(2, tc.chunk));
    ASSERT_EQ(fuzz::DecodeBytes(c.data(), c.size(), 1), tc.input) << tc.name;
    const std::vector<size_t> starts = BlockStarts(c);
    ASSERT_GT(starts.size(), 3u) << tc.name;
    const size_t terminator_end = starts.back() + 4;
    ASSERT_EQ(c.size(), terminator_end + 20) << tc.name << ": a trailer follows";
    std::vector<size_t> cuts;
    if (tc.every_byte) {
      for (size_t n = 0; n < c.size(); ++n) cuts.push_back(n);
    } else {
      for (size_t s : starts)
        for (size_t d : {0, 1, 5, 13})
          if (s + d < c.size()) cuts.push_back(s + d);
      for (size_t n = terminator_end; n < c.size(); ++n) cuts.push_back(n);
    }
    for (size_t n : cuts) {
      for (uint32_t threads : {1u, 3u}) {
        if (tc.every_byte && threads == 3 && n % 7 != 0) continue;
        SCOPED_TRACE(std::string(tc.name) + " cut at " + std::to_string(n) + " of " +
                     std::to_string(c.size()) + ", t" + std::to_string(threads));
        try {
          const Bytes out = fuzz::DecodeBytes(c.data(), n, threads);
          EXPECT_TRUE(n >= terminator_end && n < terminator_end + 4) << "a cut container decoded";
          EXPECT_TRUE(out == tc.input);
        } catch (const EReadError&) {
          EXPECT_LT(n, terminator_end);
        } catch (const EThreadException& e) {
          EXPECT_LT(n, terminator_end) << e.Message();
        } catch (const EContainerError& e) {
          EXPECT_GE(n, terminator_end + 4) << e.Message();
        }
      }
    }
  }
}

ZARNU_DECLARE_EXCEPTION(EInjectedFault, Exception);

// Takes the place of the last member of the built-in set. Scan1 announces a
// one-byte stream at the start of every chunk (its "decompressed" form is
// the byte itself); Process and Restore are slow, so the other workers are
// mid-way through their own streams, and throw for the stream of chunk
// `fail_chunk` (Process at encode, Restore at decode, as chosen).
struct TFaultControl {
  std::atomic<int64_t> fail_chunk{-1};
  std::atomic<bool> fail_restore{false};
  uint32_t chunk = 0;
};
TFaultControl g_fault;

class TFaultPrecompressor : public TPrecompressor {
 public:
  TFaultPrecompressor() : TPrecompressor(1) {
    InitCodecs("fault", {{0}}, {true});
  }
  std::vector<std::string> Codecs() const override { return {"fault"}; }
  void Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos, uint32_t AvailSize, uint32_t,
             TSyncMemoryStream& Output, TMemoryStream&, TInfoStore& Info1, TInfoStore&) override {
    if (AvailSize == 0) return;
    TEncodeSI rec{};
    rec.OriginalSize = 1;
    rec.UnpackedSize = 1;
    rec.StorePosition = static_cast<uint32_t>(Output.Position());
    Output.WriteBuffer(MemInput.Memory(), 1);
    rec.Checksum = CRC32(MemInput.Memory(), 1);
    rec.ID = ID;
    rec.Reserved = static_cast<uint32_t>(MemPos / g_fault.chunk);
    Info1.Add(&rec);
  }
  void Scan2(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t, TSyncMemoryStream&, TMemoryStream&,
             TInfoStore&, TInfoStore&) override {}
  void Process(const TStatStores&, TCustomMemoryStream&, TSyncMemoryStream&, TMemoryStream&,
               TEncodeSI& StreamInfo) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_fault.fail_restore && static_cast<int64_t>(StreamInfo.Reserved) == g_fault.fail_chunk)
      throw EInjectedFault("verification failed in chunk " + std::to_string(StreamInfo.Reserved));
    StreamInfo.Option = 0;
    StreamInfo.Status = ZARNU_STATUS_REPRODUCED;
  }
  void Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream&, TDecodeSI& StreamInfo) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint8_t b = MemInput.Memory()[StreamInfo.Position];
    // The restored byte tells the chunk apart only by position; fail on
    // the one whose byte is the marker.
    if (g_fault.fail_restore && b == '#') throw EInjectedFault("restore failed");
    if (Output) Output->WriteBuffer(&b, 1);
    StreamInfo.Size = 1;
  }
};

TPrecompressorSet FaultSet(const std::string& methods) {
  TPrecompressorSet set = CreatePrecompressors(methods);
  set.back() = std::make_unique<TFaultPrecompressor>();
  return set;
}

// A worker that throws while the others verify real streams ends the run
// with that worker's message, at every thread count, without hanging; the
// same set without the fault round-trips.
TEST_F(Hardening, WorkerThatThrowsStopsTheRunWhileOthersWork) {
  const uint32_t chunk = 2048;
  g_fault.chunk = chunk;
  Bytes input = Mixed(16, 6000);
  const size_t chunks = (input.size() + chunk - 1) / chunk;
  ASSERT_GE(chunks, 8u);
  // Chunk 5 starts with the marker byte the decode fault looks for.
  for (size_t k = 0; k < chunks; ++k) input[k * chunk] = k == 5 ? '#' : 'c';
  const std::string methods = "fault," + fuzz::AllMethods();
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(std::string("t") + std::to_string(threads));
    TEncodeOptions o = Options(threads, chunk);
    o.Method = methods;
    g_fault.fail_restore = false;
    g_fault.fail_chunk = 5;
    const auto start = std::chrono::steady_clock::now();
    try {
      fuzz::EncodeBytes(input, o, FaultSet);
      ADD_FAILURE() << "encoded";
    } catch (const Exception& e) {
      // Verification always runs on the workers.
      EXPECT_STREQ(e.ClassName(), "EThreadException");
      EXPECT_EQ(e.Message(), "verification failed in chunk 5");
    }
    g_fault.fail_chunk = -1;
    const Bytes c = fuzz::EncodeBytes(input, o, FaultSet);
    EXPECT_TRUE(fuzz::DecodeBytes(c.data(), c.size(), threads, FaultSet) == input);
    g_fault.fail_restore = true;
    try {
      fuzz::DecodeBytes(c.data(), c.size(), threads, FaultSet);
      ADD_FAILURE() << "decoded";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), threads == 1 ? "EInjectedFault" : "EThreadException");
      EXPECT_EQ(e.Message(), "restore failed");
    }
    g_fault.fail_restore = false;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << "no hang";
  }
}

}  // namespace
}  // namespace zarnu
