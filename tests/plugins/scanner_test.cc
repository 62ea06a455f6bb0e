// The bundled scanner plug-in on files made at test time by the real tools:
// the candidates it announces (positions, sizes, codec, option), and a round
// trip of each through the program's precompressor set: the built-in
// precompressors take the candidates in the same chunk, verify them and
// rebuild the original bytes exactly.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "precompressors/builtin_precompressors.h"
#include "precompressors/external_precompressor.h"
#include "support/checksum.h"
#include "plugin_test_util.h"

namespace zarnu {
namespace {

// The scanner, loaded from the build root and connected in place of
// whatever plug-in the program would load.
class TScannerPlugin {
 public:
  explicit TScannerPlugin(const char* path = ZARNU_SCANNER_PLUGIN) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    entries_ = ResolvePluginExports(handle_);
    TExtPrecompressor::Connect(&entries_);
    TExtPrecompressor::SetCodecTable(BuildCodecNameTable());
  }
  ~TScannerPlugin() {
    TExtPrecompressor::Connect(nullptr);
    TExtPrecompressor::SetCodecTable({});
    if (handle_) dlclose(handle_);
  }
  bool Loaded() const { return handle_ != nullptr; }
  const TPluginEntryPoints& Entries() const { return entries_; }

 private:
  void* handle_ = nullptr;
  TPluginEntryPoints entries_;
};

struct TToolCase {
  const char* name;
  const char* command;  // makes "out" from "in" in the current directory
  const char* methods;
  size_t input_size;
  uint8_t id, codec, status, option;  // of every candidate
  int candidates;                     // how many
  bool covers_input;                  // the candidates' NewSize add up to the input size
  int verified = -1;                  // streams of that ID verified; -1: one per candidate
};

void PrintTo(const TToolCase& c, std::ostream* os) { *os << c.name; }

class ScannerToolTest : public ::testing::TestWithParam<TToolCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(plugin_.Loaded()) << dlerror(); }
  TScannerPlugin plugin_;
  TTempDir dir_;
};

TEST_P(ScannerToolTest, AnnouncesVerifiableStreams) {
  const TToolCase& c = GetParam();
  const Bytes text = MakeText(c.input_size, 7);
  WriteFile(dir_ / "in", text);
  const std::string cmd = "cd '" + (dir_ / "") + "' && (" + c.command + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Some junk around the file, as inside an archive or a disk image.
  Bytes input = MakeText(1000, 99);
  const uint32_t at = static_cast<uint32_t>(input.size());
  const Bytes file = ReadFile(dir_ / "out");
  ASSERT_FALSE(file.empty());
  input.insert(input.end(), file.begin(), file.end());
  input.resize(input.size() + 777, 0);

  const int64_t mem_pos = int64_t{3} << 24;
  const uint32_t n = static_cast<uint32_t>(input.size());
  const TRunResult r = RunChunk(c.methods, input, mem_pos, n, n);
  ASSERT_EQ(static_cast<int>(r.candidates.size()), c.candidates);
  uint64_t unpacked = 0;
  for (const auto& k : r.candidates) {
    EXPECT_GE(k.Position, mem_pos + at);
    EXPECT_LE(k.Position + k.OldSize, mem_pos + at + file.size());
    EXPECT_EQ(k.ID, c.id);
    EXPECT_EQ(k.Codec, c.codec);
    EXPECT_EQ(k.Status, c.status);
    if (c.status == ZARNU_STATUS_OPTION_KNOWN) {
      EXPECT_EQ(k.Option, c.option);
    }
    unpacked += k.NewSize;
  }
  if (c.covers_input) {
    EXPECT_EQ(unpacked, text.size());
  }
  // Every candidate is taken and verified in the same chunk (RunChunk has
  // restored each verified stream and compared it with the input).
  int verified = 0;
  for (const auto& rec : r.records) verified += rec.ID == c.id && rec.Status == ZARNU_STATUS_REPRODUCED;
  EXPECT_EQ(verified, c.verified < 0 ? c.candidates : c.verified);
}

