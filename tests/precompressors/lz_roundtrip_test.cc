// Round trips of real streams through the LZ4, LZO and Zstandard
// precompressors: files made at test time by the command-line tools and by
// the libraries' own calls, located by frame parsing, announced as
// candidates, verified and rebuilt byte for byte to a stream and in place.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <lzo/lzo1c.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo2a.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "lz_fixtures.h"
#include "precompressors/builtin_precompressors.h"
#include "precompressors/lz4_precompressor.h"
#include "precompressors/lzo_precompressor.h"
#include "precompressors/zstd_precompressor.h"

namespace zarnu::lztest {
namespace {

enum class Family { kLZ4, kLZO, kZstd };

std::unique_ptr<TPrecompressor> Make(Family f) {
  switch (f) {
    case Family::kLZ4: return std::make_unique<TLZ4Precompressor>("");
    case Family::kLZO: return std::make_unique<TLZOPrecompressor>("");
    case Family::kZstd: return std::make_unique<TZSTDPrecompressor>("");
  }
  return nullptr;
}

uint8_t IdOf(Family f) {
  switch (f) {
    case Family::kLZ4: return kLZ4ID;
    case Family::kLZO: return kLZOID;
    case Family::kZstd: return kZSTDID;
  }
  return 0;
}

std::vector<Located> Locate(Family f, const Bytes& file) {
  switch (f) {
    case Family::kLZ4: return LZ4Blocks(file);
    case Family::kLZO: return LzopBlocks(file);
    case Family::kZstd: return ZstdFrames(file);
  }
  return {};
}

constexpr uint8_t kChk = TZSTDPrecompressor::kChecksum;
constexpr uint8_t kPipe = TZSTDPrecompressor::kUnknownSize;
constexpr uint8_t kCli = TZSTDPrecompressor::kOneWorker;

struct ToolCase {
  const char* name;
  Family family;
  size_t data_size;
  // Shell command; IN is the sample file, OUT the compressed file, DIR the
  // scratch directory.
  std::string command;
  uint8_t codec;                   // codec the scanner would announce
  std::set<uint8_t> allowed;       // options that may be recorded
  size_t min_streams;              // streams the file must hold at least
};

std::string Expand(const std::string& s, const std::string& in, const std::string& out) {
  return ReplaceAll(s, {{"IN", in}, {"OUT", out}, {"DIR", ScratchDir()}});
}

// The scratch directory's name ends in random letters, which can spell a
// key; substituting it must neither loop nor touch it again.
TEST(ToolCommands, PathsThatSpellAKeyAreInsertedOnce) {
  EXPECT_EQ(ReplaceAll("zstd IN -o OUT && ls DIR", {{"IN", "/t/aINb"}, {"OUT", "/t/OUTDIR"}, {"DIR", "/t/xIN"}}),
            "zstd /t/aINb -o /t/OUTDIR && ls /t/xIN");
}

class ToolFiles : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolFiles, PrecompressAndRestoreExactly) {
  const ToolCase& c = GetParam();
  const std::string in = ScratchDir() + "/" + c.name + ".in";
  const std::string out = ScratchDir() + "/" + c.name + ".out";
  WriteFile(in, SampleData(c.data_size));
  RunCommand(Expand(c.command, in, out));
  const Bytes file = ReadFile(out);
  std::vector<Located> streams = Locate(c.family, file);
  ASSERT_GE(streams.size(), c.min_streams);
  for (Located& s : streams) s.codec = c.codec;

