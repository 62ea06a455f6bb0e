// The program end to end with Oodle streams: a copy of the executable in a
// temporary program directory, the test plug-in that announces the streams
// of a test file, and the stand-in library named like the real one (or
// missing). Every run that encodes also decodes and compares the bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oodle_test_util.h"

namespace zarnu {
namespace {

using oodletest::NoiseData;
using oodletest::TextData;
using oodletest::TStandinCodec;
using oodletest::TTempDir;
namespace fs = std::filesystem;

using testutil::ReadFile;
using testutil::WriteFile;
bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct TRun {
  int exit_code;
  std::string output;  // standard output and standard error
};

// A program directory: the executable, the test plug-in and whatever codec
// libraries a test places there.
class TProgramDir {
 public:
  TProgramDir() {
    dir_.Place(ZARNU_EXE, "zarnu");
    fs::permissions(dir_ / "zarnu", fs::perms::owner_all, fs::perm_options::add);
    dir_.Place(ZARNU_OODLE_TEST_PLUGIN, "zarnu-oodletest.so");
  }
  void Place(const std::string& from, const std::string& name) const { dir_.Place(from, name); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

  TRun Run(const std::string& args) const {
    const fs::path log = dir_ / "run.log";
    const std::string command =
        std::string("'") + (dir_ / "zarnu") + "' " + args + " >'" + log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::vector<uint8_t> text = ReadFile(log);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(text.begin(), text.end())};
  }

 private:
  TTempDir dir_;
};

// Streams of the test file: the framing the test plug-in recognises around
// a stand-in stream.
struct TFrame {
  uint8_t announced_codec;
  uint8_t announced_level;  // 0: unknown
  int compressor;
  int level;
  uint32_t seed;
  bool reproducible;
};

class OodleProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TFrame frames[] = {
        {1, 0, 8, 6, 1, true},    // kraken, level to be found
        {2, 2, 9, 2, 2, true},    // mermaid, level announced
        {3, 0, 9, 5, 3, false},   // mermaid data announced as selkie
        {4, 0, 13, 9, 4, true},   // leviathan
        {7, 0, 8, 4, 5, false},   // codec 7: taken, never verified
        {0, 1, 7, 1, 6, true},    // lzna, level announced
        {1, 4, 8, 6, 8, false},   // kraken level 6 announced as level 4
    };
    input_ = NoiseData(1000, 99);
    for (const TFrame& f : frames) {
      const std::vector<uint8_t> raw = TextData(30000 + 1000 * f.seed, 100 + f.seed);
      const std::vector<uint8_t> packed = codec_.Pack(f.compressor, f.level, raw);
      const uint8_t header[14] = {'Z', 'T', 'O', 'B', f.announced_codec, f.announced_level,
                                  static_cast<uint8_t>(packed.size()),
                                  static_cast<uint8_t>(packed.size() >> 8),
                                  static_cast<uint8_t>(packed.size() >> 16), 0,
                                  static_cast<uint8_t>(raw.size()),
                                  static_cast<uint8_t>(raw.size() >> 8),
                                  static_cast<uint8_t>(raw.size() >> 16), 0};
      input_.insert(input_.end(), std::begin(header), std::end(header));
      input_.insert(input_.end(), packed.begin(), packed.end());
      const std::vector<uint8_t> gap = NoiseData(300, f.seed);
      input_.insert(input_.end(), gap.begin(), gap.end());
      (f.reproducible ? expanded_ : raw_only_).push_back(raw);
    }
  }

  // precomp, then decode, in `dir`; returns the container.
  std::vector<uint8_t> RoundTrip(const TProgramDir& dir) {
    WriteFile(dir / "input.bin", input_);
    const TRun enc = dir.Run("precomp:kraken,mermaid,selkie,leviathan,lzna " +
                             (dir / "input.bin").string() + " " + (dir / "out.zrn").string());
    EXPECT_EQ(enc.exit_code, 0) << enc.output;
    // One thread restores to the output stream, several restore in place.
    for (const char* decode : {"decode:t1 ", "decode:t3 "}) {
      SCOPED_TRACE(decode);
      fs::remove(dir / "restored.bin");
      const TRun dec = dir.Run(decode + (dir / "out.zrn").string() + " " +
                               (dir / "restored.bin").string());
      EXPECT_EQ(dec.exit_code, 0) << dec.output;
      EXPECT_EQ(ReadFile(dir / "restored.bin"), input_);
    }
    return ReadFile(dir / "out.zrn");
  }