constexpr uint8_t kFound = ZARNU_STATUS_FOUND, kKnown = ZARNU_STATUS_OPTION_KNOWN;

INSTANTIATE_TEST_SUITE_P(
    Tools, ScannerToolTest,
    ::testing::Values(
        TToolCase{"zstd_default", "zstd -3 -q in -o out", "zstd", 150000, 4, 0, kFound, 0, 1, true},
        TToolCase{"zstd_19_nocheck", "zstd -19 --no-check -q in -o out", "zstd", 150000, 4, 0, kFound,
                  0, 1, true},
        TToolCase{"zstd_ultra22", "zstd --ultra -22 -q in -o out", "zstd", 100000, 4, 0, kFound, 0, 1,
                  true},
        TToolCase{"zstd_piped", "zstd -3 -q -c < in > out", "zstd", 150000, 4, 0, kFound, 0, 1, true},
        TToolCase{"lz4_1_small_blocks", "lz4 -q -1 -B4 in out", "lz4", 300000, 2, 0, kFound, 0, 5,
                  true},
        TToolCase{"lz4_9_block_checksums", "lz4 -q -9 -B4 -BX in out", "lz4,lz4hc", 200000, 2, 0,
                  kFound, 0, 4, true},
        // Linked blocks need their predecessors: none can be rebuilt alone.
        TToolCase{"lz4_linked_blocks", "lz4 -q -1 -B4 -BD in out", "lz4", 300000, 2, 0, kFound, 0, 0,
                  false},
        TToolCase{"lz4_12", "lz4 -q -12 in out", "lz4", 100000, 2, 0, kFound, 0, 1, true},
        TToolCase{"lz4_legacy_fast", "lz4 -q -l -1 in out", "lz4,lz4hc", 300000, 2, 0, kKnown, 129, 1,
                  true},
        TToolCase{"lz4_legacy_hc", "lz4 -q -l -9 in out", "lz4hc", 300000, 2, 1, kFound, 0, 1, true},
        TToolCase{"lzop_1", "lzop -q -1 -o out in", "lzo1x", 600000, 3, 1, kKnown, 24, 3, true},
        TToolCase{"lzop_default", "lzop -q -o out in", "lzo1x", 300000, 3, 1, kKnown, 21, 2, true},
        TToolCase{"lzop_9", "lzop -q -9 -o out in", "lzo1x", 300000, 3, 1, kKnown, 19, 2, true},
        TToolCase{"lzop_crc_checksums", "lzop -q -7 --crc32 -o out in", "LZO1X", 100000, 3, 1, kKnown,
                  17, 1, true},
        // Short streams with fixed-code blocks escape the deflate search.
        TToolCase{"gzip_short", "head -c 60 in > s && gzip -9 -c s > out", "zlib", 100000, 1, 0,
                  kFound, 0, 1, false},
        TToolCase{"zip_short_entries",
                  "head -c 50 in > a && head -c 70 in > b && zip -q -9 out.zip a b && mv out.zip out",
                  "zlib", 100000, 1, 0, kFound, 0, 2, false},
        TToolCase{"python_zlib_short",
                  "python3 -c \"import zlib,sys; sys.stdout.buffer.write(zlib.compress(open('in','rb')"
                  ".read()[:80], 9))\" > out",
                  "reflate,zlib", 100000, 1, 0, kFound, 0, 1, false},
        TToolCase{"git_loose_object",
                  "git init -q r && head -c 50 in > r/f && cd r && git hash-object -w f && "
                  "cp .git/objects/[0-9a-f][0-9a-f]/* ../out",
                  "zlib", 100000, 1, 0, kFound, 0, 1, false},
        // Dynamic streams of 32 bytes or more are left to the deflate search.
        TToolCase{"gzip_dynamic_left_alone", "gzip -9 -c in > out", "zlib", 100000, 1, 0, kFound, 0, 0,
                  false, 1},
        // Only the codecs of the method text are announced.
        TToolCase{"zstd_not_asked", "zstd -3 -q in -o out", "lz4,zlib", 100000, 4, 0, kFound, 0, 0,
                  false},
        TToolCase{"lz4_not_asked", "lz4 -q -1 in out", "zstd,lzo1x", 100000, 2, 0, kFound, 0, 0,
                  false}),
    [](const ::testing::TestParamInfo<TToolCase>& info) { return std::string(info.param.name); });

