/*
 * Builds sample input, finds the compressed blocks in files written by the tools, and drives a
 * precompressor through taking, verifying and rebuilding them. The parsers walk a file's framing
 * and return Located entries whose offsets count from the start of that file. RoundTrip turns
 * these into candidate records for Scan2, passes the records that come back to Process, and gives
 * the options settled there to Restore. The codec libraries must be loaded before this, which a
 * registered googletest environment does ahead of the first test. The sample sources and the
 * scratch directory are function-local statics, made on first use and then shared.
 */
#include "lz_fixtures.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "codecs/lz4_dll.h"
#include "codecs/lzo_dll.h"
#include "codecs/zstd_dll.h"
#include "files.h"
#include "framework/stat_store.h"
#include "support/info_store.h"
#include "support/memory_stream.h"

namespace zarnu::lztest {

namespace {

uint32_t LE32(const Bytes& b, size_t at) {
  // Each byte is widened to unsigned before the shift; a plain byte would be promoted to int, and
  // shifting it by 24 could reach the sign bit. The caller must make sure that four bytes exist at
  // `at`.
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

uint32_t BE32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}

// Decompressed size of one raw LZ4 block of at most `max` bytes, or -1.
int64_t LZ4BlockSize(const uint8_t* src, uint32_t n, uint32_t max) {
  // The decoder needs room for the largest block the format allows, since a raw block does not
  // carry its decompressed size. The number of bytes it wrote is the answer.
  std::vector<char> out(max);
  const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src), out.data(),
                                    static_cast<int>(n), static_cast<int>(max));
  return r;
}

// The program loads its codec libraries at start-up; so does this binary.
// The scratch directory goes at the end.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LoadLZ4Library();
    LoadLZOLibrary();
    LoadZSTDLibrary();
  }
  void TearDown() override { std::system(("rm -rf '" + ScratchDir() + "'").c_str()); }
};

// Initialising this variable is what registers the environment, before main runs the tests.
// googletest takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace

Bytes SampleData(size_t size) {
  // The sources are read once per process, and later calls reuse the cached bytes.
  static const Bytes text = [] {
    Bytes t;
    for (const char* f : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                          "/usr/share/common-licenses/GPL-2", "/usr/share/common-licenses/LGPL-2.1"}) {
      Bytes b = testutil::ReadFile(f);
      t.insert(t.end(), b.begin(), b.end());
    }
    return t;
  }();
  static const Bytes code = testutil::ReadFile("/usr/bin/cmake");
  Bytes out;
  out.reserve(size);
  // Two thirds text, one third machine code, repeated with a varying offset
  // into each source so that large samples are not one period repeated.
  size_t round = 0;
  while (out.size() < size) {
    // For 90000 bytes this asks for 60001 bytes of text, and the code part below is then capped at
    // the 29999 left, so the result has exactly the requested size. The modulo wraps around a
    // source that is shorter than its share.
    const size_t want_text = std::min(size - out.size(), size * 2 / 3 + 1);
    for (size_t i = 0; i < want_text && out.size() < size; ++i)
      out.push_back(text[(i + round * 7919) % text.size()]);
    const size_t want_code = std::min(size - out.size(), size / 3 + 1);
    for (size_t i = 0; i < want_code && out.size() < size; ++i)
      out.push_back(code[(i + 4096 + round * 104729) % code.size()]);
    ++round;
  }
  return out;
}

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = ::testing::TempDir() + "zarnu_lz_XXXXXX";
    // mkdtemp writes the random letters into tmpl itself, so tmpl holds the real path afterwards.
    // Without a directory there is no path to return, hence the abort.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

void WriteFile(const std::string& path, const Bytes& data) {
  // The ASSERT macros return from the enclosing function without a value, which is why this helper
  // and RunCommand are void. A failure is recorded and ends the helper, not its caller.
  ASSERT_TRUE(testutil::WriteFile(path, data)) << path;
}

Bytes ReadFile(const std::string& path) { return testutil::ReadFile(path); }

