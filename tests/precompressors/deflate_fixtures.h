// Fixtures and a driver for the deflate precompressor tests: data made at
// test time (zlib in-process, python3, the command-line compressors), and a
// small harness that scans, verifies and restores through the
// precompressor's interface the way the encode and decode drivers do.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "framework/precompressor.h"
#include "precompressors/zlib_precompressor.h"
#include "support/checksum.h"
#include "zlib_bytes.h"

namespace zarnu::deflate_test {

using Bytes = std::vector<uint8_t>;

// Deterministic text-like data: words of a small vocabulary with numbers,
// so that deflate finds matches and writes dynamic blocks.
inline Bytes TextData(size_t size, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, ",
                                 "theta ", "iota. ", "kappa ", "lambda ", "mu\n", "precompress ", "stream "};
  Bytes out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % 14];
    out.insert(out.end(), w, w + std::strlen(w));
    if ((x >> 8) % 7 == 0) {
      const std::string n = std::to_string(x % 10007);
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  out.resize(size);
  return out;
}

inline Bytes RandomData(size_t size, uint32_t seed) {
  Bytes out(size);
  uint64_t x = seed + 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// zlib's deflate with the given setting; window_bits 15 gives a zlib stream
// (2-byte header, Adler-32 trailer), -15 raw deflate.
inline Bytes Deflate(const Bytes& data, int level, int mem_level, int window_bits = -15) {
  return testutil::ZlibCompress(data, level, mem_level, window_bits);
}

inline Bytes Inflate(const uint8_t* data, size_t size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out;
  uint8_t buf[65536];
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  int r;
  do {
    z.next_out = buf;
    z.avail_out = sizeof(buf);
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof(buf) - z.avail_out));
  } while (r == Z_OK);
  inflateEnd(&z);
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A temporary directory for files made by external tools, and whole-file
// reads and writes.
using testutil::ReadFile;
using testutil::TTempDir;
using testutil::WriteFile;

// Runs a shell command; fails the test when it does not exit with 0.
inline bool RunShell(const std::string& command) {
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  return rc == 0;
}

inline bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Scans, verifies and restores like the drivers, with the option
// statistics of the whole set (ID 1 is this precompressor).
class THarness {
 public:
  static constexpr uint8_t kID = 1;

  explicit THarness(const std::string& methods = "zlib,reflate",
                    uint32_t limit = TZlibPrecompressor::kDefaultUnpackLimit)
      : pre(methods, limit), output(int64_t{256} << 20), info1(36), info2(24) {
    stats.resize(2);
    for (const auto& options : pre.Options) stats[kID].push_back(std::make_unique<TStatStore>(options, kStatRange));
  }

  // Scan1 and Scan2 over `data` (its first `avail` bytes are the chunk).
  std::vector<TEncodeSI> Scan(Bytes& data, uint32_t avail = UINT32_MAX, int64_t mem_pos = 0) {
    view = std::make_unique<TMemoryStreamEx>(data.data(), static_cast<int64_t>(data.size()));
    view->SetSize(static_cast<int64_t>(data.size()));
    const uint32_t total = static_cast<uint32_t>(data.size());
    avail = std::min(avail, total);
    pre.Scan1(kID, *view, mem_pos, avail, total, output, temp, info1, info2);
    info2.Sort64();
    pre.Scan2(kID, *view, mem_pos, avail, total, output, temp, info1, info2);
    info1.Sort();
    std::vector<TEncodeSI> records(static_cast<size_t>(info1.Count()));
    for (int i = 0; i < info1.Count(); ++i) info1.Get(&records[static_cast<size_t>(i)], i);
    return records;
  }

  void Process(TEncodeSI& rec) {
    pre.Process(stats, *view, output, temp, rec);
    if (rec.Status == 3) stats[rec.ID][rec.Codec]->Add(rec.Option);
  }