// Candidates start in the chunk and may run on into the look-ahead; blocks
// that start in the look-ahead belong to the next chunk.
TEST(ScannerWindowTest, BlocksStartBelowAvailSizeAndEndWithinTotalSize) {
  TScannerPlugin plugin;
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  TTempDir dir;
  WriteFile(dir / "in", MakeText(400000, 3));
  const std::string cmd = "lz4 -q -1 -B4 '" + (dir / "in") + "' '" + (dir / "out") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const Bytes file = ReadFile(dir / "out");

  const TRunResult whole = RunChunk("lz4", file, 0, static_cast<uint32_t>(file.size()),
                                    static_cast<uint32_t>(file.size()));
  ASSERT_EQ(whole.candidates.size(), 7u);  // 400000 bytes in 64 KiB blocks
  const TCandidateSI third = whole.candidates[2];

  // The chunk ends inside the third block: it is still this chunk's, the
  // fourth is not. The look-ahead ends inside the fourth block.
  const uint32_t avail = static_cast<uint32_t>(third.Position + 10);
  const uint32_t total = static_cast<uint32_t>(whole.candidates[3].Position + 10);
  const TRunResult cut = RunChunk("lz4", file, 0, avail, total);
  ASSERT_EQ(cut.candidates.size(), 3u);
  EXPECT_EQ(cut.candidates[2].Position, third.Position);
  EXPECT_EQ(cut.verified, 3);

  // A chunk that starts exactly at a block start.
  const uint32_t block_start = static_cast<uint32_t>(third.Position);
  const TRunResult at_start = RunChunk("lz4", file, 0, block_start, total);
  EXPECT_EQ(at_start.candidates.size(), 2u);
}

// A chunk that begins inside an LZ4 frame or lzop file, whose header lay in
// the previous chunk, still has its blocks announced: they are found by the
// chain of block headers.
TEST(ScannerResyncTest, BlocksAfterAChunkBoundaryWithoutHeader) {
  TScannerPlugin plugin;
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  TTempDir dir;
  WriteFile(dir / "in", MakeText(850000, 8));
  const std::string cd = "cd '" + (dir / "") + "' && ";
  struct {
    const char* command;
    const char* file;
    const char* methods;
    size_t blocks;
  } cases[] = {{"lz4 -q -1 -B5 in in.lz4", "in.lz4", "lz4", 4},       // 256 KiB blocks
               {"lz4 -q -1 -B4 -BX in in.lz4", "in.lz4", "lz4", 13},  // 64 KiB, block checksums
               {"lzop -q in", "in.lzo", "lzo1x", 4},                   // 256 KiB, Adler-32
               {"lzop -q -1 --crc32 in", "in.lzo", "lzo1x", 4}};
  for (const auto& c : cases) {
    std::system(("rm -f '" + (dir / c.file) + "'").c_str());
    ASSERT_EQ(std::system((cd + c.command).c_str()), 0) << c.command;
    const Bytes file = ReadFile(dir / c.file);
    const uint32_t n = static_cast<uint32_t>(file.size());
    const TRunResult whole = RunChunk(c.methods, file, 0, n, n);
    ASSERT_EQ(whole.candidates.size(), c.blocks) << c.command;
    // The next chunk starts inside the first block.
    const uint32_t cut = static_cast<uint32_t>(whole.candidates[0].Position + 100);
    const Bytes rest(file.begin() + cut, file.end());
    const TRunResult r = RunChunk(c.methods, rest, cut, n - cut, n - cut);
    ASSERT_EQ(r.candidates.size(), c.blocks - 1) << c.command;
    for (size_t i = 0; i < r.candidates.size(); ++i) {
      EXPECT_EQ(r.candidates[i].Position, whole.candidates[i + 1].Position) << c.command;
      EXPECT_EQ(r.candidates[i].OldSize, whole.candidates[i + 1].OldSize) << c.command;
      EXPECT_EQ(r.candidates[i].NewSize, whole.candidates[i + 1].NewSize) << c.command;
    }
    EXPECT_EQ(r.verified, static_cast<int>(c.blocks - 1)) << c.command;
  }
}

