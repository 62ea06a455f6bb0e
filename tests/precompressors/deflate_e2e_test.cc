// The program end to end on deflate files made by real tools: precomp with
// the deflate codecs, decode, and compare with the input byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deflate_fixtures.h"

namespace zarnu::deflate_test {
namespace {

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct TFixture {
  const char* title;
  const char* tool;
  std::string make;     // shell command run in the directory; writes "in"
  int64_t payload;      // bytes of decompressed data that must end up stored
};

void PrintTo(const TFixture& f, std::ostream* os) { *os << f.title; }

class DeflateEndToEnd : public testing::TestWithParam<TFixture> {};

// Source files: tree/ holds text files of 240 KB in all; tree.tar is them.
void MakeTree(const TTempDir& dir) {
  std::filesystem::create_directory(dir / "tree");
  for (int i = 0; i < 4; ++i) WriteFile(dir / ("tree/f" + std::to_string(i) + ".txt"), TextData(60000, 50 + i));
  ASSERT_TRUE(RunShell("cd " + dir.Path() + " && tar -cf tree.tar tree"));
}

TEST_P(DeflateEndToEnd, PrecompressesEveryStreamAndDecodesExactly) {
  const TFixture& f = GetParam();
  if (!HaveTool(f.tool)) GTEST_SKIP() << f.tool << " is not installed";
  TTempDir dir;
  MakeTree(dir);
  ASSERT_TRUE(RunShell("cd " + dir.Path() + " && " + f.make));
  const std::string exe = ZARNU_EXE;
  for (const char* params : {"", ":t3"}) {
    SCOPED_TRACE(params);
    ASSERT_TRUE(RunShell(exe + " precomp:zlib,reflate" + params + " " + (dir / "in") + " " + (dir / "in.zrn") +
                         " 2>/dev/null"));
    ASSERT_TRUE(RunShell(exe + " decode " + (dir / "in.zrn") + " " + (dir / "out") + " 2>/dev/null"));
    EXPECT_TRUE(RunShell("cmp " + (dir / "in") + " " + (dir / "out")));
    // Every stream stored decompressed: the container holds the payload.
    EXPECT_GE(FileSize(dir / "in.zrn"), f.payload) << "a stream was left compressed";
    std::filesystem::remove(dir / "out");
  }
}

constexpr int64_t kTar = 240000;  // text bytes in tree.tar (plus its headers)

INSTANTIATE_TEST_SUITE_P(
    Tools, DeflateEndToEnd,
    testing::Values(
        TFixture{"GnuGzip9", "gzip", "gzip -9 -c tree.tar > in", kTar},
        TFixture{"Pigz", "pigz", "pigz -b 128 -c tree.tar > in", kTar},
        TFixture{"Libdeflate12", "libdeflate-gzip", "libdeflate-gzip -12 -c tree.tar > in", kTar},
        TFixture{"SevenZipMx9", "7zz", "7zz a -tzip -mx9 in.zip tree >/dev/null && mv in.zip in", kTar},
        TFixture{"InfoZip", "zip", "zip -q -r in.zip tree && mv in.zip in", kTar},
        TFixture{"PythonZlib", "python3",
                 "python3 -c \"import gzip,zipfile\n"
                 "open('in','wb').write(gzip.compress(open('tree.tar','rb').read(), 6))\"",
                 kTar}),
    [](const testing::TestParamInfo<TFixture>& i) { return std::string(i.param.title); });

// A zlib stream that starts in the first 16 MiB chunk and ends in the next:
// it is found through the look-ahead and the next block starts behind it.
TEST(DeflateEndToEndChunks, StreamCrossingTheChunkBoundary) {
  TTempDir dir;
  const Bytes text = TextData(3 << 20, 77);
  const Bytes stream = Deflate(text, 6, 8, 15);
  const size_t lead = (16u << 20) - stream.size() / 2;
  Bytes data = Concat({RandomData(lead, 5), stream, RandomData(4096, 6)});
  WriteFile(dir / "in", data);
  const std::string exe = ZARNU_EXE;
  for (const char* params : {":t1", ":t2"}) {
    SCOPED_TRACE(params);
    ASSERT_TRUE(RunShell(exe + " precomp:zlib" + params + " " + (dir / "in") + " " + (dir / "in.zrn") + " 2>/dev/null"));
    ASSERT_TRUE(RunShell(exe + " decode " + (dir / "in.zrn") + " " + (dir / "out") + " 2>/dev/null"));
    EXPECT_TRUE(RunShell("cmp " + (dir / "in") + " " + (dir / "out")));
    EXPECT_GE(FileSize(dir / "in.zrn"), static_cast<int64_t>(lead + text.size()));
    std::filesystem::remove(dir / "out");
  }
}

}  // namespace
}  // namespace zarnu::deflate_test