  // The bytes the container stores for a verified record.
  Bytes Stored(const TEncodeSI& rec) {
    const uint8_t* m = output.Memory();
    Bytes out;
    if (rec.InfoSize != 0) {
      const uint32_t n = rec.UnpackedSize;
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    }
    out.insert(out.end(), m + rec.StorePosition, m + rec.StorePosition + rec.UnpackedSize);
    out.insert(out.end(), m + rec.InfoPosition, m + rec.InfoPosition + rec.InfoSize);
    return out;
  }

  // Restores `rec` to a stream and in place (inside a larger block whose
  // other bytes must stay untouched); both must give `original`.
  void ExpectRestores(const TEncodeSI& rec, const uint8_t* original) {
    const Bytes stored = Stored(rec);
    const Bytes expected(original, original + rec.OriginalSize);
    TDecodeSI d{};
    d.Size = static_cast<uint32_t>(stored.size());
    d.ID = rec.ID;
    d.Codec = rec.Codec;
    d.Option = rec.Option;

    TMemoryStream block;
    block.WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
    TMemoryStream out;
    TDecodeSI to_stream = d;
    pre.Restore(&out, block, temp, to_stream);
    EXPECT_EQ(to_stream.Size, rec.OriginalSize);
    EXPECT_TRUE(out.Size() == static_cast<int64_t>(expected.size()) &&
                std::memcmp(out.Memory(), expected.data(), expected.size()) == 0)
        << "stream restore differs at " << rec.ActualPosition;

    const Bytes before(7, 0xA5), after(9, 0x5A);
    const Bytes framed = Concat({before, stored, after});
    TMemoryStream inplace;
    inplace.WriteBuffer(framed.data(), static_cast<int64_t>(framed.size()));
    TDecodeSI in_place = d;
    in_place.Position = static_cast<uint32_t>(before.size());
    pre.Restore(nullptr, inplace, temp, in_place);
    EXPECT_EQ(in_place.Size, to_stream.Size);
    const uint8_t* m = inplace.Memory();
    EXPECT_TRUE(std::memcmp(m + before.size(), expected.data(), expected.size()) == 0)
        << "in-place restore differs at " << rec.ActualPosition;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), m));
    EXPECT_TRUE(std::equal(after.begin(), after.end(), m + framed.size() - after.size()));
  }

  // Processes every record and rebuilds `data` from the raw gaps and the
  // restored streams, as decoding would; returns the verified records.
  std::vector<TEncodeSI> RoundTrip(Bytes& data, std::vector<TEncodeSI>& records) {
    std::vector<TEncodeSI> kept;
    Bytes rebuilt;
    size_t carry = 0;
    for (auto& rec : records) {
      Process(rec);
      if (rec.Status != 3 || rec.ActualPosition < carry) continue;
      ExpectRestores(rec, data.data() + rec.ActualPosition);
      rebuilt.insert(rebuilt.end(), data.begin() + static_cast<long>(carry),
                     data.begin() + rec.ActualPosition);
      const Bytes stored = Stored(rec);
      TMemoryStream block;
      block.WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
      TMemoryStream out;
      TDecodeSI d{0, static_cast<uint32_t>(stored.size()), rec.ID, rec.Codec, rec.Option, 0};
      pre.Restore(&out, block, temp, d);
      rebuilt.insert(rebuilt.end(), out.Memory(), out.Memory() + out.Size());
      carry = rec.ActualPosition + rec.OriginalSize;
      kept.push_back(rec);
    }
    rebuilt.insert(rebuilt.end(), data.begin() + static_cast<long>(std::min(carry, data.size())), data.end());
    EXPECT_TRUE(rebuilt == data) << "rebuilt input differs";
    return kept;
  }

  TZlibPrecompressor pre;
  TSyncMemoryStream output;
  TMemoryStream temp;
  TInfoStore info1, info2;
  TStatStores stats;
  std::unique_ptr<TMemoryStreamEx> view;
};

}  // namespace zarnu::deflate_test