// A chunk that holds only an LZ4 frame's last block, or only an lzop
// file's last block or a full block and the last, has no chain of two
// block headers to go by. Those blocks, followed by the end mark, are still
// found when each decompresses to exactly its size (LZ4's last block at
// 64 KiB or more, lzop's blocks together). Block sizes before zeros spread
// over the chunk before them (as binaries have) announce nothing.
TEST(ScannerResyncTest, FrameTailAloneInAChunk) {
  TScannerPlugin plugin;
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  TTempDir dir;
  const std::string cd = "cd '" + (dir / "") + "' && ";
  // The decoys, over the first 4,000 bytes of the chunk: for LZ4 a run of
  // numbers from 256 up, each with zeros where a block of that size would
  // end; for lzop a block header of 70,000 bytes from 256 every 16 bytes,
  // zeros between, so that several checksum layouts find an end mark.
  const auto lz4_decoys = [](Bytes& b) {
    for (size_t i = 0; i + 8 <= 4000; i += 8) {
      const uint32_t small = static_cast<uint32_t>(256 + i);
      std::memcpy(b.data() + i, &small, 4);
      std::memset(b.data() + i + 4, 0, 4);
    }
  };
  const auto lzop_decoys = [](Bytes& b) {
    std::memset(b.data(), 0, 4000);
    const uint8_t header[8] = {0, 1, 0x11, 0x70, 0, 0, 1, 0};
    for (size_t i = 0; i + 8 <= 4000; i += 16) std::memcpy(b.data() + i, header, 8);
  };
  // 256 KiB blocks: three full ones and a last one of 113,568 bytes, or of
  // 13,568 (too short alone); the chunk starts inside block `cut_in`.
  struct {
    const char* command;
    const char* file;
    const char* methods;
    size_t input;
    int cut_in;
    size_t found;
  } cases[] = {{"lz4 -q -f -1 -B5 in in.lz4", "in.lz4", "lz4", 900000, 2, 1},
               {"lz4 -q -f -1 -B5 -BX in in.lz4", "in.lz4", "lz4", 900000, 2, 1},
               {"lz4 -q -f -1 -B5 in in.lz4", "in.lz4", "lz4", 800000, 2, 0},
               {"lzop -q -f in", "in.lzo", "lzo1x", 900000, 2, 1},
               {"lzop -q -f in", "in.lzo", "lzo1x", 900000, 1, 2},
               {"lzop -q -f -1 --crc32 in", "in.lzo", "lzo1x", 900000, 2, 1},
               {"lzop -q -f -1 --crc32 in", "in.lzo", "lzo1x", 900000, 1, 2},
               {"lzop -q -f in", "in.lzo", "lzo1x", 800000, 2, 0},
               {"lzop -q -f in", "in.lzo", "lzo1x", 800000, 1, 2}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.command) + ", " + std::to_string(c.input) + " bytes, cut in block " +
                             std::to_string(c.cut_in);
    WriteFile(dir / "in", MakeText(c.input, 8));
    ASSERT_EQ(std::system((cd + c.command).c_str()), 0) << what;
    const Bytes file = ReadFile(dir / c.file);
    const uint32_t n = static_cast<uint32_t>(file.size());
    const TRunResult whole = RunChunk(c.methods, file, 0, n, n);
    ASSERT_EQ(whole.candidates.size(), 4u) << what;
    const uint32_t cut = static_cast<uint32_t>(whole.candidates[c.cut_in].Position + 100);
    Bytes rest(file.begin() + cut, file.end());
    if (std::string(c.methods) == "lz4") {
      lz4_decoys(rest);
    } else {
      lzop_decoys(rest);
    }
    const uint32_t size = n - cut;
    const TRunResult r = RunChunk(c.methods, rest, cut, size, size);
    ASSERT_EQ(r.candidates.size(), c.found) << what;
    for (size_t i = 0; i < r.candidates.size(); ++i) {
      const TCandidateSI& want = whole.candidates[4 - c.found + i];
      EXPECT_EQ(r.candidates[i].Position, want.Position) << what;
      EXPECT_EQ(r.candidates[i].OldSize, want.OldSize) << what;
      EXPECT_EQ(r.candidates[i].NewSize, want.NewSize) << what;
    }
    EXPECT_EQ(r.verified, static_cast<int>(c.found)) << what;
  }
}