  auto p = Make(c.family);
  const std::vector<uint8_t> options = RoundTrip(*p, IdOf(c.family), file, streams);
  ASSERT_EQ(options.size(), streams.size());
  for (uint8_t o : options) EXPECT_TRUE(c.allowed.count(o)) << "recorded option " << int{o};
}

// The levels the command lines write, as options (see the option tables in
// the precompressor headers). One-worker ("command-line") zstd options and
// their one-shot equivalents make the same bytes for inputs this small, and
// either may be recorded, except that a plain level always wins over its
// one-worker twin.
const ToolCase kToolCases[] = {
    {"zstd_1_nocheck", Family::kZstd, 60000, "zstd -q -f -1 --no-check IN -o OUT", 0, {1}, 1},
    {"zstd_3", Family::kZstd, 60000, "zstd -q -f -3 IN -o OUT", 0, {kChk | 3, kCli | kChk | 3}, 1},
    {"zstd_19_nocheck", Family::kZstd, 60000, "zstd -q -f -19 --no-check IN -o OUT", 0, {19}, 1},
    {"zstd_19", Family::kZstd, 60000, "zstd -q -f -19 IN -o OUT", 0, {kChk | 19, kCli | kChk | 19}, 1},
    // Larger than level 1's window: the header carries a window descriptor.
    {"zstd_1_large", Family::kZstd, 600000, "zstd -q -f -1 IN -o OUT", 0, {kChk | 1, kCli | kChk | 1}, 1},
    {"zstd_19_large", Family::kZstd, 600000, "zstd -q -f -19 --no-check IN -o OUT", 0, {19}, 1},
    // Level 22 makes level 19's bytes for input this small ...
    {"zstd_ultra_22_small", Family::kZstd, 60000, "zstd -q -f --ultra -22 IN -o OUT", 0,
     {kChk | 19, kCli | kChk | 19}, 1},
    // ... but not for larger input.
    {"zstd_ultra_22", Family::kZstd, 600000, "zstd -q -f --ultra -22 IN -o OUT", 0,
     {kChk | 20, kChk | 21, kChk | 22, kCli | kChk | 20, kCli | kChk | 21, kCli | kChk | 22}, 1},
    // Two worker jobs: only the command line's one-worker mode makes it.
    {"zstd_3_two_jobs", Family::kZstd, 12 << 20, "zstd -q -f -3 IN -o OUT", 0, {kCli | kChk | 3}, 1},
    {"zstd_piped_3", Family::kZstd, 60000, "cat IN | zstd -q -3 > OUT", 0,
     {kPipe | kChk | 3, kCli | kPipe | kChk | 3}, 1},
    {"zstd_two_frames", Family::kZstd, 60000,
     "head -c 25000 IN > DIR/a && tail -c +25001 IN > DIR/b && zstd -q -f -2 --no-check DIR/a -o DIR/a.zst"
     " && zstd -q -f -7 --no-check DIR/b -o DIR/b.zst && cat DIR/a.zst DIR/b.zst > OUT",
     0, {2, 7}, 2},
    {"lz4_1", Family::kLZ4, 120000, "lz4 -q -f -1 IN OUT", 0, {1}, 1},
    {"lz4_9", Family::kLZ4, 120000, "lz4 -q -f -9 IN OUT", 0, {9}, 1},
    {"lz4_12", Family::kLZ4, 120000, "lz4 -q -f -12 IN OUT", 0, {12}, 1},
    {"lz4_64k_blocks", Family::kLZ4, 200000, "lz4 -q -f -1 -B4 IN OUT", 0, {1}, 3},
    {"lz4_legacy", Family::kLZ4, 120000, "lz4 -q -f -l IN OUT", 0, {1}, 1},
    {"lz4_legacy_9", Family::kLZ4, 120000, "lz4 -q -f -l -9 IN OUT", 1, {9}, 1},
    // A legacy block above 4 MiB: no frame level can make it, the whole-block
    // fast compressor can.
    {"lz4_legacy_5mib", Family::kLZ4, 5 << 20, "lz4 -q -f -l IN OUT", 0,
     {TLZ4Precompressor::kLegacyFastOption}, 1},
    {"lzop_1", Family::kLZO, 100000, "lzop -q -f -1 IN -o OUT", 1, {TLZOPrecompressor::kLZO1X_1_15}, 1},
    {"lzop_3", Family::kLZO, 100000, "lzop -q -f -3 IN -o OUT", 1, {TLZOPrecompressor::kLZO1X_1}, 1},
    {"lzop_9", Family::kLZO, 300000, "lzop -q -f -9 IN -o OUT", 1,
     {9, TLZOPrecompressor::kOptimized + 9}, 2},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, ToolFiles, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Records which options were compressed over a whole block of `block`
// bytes.
class TCountingLZ4 : public TLZ4Precompressor {
 public:
  explicit TCountingLZ4(size_t block) : TLZ4Precompressor(""), block_(block) {}
  std::vector<uint8_t> full;
  using TLZ4Precompressor::RankPrefix;

 protected:
  int64_t Compress(uint8_t codec, uint8_t option, const uint8_t* src, size_t n, uint8_t* dst,
                   size_t cap) override {
    if (n == block_) full.push_back(option);
    return TLZ4Precompressor::Compress(codec, option, src, n, dst, cap);
  }

 private:
  size_t block_;
};

// A block of 512 KiB or more is first compressed by its first bytes with
// every option, and the options are tried in full in the order of how long
// that agrees with it: the level that wrote it must come first, the fast
// ones too (whose inputs under 64 KiB + 11 bytes parse differently).
TEST(LZ4LargeBlocks, TheWritersLevelIsTheFirstTriedInFull) {
  const std::string in = ScratchDir() + "/large_block.in";
  const std::string out = ScratchDir() + "/large_block.lz4";
  WriteFile(in, SampleData(1 << 20));
  for (const int level : {1, 9, 12}) {
    RunCommand("lz4 -q -f -" + std::to_string(level) + " " + in + " " + out);
    const Bytes file = ReadFile(out);
    const std::vector<Located> streams = LZ4Blocks(file);
    ASSERT_EQ(streams.size(), 1u);
    TCountingLZ4 p(streams[0].unpacked);
    EXPECT_EQ(RoundTrip(p, kLZ4ID, file, streams), std::vector<uint8_t>{static_cast<uint8_t>(level)});
    ASSERT_FALSE(p.full.empty());
    for (const uint8_t o : p.full) EXPECT_EQ(o, level) << "level " << level;
  }
}

// Streams made by the libraries' one-shot calls, embedded between unrelated
// bytes.
struct LibraryCase {
  const char* name;
  Family family;
  uint8_t codec;
  std::function<Bytes(const Bytes&)> compress;
  std::set<uint8_t> allowed;
};

Bytes Zstd(const Bytes& d, int level, bool checksum) {
  Bytes out(ZSTD_compressBound(d.size()));
  size_t n;
  if (!checksum) {
    n = ZSTD_compress(out.data(), out.size(), d.data(), d.size(), level);
  } else {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    n = ZSTD_compress2(c, out.data(), out.size(), d.data(), d.size());
    ZSTD_freeCCtx(c);
  }
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

Bytes LZ4Frame(const Bytes& d, int level) {
  LZ4F_preferences_t p;
  std::memset(&p, 0, sizeof(p));
  p.frameInfo.blockSizeID = LZ4F_max4MB;
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  p.compressionLevel = level;
  p.autoFlush = 1;
  Bytes out(LZ4F_compressFrameBound(d.size(), &p));
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), d.data(), d.size(), &p);
  EXPECT_FALSE(LZ4F_isError(n));
  // The raw block: without the 7-byte header, the block size and end mark.
  return Bytes(out.begin() + 11, out.begin() + static_cast<ptrdiff_t>(n) - 4);
}

Bytes LZ4Block(const Bytes& d, int hc_level) {
  Bytes out(LZ4_compressBound(static_cast<int>(d.size())));
  const char* s = reinterpret_cast<const char*>(d.data());
  char* o = reinterpret_cast<char*>(out.data());
  const int n = hc_level ? LZ4_compress_HC(s, o, static_cast<int>(d.size()), static_cast<int>(out.size()), hc_level)
                         : LZ4_compress_default(s, o, static_cast<int>(d.size()), static_cast<int>(out.size()));
  EXPECT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The fast levels' output for the ranking prefix must agree with their
// output for the whole block far beyond the first few sequences, or the
// ranking puts every HC level, each tried in full, before them.
TEST(LZ4LargeBlocks, TheRankingPrefixParsesLikeTheWholeBlock) {
  Bytes code = ReadFile("/usr/bin/cmake");
  code.resize(std::min<size_t>(code.size(), 1 << 20));
  for (const Bytes& data : {SampleData(1 << 20), code}) {
    const size_t prefix = TCountingLZ4(0).RankPrefix(0);
    ASSERT_LT(prefix, data.size());
    const Bytes whole = LZ4Frame(data, 1);
    const Bytes part = LZ4Frame(Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(prefix)), 1);
    const auto [a, b] = std::mismatch(part.begin(), part.end(), whole.begin(), whole.end());
    EXPECT_GT(static_cast<size_t>(a - part.begin()), part.size() / 2);
  }
}

Bytes LzoOptimized(const Bytes& plain, size_t unpacked) {
  Bytes opt = plain;
  Bytes scratch(unpacked);
  lzo_uint n = unpacked;
  EXPECT_EQ(lzo1x_optimize(opt.data(), opt.size(), scratch.data(), &n, nullptr), LZO_E_OK);
  // The fixture must be one where the optimize step changes something.
  EXPECT_NE(opt, plain);
  return opt;
}

Bytes Lzo(const Bytes& d, int kind, int level) {
  Bytes out(d.size() + d.size() / 8 + 128 + 3);
  std::vector<uint8_t> wrk(LZO1X_999_MEM_COMPRESS);
  lzo_uint n = 0;
  int r = -1;
  if (kind == 0) r = lzo1c_999_compress(d.data(), d.size(), out.data(), &n, wrk.data());
  if (kind == 1)
    r = lzo1x_999_compress_level(d.data(), d.size(), out.data(), &n, wrk.data(), nullptr, 0, nullptr, level);
  if (kind == 2) r = lzo2a_999_compress(d.data(), d.size(), out.data(), &n, wrk.data());
  EXPECT_EQ(r, LZO_E_OK);
  out.resize(n);
  return out;
}

class LibraryStreams : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryStreams, PrecompressAndRestoreExactly) {
  const LibraryCase& c = GetParam();
  const Bytes data = SampleData(70000);
  const Bytes stream = c.compress(data);
  Bytes file(100 + stream.size() + 50, 0x33);
  std::copy(stream.begin(), stream.end(), file.begin() + 100);
  std::fill(file.end() - 50, file.end(), 0x44);
  auto p = Make(c.family);
  const std::vector<Located> streams = {
      {100, static_cast<uint32_t>(stream.size()), static_cast<uint32_t>(data.size()), c.codec}};
  const std::vector<uint8_t> options = RoundTrip(*p, IdOf(c.family), file, streams);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_TRUE(c.allowed.count(options[0])) << "recorded option " << int{options[0]};
}