void RunCommand(const std::string& command) {
  const int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

std::string ReplaceAll(const std::string& s, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The first pair in list order wins where two keys match at the same place. Near the end of s,
    // compare sees only the characters left, so a longer key simply does not match. Keys must not
    // be empty, as an empty one would match everywhere without moving i forward.
    const auto hit = std::find_if(values.begin(), values.end(),
                                  [&](const auto& kv) { return s.compare(i, kv.first.size(), kv.first) == 0; });
    if (hit == values.end()) {
      out += s[i++];
    } else {
      out += hit->second;
      i += hit->first.size();
    }
  }
  return out;
}

std::vector<Located> ZstdFrames(const Bytes& file) {
  std::vector<Located> out;
  size_t at = 0;
  while (at + 4 <= file.size()) {
    // Measures the frame from its own block headers, so frames laid back to back are separated
    // without decompressing them. Bytes that do not form a frame end the walk, and the frames
    // found so far are returned.
    const size_t n = ZSTD_findFrameCompressedSize(file.data() + at, file.size() - at);
    if (ZSTD_isError(n)) break;
    // Only ordinary frames are reported. A skippable frame has another magic number but also a
    // measurable size, so it is stepped over below.
    if (LE32(file, at) == 0xFD2FB528) {
      unsigned long long size = ZSTD_getFrameContentSize(file.data() + at, n);
      if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
        // Piped input: the header holds no size, so decompress to count.
        std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
        std::vector<uint8_t> buf(1 << 17);
        ZSTD_inBuffer in{file.data() + at, n, 0};
        size = 0;
        while (in.pos < in.size) {
          // A fresh output descriptor on each pass makes o.pos the bytes of that pass alone. The
          // buffer is overwritten each time, because only the count matters.
          ZSTD_outBuffer o{buf.data(), buf.size(), 0};
          if (ZSTD_isError(ZSTD_decompressStream(d.get(), &o, &in))) return out;
          size += o.pos;
        }
      }
      out.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(n), static_cast<uint32_t>(size), 0});
    }
    at += n;
  }
  return out;
}

std::vector<Located> LZ4Blocks(const Bytes& file) {
  std::vector<Located> out;
  size_t at = 0;
  while (at + 4 <= file.size()) {
    const uint32_t magic = LE32(file, at);
    if (magic == 0x184D2204) {
      const uint8_t flg = file[at + 4];
      const uint8_t bd = file[at + 5];
      const bool block_checksum = (flg & 0x10) != 0;
      // The three-bit size code maps 4 to 64 KiB (1 << 16), 5 to 256 KiB, 6 to 1 MiB and 7 to 4
      // MiB.
      const uint32_t max = uint32_t{1} << (8 + 2 * ((bd >> 4) & 7));
      // Magic, FLG and BD take six bytes, then come the optional content size (8) and dictionary
      // ID (4), and last the header checksum byte. With neither option the first block size is at
      // offset 7.
      size_t p = at + 6 + ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0) + 1;
      for (;;) {
        const uint32_t v = LE32(file, p);
        p += 4;
        if (v == 0) break;
        // The top bit marks a stored block and the other 31 bits are its length in the file.
        // Stored blocks are not reported, but p must still move past their bytes and the optional
        // block checksum.
        const uint32_t n = v & 0x7FFFFFFF;
        if ((v & 0x80000000) == 0) {
          // Each block is decoded on its own, so one that refers back to an earlier block's output
          // yields an error and is left out.
          const int64_t u = LZ4BlockSize(file.data() + p, n, max);
          if (u > 0) out.push_back({static_cast<uint32_t>(p), n, static_cast<uint32_t>(u), 0});
        }
        p += n + (block_checksum ? 4 : 0);
      }
      at = p + ((flg & 0x04) ? 4 : 0);
    } else if (magic == 0x184C2102) {
      size_t p = at + 4;
      while (p + 4 <= file.size()) {
        const uint32_t n = LE32(file, p);
        // The legacy format has no end mark: blocks run until the file ends or another frame
        // begins. A word equal to either magic cannot be a real size here, as both are far above
        // what an 8 MiB block can compress to.
        if (n == 0x184C2102 || n == 0x184D2204) break;
        p += 4;
        const int64_t u = LZ4BlockSize(file.data() + p, n, 8 << 20);
        if (u > 0) out.push_back({static_cast<uint32_t>(p), n, static_cast<uint32_t>(u), 0});
        p += n;
      }
      at = p;
    } else {
      break;
    }
  }
  return out;
}