// Corrupt and truncated containers give no candidates and no trouble.
TEST(ScannerRobustnessTest, DamagedHeadersAnnounceNothing) {
  TScannerPlugin plugin;
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  TTempDir dir;
  WriteFile(dir / "in", MakeText(100000, 5));
  const std::string cd = "cd '" + (dir / "") + "' && ";
  ASSERT_EQ(std::system((cd + "lz4 -q -1 in in.lz4 && lzop -q -o in.lzo in && zstd -q in").c_str()), 0);
  // Each file holds one block; `mask` spoils one header byte: the LZ4
  // header checksum, an lzop flag byte (covered by the header checksum), a
  // reserved bit of the Zstandard frame header.
  struct {
    const char* file;
    size_t byte;
    uint8_t mask;
  } cases[] = {{"in.lz4", 6, 0x55}, {"in.lzo", 20, 0x04}, {"in.zst", 4, 0x08}};
  for (const auto& k : cases) {
    Bytes b = ReadFile(dir / k.file);
    b[k.byte] ^= k.mask;
    const TRunResult r = RunChunk("lz4,lzo1x,zstd", b, 0, static_cast<uint32_t>(b.size()),
                                  static_cast<uint32_t>(b.size()));
    EXPECT_TRUE(r.candidates.empty()) << k.file;
    // Cut short: the stream does not end inside the buffer.
    Bytes cut = ReadFile(dir / k.file);
    cut.resize(cut.size() / 2);
    const TRunResult t = RunChunk("lz4,lzo1x,zstd", cut, 0, static_cast<uint32_t>(cut.size()),
                                  static_cast<uint32_t>(cut.size()));
    EXPECT_TRUE(t.candidates.empty()) << k.file;
  }
}

// The example plug-in does what its comment says: Zstandard frames with a
// content size become "zstd" candidates, only when "zstd" is asked for.
TEST(ExamplePluginTest, AnnouncesZstandardFrames) {
  TScannerPlugin plugin(ZARNU_EXAMPLE_PLUGIN);
  ASSERT_TRUE(plugin.Loaded()) << dlerror();
  EXPECT_EQ(plugin.Entries().Scan2, nullptr);
  TTempDir dir;
  const Bytes text = MakeText(50000, 11);
  WriteFile(dir / "in", text);
  ASSERT_EQ(std::system(("zstd -q -5 '" + (dir / "in") + "'").c_str()), 0);
  Bytes input = MakeText(300, 1);
  const Bytes frame = ReadFile(dir / "in.zst");
  input.insert(input.end(), frame.begin(), frame.end());
  input.insert(input.end(), frame.begin(), frame.end());
  const uint32_t n = static_cast<uint32_t>(input.size());
  const TRunResult r = RunChunk("ZSTD", input, 0, n, n);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[0].Position, 300);
  EXPECT_EQ(r.candidates[1].Position, int64_t(300 + frame.size()));
  EXPECT_EQ(r.candidates[1].NewSize, text.size());
  EXPECT_EQ(r.verified, 2);
  EXPECT_TRUE(RunChunk("lz4", input, 0, n, n).candidates.empty());
}

}  // namespace
}  // namespace zarnu
