// The program end to end on .zst, .lz4 and .lzo files made by the command
// lines: the bundled scanner beside the executable announces the streams,
// the candidate-driven precompressors take them, and decode restores the
// input byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lz_fixtures.h"

namespace zarnu::lztest {
namespace {

struct E2ECase {
  const char* name;
  // Commands that each write one compressed file of the sample (IN) to OUT.
  std::vector<std::string> tools;
  std::string params;  // after "precomp:<methods>:"
};

class ProgramRun : public ::testing::TestWithParam<E2ECase> {};

TEST_P(ProgramRun, PrecompressesEveryStreamAndDecodesExactly) {
  const E2ECase& c = GetParam();
  const std::string dir = ScratchDir() + "/" + c.name;
  RunCommand("mkdir -p " + dir);
  const size_t kSample = 90000;
  WriteFile(dir + "/sample", SampleData(kSample));
  // The input: the tools' files back to back, with unrelated bytes between.
  Bytes input;
  for (size_t i = 0; i < c.tools.size(); ++i) {
    const std::string out = dir + "/part" + std::to_string(i);
    RunCommand(ReplaceAll(c.tools[i], {{"IN", dir + "/sample"}, {"OUT", out}}));
    const Bytes part = ReadFile(out);
    ASSERT_FALSE(part.empty());
    input.insert(input.end(), part.begin(), part.end());
    input.insert(input.end(), 17, static_cast<uint8_t>(i));
  }
  WriteFile(dir + "/input", input);
  const std::string exe = ZARNU_EXE;
  const std::string methods = "lz4,lz4hc,lzo1c,lzo1x,lzo2a,zstd";
  RunCommand(exe + " precomp:" + methods + (c.params.empty() ? "" : ":" + c.params) + " " + dir +
             "/input " + dir + "/container 2>/dev/null");
  RunCommand(exe + " decode " + dir + "/container " + dir + "/output 2>/dev/null");
  EXPECT_EQ(ReadFile(dir + "/output"), input);
  // Every stream was replaced by its decompressed data: the container holds
  // the sample once per file, where the raw input is a fraction of that.
  EXPECT_GE(ReadFile(dir + "/container").size(), kSample * c.tools.size());
}

const E2ECase kCases[] = {
    {"zst",
     {"zstd -q -f -3 IN -o OUT", "cat IN | zstd -q -19 > OUT", "zstd -q -f --ultra -22 --no-check IN -o OUT",
      "zstd -q -f -1 IN -o OUT"},
     ""},
    {"lz4",
     {"lz4 -q -f -1 IN OUT", "lz4 -q -f -9 IN OUT", "lz4 -q -f -12 IN OUT", "lz4 -q -f -l IN OUT",
      "lz4 -q -f -l -9 IN OUT", "lz4 -q -f -4 -BX --content-size IN OUT"},
     ""},
    {"lzo", {"lzop -q -f -1 IN -o OUT", "lzop -q -f -3 IN -o OUT", "lzop -q -f -9 IN -o OUT"}, ""},
    // Small chunks on two threads: streams cross chunk boundaries and are
    // verified on either worker.
    {"mixed_small_chunks",
     {"zstd -q -f -5 IN -o OUT", "lz4 -q -f -9 IN OUT", "lzop -q -f -9 IN -o OUT", "cat IN | zstd -q -3 > OUT",
      "lz4 -q -f -1 -B4 IN OUT", "lzop -q -f -1 IN -o OUT"},
     "c64kb,t2"},
};

INSTANTIATE_TEST_SUITE_P(Files, ProgramRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnu::lztest