std::vector<Located> LzopBlocks(const Bytes& file) {
  std::vector<Located> out;
  static const uint8_t kMagic[9] = {0x89, 0x4C, 0x5A, 0x4F, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() < 9 || std::memcmp(file.data(), kMagic, 9) != 0) return out;
  size_t p = 9;
  const unsigned version = unsigned{file[p]} << 8 | file[p + 1];
  p += 4;                           // version, library version
  if (version >= 0x0940) p += 2;    // version needed to extract
  p += 1;                           // method
  if (version >= 0x0940) p += 1;    // level
  const uint32_t flags = BE32(file, p);
  p += 4;
  if (flags & 0x800) p += 4;        // filter
  p += 8;                           // mode, mtime low
  if (version >= 0x0940) p += 4;    // mtime high
  // The name is a length byte followed by that many characters, so a five-letter name moves p by
  // six.
  p += 1 + file[p];                 // name
  p += 4;                           // header checksum
  if (flags & 0x40) p += 4 + BE32(file, p) + 4;  // extra field
  for (;;) {
    const uint32_t dst_len = BE32(file, p);
    p += 4;
    if (dst_len == 0) break;
    const uint32_t src_len = BE32(file, p);
    p += 4;
    if (flags & 0x001) p += 4;  // Adler-32 of the decompressed data
    if (flags & 0x100) p += 4;  // CRC-32 of the decompressed data
    // Equal lengths mean the block is stored. Such a block carries no checksums of compressed
    // data, so these fields may be skipped only inside this branch.
    if (src_len < dst_len) {
      if (flags & 0x002) p += 4;  // Adler-32 of the compressed data
      if (flags & 0x200) p += 4;  // CRC-32 of the compressed data
      out.push_back({static_cast<uint32_t>(p), src_len, dst_len, 1});
    }
    p += src_len;
  }
  return out;
}

TStatStores MakeStats(const TPrecompressor& p, uint8_t id) {
  // The stores are looked up as stats[id][codec], so the outer vector needs id + 1 slots, of which
  // only the last is filled, with one store for each entry of Options.
  TStatStores stats(id + 1);
  for (const auto& values : p.Options)
    stats[id].push_back(std::make_unique<TStatStore>(values, kStatRange));
  return stats;
}

