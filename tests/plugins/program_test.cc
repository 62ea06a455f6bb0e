// The program with its plug-in: a temporary program directory holds a copy
// of the executable and the plug-in(s); precomp then decode must give back
// the input byte for byte, with the streams the scanner announced stored
// decompressed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin_test_util.h"

namespace zarnu {
namespace {

// Words from a vocabulary of `vocabulary` random words: less compressible
// than MakeText, so that a few MiB of data make a large compressed file.
Bytes MakeWords(size_t size, size_t vocabulary, uint32_t seed) {
  uint32_t x = seed;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  std::vector<std::string> words(vocabulary);
  for (auto& w : words) {
    const size_t n = 2 + (next() >> 24) % 8;
    for (size_t i = 0; i < n; ++i) w += static_cast<char>('a' + (next() >> 24) % 26);
  }
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const std::string& w = words[(next() >> 12) % vocabulary];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A slice from the middle of `text`: found in a container only when the
// stream holding `text` was stored decompressed.
Bytes Middle(const Bytes& text) {
  const size_t n = std::min<size_t>(2000, text.size() / 2);
  return Bytes(text.begin() + text.size() / 2 - n / 2, text.begin() + text.size() / 2 + n / 2);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Run("cp '" + std::string(ZARNU_EXE) + "' '" + (dir_ / "zarnu") + "'");
    Run("cp '" + std::string(ZARNU_SCANNER_PLUGIN) + "' '" + (dir_ / "zarnu~scanner.so") + "'");
  }
  void Run(const std::string& command) {
    ASSERT_EQ(std::system(("cd '" + (dir_ / "") + "' && (" + command + ") >/dev/null 2>&1").c_str()), 0)
        << command;
  }
  // precomp, decode, compare; returns the container.
  Bytes RoundTrip(const std::string& methods, const std::string& input) {
    Run("./zarnu precomp:" + methods + ":t2 " + input + " " + input + ".zrn");
    Run("./zarnu decode:t2 " + input + ".zrn " + input + ".out");
    EXPECT_EQ(ReadFile(dir_ / input), ReadFile(dir_ / (input + ".out"))) << "round trip of " << input;
    return ReadFile(dir_ / (input + ".zrn"));
  }
  TTempDir dir_;
};

TEST_F(ProgramTest, PrecompressesWhatTheScannerFinds) {
  struct {
    const char* command;  // makes "out" from "in"
    size_t size;
  } parts[] = {{"lz4 -q -9 -B4 in out", 200000},
               {"lz4 -q -l -1 in out", 150000},
               {"lzop -q -7 -o out in", 300000},
               {"zstd -q -19 --no-check in -o out", 120000},
               {"zstd -q -3 in -o out", 120000},
               {"head -c 70 in | gzip -9 > out", 1000}};
  Bytes mixed = MakeText(3000, 42);
  std::vector<Bytes> texts;
  uint32_t seed = 100;
  for (const auto& p : parts) {
    texts.push_back(MakeText(p.size, ++seed));
    WriteFile(dir_ / "in", texts.back());
    Run(std::string("rm -f out && ") + p.command);
    const Bytes b = ReadFile(dir_ / "out");
    mixed.insert(mixed.end(), b.begin(), b.end());
    const Bytes gap = MakeText(500 + seed, seed);
    mixed.insert(mixed.end(), gap.begin(), gap.end());
  }
  WriteFile(dir_ / "mixed", mixed);
  const Bytes container = RoundTrip("lz4,lz4hc,lzo1x,zstd,zlib", "mixed");
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    EXPECT_TRUE(Contains(container, Middle(texts[i]))) << parts[i].command;
  const Bytes short_text(texts.back().begin(), texts.back().begin() + 70);
  EXPECT_TRUE(Contains(container, short_text)) << "short gzip member";

  // Without the plug-in these streams have no signature: nothing of the
  // LZ4, lzop or Zstandard data is stored decompressed.
  Run("rm 'zarnu~scanner.so'");
  const Bytes plain = RoundTrip("lz4,lz4hc,lzo1x,zstd", "mixed");
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    EXPECT_FALSE(Contains(plain, Middle(texts[i]))) << parts[i].command;
}

// An LZ4 file larger than one 16 MiB chunk: blocks behind the first chunk
// boundary are found without the frame header.
TEST_F(ProgramTest, FileLargerThanAChunk) {
  const Bytes text = MakeWords(26u << 20, 5000, 9);
  WriteFile(dir_ / "big", text);
  Run("lz4 -q -1 big big.lz4");
  ASSERT_GT(ReadFile(dir_ / "big.lz4").size(), size_t{17} << 20);
  const Bytes container = RoundTrip("lz4", "big.lz4");
  // Every 4 MiB block is stored decompressed, the last one too.
  EXPECT_GE(container.size(), text.size());
  EXPECT_TRUE(Contains(container, Bytes(text.end() - 3000, text.end() - 1000)));
}

// A third-party plug-in placed in the program directory takes the scanner's
// place: its name sorts before "zarnu~scanner.so".
TEST_F(ProgramTest, ThirdPartyPluginTakesThePlace) {
  const Bytes a = MakeText(100000, 1), b = MakeText(100000, 2);
  WriteFile(dir_ / "a", a);
  WriteFile(dir_ / "b", b);
  Run("lz4 -q -1 a a.lz4 && zstd -q -5 b -o b.zst && cat a.lz4 b.zst > both");
  Run("cp '" + std::string(ZARNU_EXAMPLE_PLUGIN) + "' zarnu-example.so");
  const Bytes container = RoundTrip("lz4,zstd", "both");
  EXPECT_TRUE(Contains(container, Middle(b)));   // the example announces Zstandard frames
  EXPECT_FALSE(Contains(container, Middle(a)));  // and nothing else
}

}  // namespace
}  // namespace zarnu