const LibraryCase kLibraryCases[] = {
    {"zstd_oneshot_19", Family::kZstd, 0, [](const Bytes& d) { return Zstd(d, 19, false); }, {19}},
    {"zstd_oneshot_1", Family::kZstd, 0, [](const Bytes& d) { return Zstd(d, 1, false); }, {1}},
    {"zstd_checksum_5", Family::kZstd, 0, [](const Bytes& d) { return Zstd(d, 5, true); },
     {kChk | 5, kCli | kChk | 5}},
    {"lz4_frame_5", Family::kLZ4, 0, [](const Bytes& d) { return LZ4Frame(d, 5); }, {5}},
    {"lz4_default", Family::kLZ4, 0, [](const Bytes& d) { return LZ4Block(d, 0); }, {1}},
    {"lz4hc_16", Family::kLZ4, 1, [](const Bytes& d) { return LZ4Block(d, 16); }, {16}},
    {"lz4hc_4", Family::kLZ4, 1, [](const Bytes& d) { return LZ4Block(d, 4); }, {4}},
    {"lzo1c_999", Family::kLZO, 0, [](const Bytes& d) { return Lzo(d, 0, 0); }, {1}},
    {"lzo1x_999_5", Family::kLZO, 1, [](const Bytes& d) { return Lzo(d, 1, 5); }, {5}},
    // Plain 999 output at level 9 must keep option 9, not its optimized twin.
    {"lzo1x_999_9", Family::kLZO, 1, [](const Bytes& d) { return Lzo(d, 1, 9); }, {9}},
    {"lzo1x_999_8_optimized", Family::kLZO, 1,
     [](const Bytes& d) { return LzoOptimized(Lzo(d, 1, 8), d.size()); },
     {TLZOPrecompressor::kOptimized + 8, TLZOPrecompressor::kOptimized + 9}},
    {"lzo2a_999", Family::kLZO, 2, [](const Bytes& d) { return Lzo(d, 2, 0); }, {1}},
};