std::vector<uint8_t> RoundTrip(TPrecompressor& p, uint8_t id, const Bytes& file,
                               const std::vector<Located>& streams, const RoundTripOptions& opt) {
  std::vector<uint8_t> options;
  // The chunk: unrelated bytes, the file, unrelated bytes.
  TMemoryStream chunk;
  const Bytes pad(opt.prefix, 0xA5);
  chunk.WriteBuffer(pad.data(), static_cast<int64_t>(pad.size()));
  chunk.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  chunk.WriteBuffer("\x01\x02\x03\x04\x05\x06\x07", 7);
  const uint32_t total = static_cast<uint32_t>(chunk.Size());

  TInfoStore info1(sizeof(TEncodeSI));
  TInfoStore info2(sizeof(TCandidateSI));
  for (const Located& s : streams) {
    TCandidateSI c{};
    // Candidates carry absolute positions, while the records from Scan2 are relative to the chunk.
    // With the default mem_pos of 5000 and prefix of 13, a stream at offset 100 is announced at
    // 5113 and expected back at 113.
    c.Position = opt.mem_pos + opt.prefix + s.offset;
    c.OldSize = s.size;
    c.NewSize = s.unpacked;
    c.ID = id;
    c.Codec = s.codec;
    c.Option = opt.option;
    c.Status = opt.status;
    info2.Add(&c);
  }
  info2.Sort64();
  TSyncMemoryStream output(int64_t{512} << 20);
  TMemoryStream temp;
  p.Scan2(id, chunk, opt.mem_pos, total, total, output, temp, info1, info2);
  EXPECT_EQ(info1.Count(), static_cast<int>(streams.size()));
  // This function returns a value, so it cannot use ASSERT. It leaves early with a short option
  // list instead, and callers notice by comparing its length with the number of streams.
  if (info1.Count() != static_cast<int>(streams.size())) return options;

  // Verify each stream.
  const TStatStores stats = MakeStats(p, id);
  std::vector<TEncodeSI> records(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    TEncodeSI& r = records[i];
    // Record i is compared with stream i, so the streams must be listed in the order in which the
    // records come back.
    EXPECT_TRUE(info1.Get(&r, static_cast<int>(i)));
    EXPECT_EQ(r.ActualPosition, opt.prefix + streams[i].offset);
    EXPECT_EQ(r.OriginalSize, streams[i].size);
    EXPECT_EQ(r.UnpackedSize, streams[i].unpacked);
    p.Process(stats, chunk, output, temp, r);
    EXPECT_EQ(r.Status, ZARNU_STATUS_REPRODUCED) << "stream " << i << " at " << streams[i].offset;
    if (r.Status != ZARNU_STATUS_REPRODUCED) return options;
    options.push_back(r.Option);
    // The option just verified is counted before the next stream is processed, so later streams
    // see statistics from the earlier ones.
    stats[id][r.Codec]->Add(r.Option);
  }

  // Decode: a block holding every stream's decompressed data, back to back
  // after a few unrelated bytes, as the container stores them.
  TMemoryStream block;
  block.WriteBuffer("\xEE\xEE\xEE", 3);
  std::vector<uint32_t> at;
  for (const TEncodeSI& r : records) {
    at.push_back(static_cast<uint32_t>(block.Position()));
    block.WriteBuffer(output.Memory() + r.StorePosition, r.UnpackedSize);
  }
  const Bytes stored(block.Memory(), block.Memory() + block.Size());
  TMemoryStream restore_temp;
  for (size_t i = 0; i < records.size(); ++i) {
    const Bytes expect(file.begin() + streams[i].offset,
                       file.begin() + streams[i].offset + streams[i].size);
    // Size goes in as the decompressed length and is expected to come out as the rebuilt stream's
    // length, so each restore needs a newly built record.
    TDecodeSI d{at[i], records[i].UnpackedSize, id, records[i].Codec, records[i].Option, 0};
    TMemoryStream restored;
    p.Restore(&restored, block, restore_temp, d);
    EXPECT_EQ(d.Size, streams[i].size);
    EXPECT_EQ(Bytes(restored.Memory(), restored.Memory() + restored.Size()), expect)
        << "restored to a stream, stream " << i;
    EXPECT_EQ(Bytes(block.Memory(), block.Memory() + block.Size()), stored)
        << "restoring to a stream changed the block";
  }
  // In place, in order: each rebuilt stream lands at its Position and
  // nothing past its rebuilt bytes changes.
  for (size_t i = 0; i < records.size(); ++i) {
    const Bytes expect(file.begin() + streams[i].offset,
                       file.begin() + streams[i].offset + streams[i].size);
    TDecodeSI d{at[i], records[i].UnpackedSize, id, records[i].Codec, records[i].Option, 0};
    p.Restore(nullptr, block, restore_temp, d);
    EXPECT_EQ(d.Size, streams[i].size);
    EXPECT_EQ(Bytes(block.Memory() + at[i], block.Memory() + at[i] + d.Size), expect)
        << "restored in place, stream " << i;
    // Comparing with the untouched copy works because streams are rebuilt in ascending order:
    // earlier restores changed only bytes before at[i], and the data of later streams must still
    // be intact for their own turn.
    EXPECT_EQ(Bytes(block.Memory() + at[i] + d.Size, block.Memory() + block.Size()),
              Bytes(stored.begin() + at[i] + d.Size, stored.end()))
        << "in-place restore wrote past its stream, stream " << i;
  }
  return options;
}

}  // namespace zarnu::lztest