  TStandinCodec codec_{ZARNU_STANDIN_OODLE};
  std::vector<uint8_t> input_;
  std::vector<std::vector<uint8_t>> expanded_, raw_only_;
};

TEST_F(OodleProgramTest, PrecompressesWithTheLibraryInTheProgramDirectory) {
  TProgramDir dir;
  dir.Place(ZARNU_STANDIN_OODLE, "liboo2corelinux64.so.9");
  dir.Place(ZARNU_STANDIN_LZX, "libxcompress.so");  // loaded, checked, unused
  const std::vector<uint8_t> container = RoundTrip(dir);
  ASSERT_FALSE(container.empty());
  for (const auto& raw : expanded_) EXPECT_TRUE(Contains(container, raw));
  for (const auto& raw : raw_only_) EXPECT_FALSE(Contains(container, raw));
}

TEST_F(OodleProgramTest, WithoutTheLibraryStreamsStayRawAndDecodingNeedsIt) {
  TProgramDir without;
  const std::vector<uint8_t> plain = RoundTrip(without);
  for (const auto& raw : expanded_) EXPECT_FALSE(Contains(plain, raw));

  // A container made where the library was, decoded where it is not.
  TProgramDir with;
  with.Place(ZARNU_STANDIN_OODLE, "liboo2corelinux64.so.9");
  WriteFile(with / "input.bin", input_);
  ASSERT_EQ(with.Run("precomp:kraken " + (with / "input.bin").string() + " " +
                     (with / "out.zrn").string()).exit_code, 0);
  fs::copy_file(with / "out.zrn", without / "oodle.zrn");
  const TRun dec =
      without.Run("decode " + (without / "oodle.zrn").string() + " " + (without / "x.bin").string());
  EXPECT_NE(dec.exit_code, 0);
  EXPECT_NE(dec.output.find("the Oodle library (liboo2core*.so in "), std::string::npos) << dec.output;
  EXPECT_NE(dec.output.find("is not loaded"), std::string::npos) << dec.output;
  EXPECT_FALSE(fs::exists(without / "x.bin")) << "a partial output was left behind";
}

TEST_F(OodleProgramTest, ALibraryThatCompressesDifferentlyFailsTheDecode) {
  const std::vector<uint8_t> raw = TextData(20000, 7);
  ASSERT_NE(TStandinCodec(ZARNU_STANDIN_OODLE_OTHER_VERSION).Pack(8, 6, raw), codec_.Pack(8, 6, raw));
  TProgramDir encoder, decoder;
  encoder.Place(ZARNU_STANDIN_OODLE, "liboo2corelinux64.so.9");
  decoder.Place(ZARNU_STANDIN_OODLE_OTHER_VERSION, "liboo2corelinux64.so.9");
  WriteFile(encoder / "input.bin", input_);
  ASSERT_EQ(encoder.Run("precomp:kraken " + (encoder / "input.bin").string() + " " +
                        (encoder / "out.zrn").string()).exit_code, 0);
  ASSERT_TRUE(Contains(ReadFile(encoder / "out.zrn"), expanded_[0]));
  fs::copy_file(encoder / "out.zrn", decoder / "in.zrn");
  const TRun dec =
      decoder.Run("decode " + (decoder / "in.zrn").string() + " " + (decoder / "x.bin").string());
  EXPECT_NE(dec.exit_code, 0);
  EXPECT_NE(dec.output.find("differs from the original"), std::string::npos) << dec.output;
  EXPECT_FALSE(fs::exists(decoder / "x.bin")) << "wrong data was left behind";
}

TEST_F(OodleProgramTest, UsageListsTheCodecsEitherWay) {
  TProgramDir without, with;
  with.Place(ZARNU_STANDIN_OODLE, "liboo2corelinux64.so.9");
  for (const TProgramDir* dir : {&without, &with}) {
    const TRun usage = dir->Run("precomp");
    EXPECT_NE(usage.output.find("lzna,kraken,mermaid,selkie,leviathan"), std::string::npos)
        << usage.output;
  }
}

TEST_F(OodleProgramTest, LZXLibraryWithoutXMemDecompressStopsStartUp) {
  TProgramDir dir;
  dir.Place(ZARNU_STANDIN_LZX_INCOMPLETE, "libxcompress.so");
  WriteFile(dir / "input.bin", input_);
  const TRun run = dir.Run("precomp:kraken " + (dir / "input.bin").string() + " " +
                           (dir / "out.zrn").string());
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.output.find("Assertion failure (imports\\LZXDLL, line 125)"), std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(dir / "out.zrn"));
}

}  // namespace
}  // namespace zarnu