INSTANTIATE_TEST_SUITE_P(OneShot, LibraryStreams, ::testing::ValuesIn(kLibraryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A piped zstd frame larger than one worker job: only the one-worker
// streaming option reproduces it (single-threaded streaming differs). The
// level is searched, as for a frame a scanner announces without one.
TEST(ZstdCommandLine, LargePipedFrameNeedsTheOneWorkerOption) {
  const std::string in = ScratchDir() + "/big_piped.in";
  const std::string out = ScratchDir() + "/big_piped.zst";
  WriteFile(in, SampleData(8 << 20));
  RunCommand("cat " + in + " | zstd -q -2 > " + out);
  const Bytes file = ReadFile(out);
  const std::vector<Located> streams = ZstdFrames(file);
  ASSERT_EQ(streams.size(), 1u);
  TZSTDPrecompressor p("");
  EXPECT_EQ(RoundTrip(p, kZSTDID, file, streams), std::vector<uint8_t>{kCli | kPipe | kChk | 2});

  // The single-threaded twin, given as the known option, does not match.
  TZSTDPrecompressor q("");
  TMemoryStream chunk;
  chunk.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  TSyncMemoryStream output(int64_t{64} << 20);
  TInfoStore info1(sizeof(TEncodeSI)), info2(sizeof(TCandidateSI));
  TCandidateSI c{0, streams[0].size, streams[0].unpacked, kZSTDID, 0, kPipe | kChk | 2,
                 ZARNU_STATUS_OPTION_KNOWN, 0};
  info2.Add(&c);
  TMemoryStream temp;
  q.Scan2(kZSTDID, chunk, 0, static_cast<uint32_t>(file.size()), static_cast<uint32_t>(file.size()),
          output, temp, info1, info2);
  TEncodeSI r;
  ASSERT_TRUE(info1.Get(&r, 0));
  q.Process(MakeStats(q, kZSTDID), chunk, output, temp, r);
  EXPECT_EQ(r.Status, ZARNU_STATUS_OPTION_KNOWN);
}

}  // namespace
}  // namespace zarnu::lztest
