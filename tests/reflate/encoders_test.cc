// Round trips over streams made by real encoders at test time. Rows whose
// tool is missing are skipped. For encoders the model knows, the restore
// information must stay small.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "reflate/deflate_format.h"
#include "reflate/predictor.h"
#include "reflate/reflate.h"
#include "test_streams.h"

namespace zarnu::reflate {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& d) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

// Offset of the deflate body in a gzip member or the first zip entry.
size_t DeflateOffset(const std::vector<uint8_t>& f) {
  if (f.size() > 18 && f[0] == 0x1F && f[1] == 0x8B) {
    size_t p = 10;
    const uint8_t flags = f[3];
    if (flags & 4) p += 2 + (f[p] | (f[p + 1] << 8));
    if (flags & 8) {
      while (p < f.size() && f[p]) ++p;
      ++p;
    }
    if (flags & 16) {
      while (p < f.size() && f[p]) ++p;
      ++p;
    }
    if (flags & 2) p += 2;
    return p;
  }
  if (f.size() > 30 && f[0] == 'P' && f[1] == 'K' && f[2] == 3 && f[3] == 4) {
    return 30 + size_t(f[26] | (f[27] << 8)) + size_t(f[28] | (f[29] << 8));
  }
  return f.size();
}

struct EncoderCase {
  const char* name;
  const char* tool;
  const char* command;  // %s: input file, %o: output file
  double max_percent;   // restore information bound, % of plaintext (0: none)
};

// Runs command (%s: input file, %o: output file) on data in a scratch
// directory and returns the output file.
std::vector<uint8_t> RunEncoder(const std::string& command, const std::vector<uint8_t>& data) {
  char dir[] = "/tmp/reflate_enc_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string in = std::string(dir) + "/data", out = std::string(dir) + "/out";
  WriteFile(in, data);
  std::string cmd = command;
  for (size_t p; (p = cmd.find("%s")) != std::string::npos;) cmd.replace(p, 2, in);
  for (size_t p; (p = cmd.find("%o")) != std::string::npos;) cmd.replace(p, 2, out);
  cmd = "cd " + std::string(dir) + " && (" + cmd + ") 2>/dev/null >/dev/null";
  std::vector<uint8_t> file;
  if (std::system(cmd.c_str()) == 0) file = ReadFile(out);
  std::system(("rm -rf " + std::string(dir)).c_str());
  return file;
}

// Reconstructs the deflate stream in file, checks that it decompresses to
// data and rebuilds bit for bit, and returns the restore information size.
size_t RoundTrip(const std::vector<uint8_t>& file, const std::vector<uint8_t>& data) {
  const size_t off = DeflateOffset(file);
  EXPECT_LT(off, file.size());
  if (off >= file.size()) return 0;
  ReconstructResult r;
  EXPECT_EQ(Reconstruct(file.data() + off, file.size() - off, {}, r), Status::kOk);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.plain, data);
  std::vector<uint8_t> back;
  EXPECT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
  EXPECT_EQ(back.size(), r.consumed);
  EXPECT_TRUE(back.size() <= file.size() - off && std::equal(back.begin(), back.end(), file.begin() + long(off)));
  return r.info.size();
}

bool HaveTool(const char* tool) {
  const std::string which = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(which.c_str()) == 0;
}

class Encoders : public testing::TestWithParam<EncoderCase> {};

TEST_P(Encoders, RoundTrip) {
  const EncoderCase& c = GetParam();
  if (!HaveTool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
  // Text-like data plus a piece of a real executable.
  std::vector<uint8_t> data = test::SampleText(150000, 21);
  const std::vector<uint8_t> exe = ReadFile("/proc/self/exe");
  data.insert(data.end(), exe.begin(), exe.begin() + long(std::min<size_t>(exe.size(), 150000)));
  const std::vector<uint8_t> file = RunEncoder(c.command, data);
  ASSERT_FALSE(file.empty()) << c.command;
  const size_t info = RoundTrip(file, data);
  const double percent = 100.0 * double(info) / double(data.size());
  RecordProperty("info_bytes", int(info));
  if (c.max_percent > 0) {
    EXPECT_LE(percent, c.max_percent) << info << " bytes";
  }
}

// Go's compress/flate: levels 2-9 have zlib's loops and level table with
// a 4-byte hash, level 1 a parser by a table of 4-byte hashes. Every token
// is predicted, only block headers and ends are coded. (Without those
// models: 73-2694 bytes.) The files were made once; see fixtures/README.md.
TEST(Encoders, GoCompressFlateStreamsArePredicted) {
  const std::vector<uint8_t> text = test::SampleText(80000, 11);
  const auto fixture = [](int level) {
    return ReadFile(std::string(ZARNU_REFLATE_FIXTURES) + "/sample_text_80000_11.go" + std::to_string(level) + ".gz");
  };
  for (const int level : {1, 2, 6, 9}) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> file = fixture(level);
    ASSERT_FALSE(file.empty());
    EXPECT_LE(RoundTrip(file, text), 28u);
  }
  // The information as first written (matchers 7 and 6 in the level
  // byte, zlib's Huffman codes predicted: 33-46 bytes), and as written
  // with Go's Huffman codes (tag 0xD3, encoder byte 2), keeps rebuilding
  // the files.
  const struct {
    int level;
    std::vector<uint8_t> info;
  } kGolden[] = {
      {1, {0xd2, 0xdf, 0xce, 0x01, 0x80, 0xf1, 0x04, 0x54, 0xc8, 0x6f, 0xd6, 0x71, 0x40, 0x04, 0xea, 0x74,
           0x7f, 0xfd, 0x9e, 0xcd, 0xf1, 0xfb, 0x80, 0x2d, 0x60, 0x03, 0xbe, 0x36, 0x08, 0xa1, 0x00, 0x04,
           0xd2, 0x1c, 0x59, 0x81, 0x40, 0x8a, 0x31, 0xce, 0xbc, 0x19, 0x58, 0x25, 0x24, 0x5e}},
      {6, {0xd2, 0xac, 0xa8, 0x01, 0x80, 0xf1, 0x04, 0x8d, 0xce, 0x8e, 0x4d, 0x66, 0x40, 0x04, 0xdf, 0x68, 0x7f,
           0xfc, 0xc6, 0x07, 0xc7, 0xee, 0x00, 0x00, 0x00, 0x06, 0xe8, 0x2d, 0xb0, 0x6e, 0x34, 0x70, 0x05}},
      {1, {0xd3, 0xdf, 0xce, 0x01, 0x80, 0xf1, 0x04, 0x54, 0xc8, 0x6f, 0xd6, 0x71, 0x40, 0x02, 0x04, 0xea,
           0x74, 0x7f, 0xfd, 0x9e, 0xcc, 0x43, 0x7e}},
      {6, {0xd3, 0xac, 0xa8, 0x01, 0x80, 0xf1, 0x04, 0x8d, 0xce, 0x8e, 0x4d, 0x66, 0x40, 0x02, 0x04, 0xdf, 0x68,
           0x7f, 0xfc, 0xc6, 0x01, 0x94}},
  };
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.level);
    const std::vector<uint8_t> file = fixture(g.level);
    std::vector<uint8_t> back;
    ASSERT_EQ(Rebuild(text.data(), text.size(), g.info.data(), g.info.size(), back), Status::kOk);
    const size_t off = DeflateOffset(file);
    EXPECT_TRUE(back.size() <= file.size() - off && std::equal(back.begin(), back.end(), file.begin() + long(off)));
  }
}

// ISA-L's igzip -1 (level 1's parser over a table of 2^13 positions): the
// information as first written (tag 0xD5, encoder byte 7) keeps rebuilding
// the stream, which was made once (see fixtures/README.md): the table and
// the pairs of positions are the encoder's, and ISA-L's builds on other
// processors need not parse alike. (Without the model: 3075 bytes.) The
// same for a shorter text whose Huffman codes are predicted as ISA-L
// builds them (level 3 in the level byte: 11 bytes; with zlib's, 20).
TEST(Encoders, IsalStreamsArePredicted) {
  const struct {
    const char* file;
    std::vector<uint8_t> text;
    std::vector<uint8_t> golden;
  } kFiles[] = {
      {"sample_text_80000_11.igzip1.gz",
       test::SampleText(80000, 11),
       {0xd5, 0xc7, 0x4c, 0x10, 0x63, 0x01, 0x40, 0x07, 0x02, 0x0d, 0x5f, 0x17, 0x38,
        0x00, 0x00, 0x03, 0x00, 0x3f, 0xcd, 0x3c, 0x7f, 0x7d, 0xd5, 0x56, 0x5d}},
      {"sample_text_20000_1.igzip1.gz",
       test::SampleText(20000, 1),
       {0xd5, 0x10, 0xbc, 0x7d, 0x3e, 0x03, 0x40, 0x07, 0x02, 0x0d, 0x48}},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const std::vector<uint8_t> file = ReadFile(std::string(ZARNU_REFLATE_FIXTURES) + "/" + f.file);
    ASSERT_FALSE(file.empty());
    EXPECT_LE(RoundTrip(file, f.text), 32u);
    std::vector<uint8_t> back;
    ASSERT_EQ(Rebuild(f.text.data(), f.text.size(), f.golden.data(), f.golden.size(), back), Status::kOk);
    const size_t off = DeflateOffset(file);
    EXPECT_TRUE(back.size() <= file.size() - off && std::equal(back.begin(), back.end(), file.begin() + long(off)));
  }
}

// Chromium's zlib, as Node.js's zlib.gzipSync runs it (see
// fixtures/README.md): zlib's loops with a multiplicative hash of four
// bytes into at least 2^15 heads. Every token is predicted at a greedy and
// a lazy level, at a small memory level (its token limit with 2^15 heads),
// with Z_FILTERED, and in pieces ended by Node's flush() (a full flush:
// only the pieces' block ends are coded). (Without the model: 98-843
// bytes.) The information as first written (tag 0xD5, encoder byte 8)
// keeps rebuilding level 6's stream; the header names the hash with
// zlib's matcher only, and the cost-parse mode has no use for it.
TEST(Encoders, ChromiumZlibStreamsArePredicted) {
  const std::vector<uint8_t> text = test::SampleText(80000, 11), text60k = test::SampleText(60000, 13);
  const auto fixture = [](const std::string& name) {
    return ReadFile(std::string(ZARNU_REFLATE_FIXTURES) + "/" + name + ".gz");
  };
  const struct {
    const char* file;
    const std::vector<uint8_t>& text;
    size_t bound;
  } kFiles[] = {{"sample_text_80000_11.node1", text, 24},
                {"sample_text_80000_11.node6", text, 24},
                {"sample_text_80000_11.node9_mem4", text, 24},
                {"sample_text_80000_11.node6_filtered", text, 24},
                {"sample_text_60000_13.node1_flushed", text60k, 48}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const std::vector<uint8_t> file = fixture(f.file);
    ASSERT_FALSE(file.empty());
    EXPECT_LE(RoundTrip(file, f.text), f.bound);
  }
  const std::vector<uint8_t> golden = {0xd5, 0xa5, 0xd3, 0x6f, 0xdd, 0x06, 0x00, 0x08, 0x48};
  const std::vector<uint8_t> file = fixture("sample_text_80000_11.node6");
  std::vector<uint8_t> back;
  ASSERT_EQ(Rebuild(text.data(), text.size(), golden.data(), golden.size(), back), Status::kOk);
  const size_t off = DeflateOffset(file);
  EXPECT_TRUE(back.size() <= file.size() - off && std::equal(back.begin(), back.end(), file.begin() + long(off)));
  for (const auto& [at, value] : {std::pair{5, 0x16}, {5, 0x66}, {6, 0x08}}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> info = golden;
    info[size_t(at)] = uint8_t(value);  // the second family's matcher, the 4-byte one, cost-parse mode
    EXPECT_EQ(Rebuild(text.data(), text.size(), info.data(), info.size(), back), Status::kBadInfo);
  }
}

// A stream whose estimated model is a replay-only one and whose cost-parse
// description comes out smaller: Chromium's zlib at level 6 on 40000 bytes
// ended by a sync flush, then zopfli's parse of 60000 more (made once, see
// fixtures/README.md). The cost-parse description once kept the replay's
// matcher, which its header cannot carry: it failed the library's own
// rebuild check, and the stream was left compressed.
TEST(Encoders, CostParseAfterAReplayOnlyModel) {
  std::vector<uint8_t> text = test::SampleText(40000, 11);
  const std::vector<uint8_t> rest = test::SampleText(60000, 12);
  text.insert(text.end(), rest.begin(), rest.end());
  const std::vector<uint8_t> file = ReadFile(std::string(ZARNU_REFLATE_FIXTURES) + "/node6_then_zopfli.gz");
  ASSERT_FALSE(file.empty());
  EXPECT_LE(RoundTrip(file, text), 2000u);
}

// Rust's miniz_oxide through flate2's writer (its default backend) at its
// greedy, lazy and deepest levels, and at level 1, whose parser works in
// chunks of 4096 bytes (here several blocks, each too large for the
// writer's output buffer: the chunks start anew at each block end). Not a
// test tool either: fixture files. Without the model they need 75-7087
// bytes.
TEST(Encoders, MinizStreamsArePredicted) {
  const std::vector<uint8_t> text80k = test::SampleText(80000, 11), text200k = test::SampleText(200000, 12);
  const auto fixture = [](const std::string& name) {
    return ReadFile(std::string(ZARNU_REFLATE_FIXTURES) + "/" + name);
  };
  const struct {
    const char* file;
    const std::vector<uint8_t>& text;
  } kFiles[] = {{"sample_text_80000_11.flate2_2.gz", text80k},
                {"sample_text_80000_11.flate2_6.gz", text80k},
                {"sample_text_80000_11.flate2_10.gz", text80k},
                {"sample_text_200000_12.flate2_1.gz", text200k}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const std::vector<uint8_t> file = fixture(f.file);
    ASSERT_FALSE(file.empty());
    EXPECT_LE(RoundTrip(file, f.text), 32u);
  }
  // The information as first written (tag 0xD3, encoder byte 1) keeps
  // rebuilding the files.
  const struct {
    const char* file;
    const std::vector<uint8_t>& text;
    std::vector<uint8_t> info;
  } kGolden[] = {
      {"sample_text_80000_11.flate2_6.gz", text80k,
       {0xd3, 0xaa, 0xa8, 0x01, 0x80, 0xf1, 0x04, 0x88, 0x01, 0x85, 0xab, 0x06, 0x00, 0x01, 0x7f, 0xfc, 0xc3, 0x12}},
      {"sample_text_200000_12.flate2_1.gz", text200k,
       {0xd3, 0xd1, 0x97, 0x04, 0xc0, 0x9a, 0x0c, 0x6e, 0x07, 0xed, 0xaf, 0x01, 0x00, 0x01, 0x7f, 0xfe, 0x49, 0x78,
        0x47, 0x4c, 0x9f, 0xe8, 0x43, 0x80}},
  };
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.file);
    const std::vector<uint8_t> file = fixture(g.file);
    std::vector<uint8_t> back;
    ASSERT_EQ(Rebuild(g.text.data(), g.text.size(), g.info.data(), g.info.size(), back), Status::kOk);
    const size_t off = DeflateOffset(file);
    EXPECT_TRUE(back.size() <= file.size() - off && std::equal(back.begin(), back.end(), file.begin() + long(off)));
  }
  // The encoder byte names miniz's model alone, which has levels 1-10 and
  // nothing of zlib's fields; level 10 is miniz's only.
  const std::vector<uint8_t>& six = kGolden[0].info;
  std::vector<uint8_t> back;
  const auto refused = [&](std::vector<uint8_t> info) {
    return Rebuild(text80k.data(), text80k.size(), info.data(), info.size(), back) == Status::kBadInfo;
  };
  std::vector<uint8_t> info = six;
  info[13] = 5;  // an unknown encoder
  EXPECT_TRUE(refused(info));
  info = six;
  info[11] = 0;  // level 0
  EXPECT_TRUE(refused(info));
  info = six;
  info[12] = 0x02;  // GNU gzip's block ends
  EXPECT_TRUE(refused(info));
  info = six;
  info[11] = 0x16;  // with the second family's matcher
  EXPECT_TRUE(refused(info));
  info = six;
  info[0] = 0xd2;  // no encoder byte: zlib's model at level 10
  info.erase(info.begin() + 13);
  info[11] = 10;
  EXPECT_TRUE(refused(info));
}

// Small entries as in jar, zip and office files, from encoders the model
// replays, nearly replays or does not replay. When the estimator calls a
// result free of the level hint, every hint gives the same information,
// which rebuilds the stream; the 7-zip streams make that claim. When it
// says the stream was predicted without a miss, no hint gives information
// more than two bytes smaller; the zip streams make that claim.
TEST(Encoders, HintFreeResultsAreTheSameForEveryHint) {
  const struct {
    const char* tool;
    const char* command;
  } kTools[] = {{"zip", "zip -q -9 %o.zip data && mv %o.zip %o"},
                {"7zz", "7zz a -tzip %o.zip data && mv %o.zip %o"},
                {"7zz", "7zz a -tzip -mx9 %o.zip data && mv %o.zip %o"},
                {"libdeflate-gzip", "libdeflate-gzip -12 -c %s > %o"}};
  const std::vector<uint8_t> exe = ReadFile("/proc/self/exe");
  ASSERT_GT(exe.size(), 3 * size_t(40000));
  int claims = 0, seven_zip = 0, no_miss_claims = 0;
  for (const auto& t : kTools) {
    if (!HaveTool(t.tool)) continue;
    const bool is7z = std::string(t.tool) == "7zz";
    for (const size_t n : {size_t(3000), size_t(40000)}) {
      for (const bool binary : {false, true}) {
        SCOPED_TRACE(testing::Message() << t.command << ", " << n << (binary ? " binary" : " text") << " bytes");
        const std::vector<uint8_t> data =
            binary ? std::vector<uint8_t>(exe.begin() + long(exe.size() / 3), exe.begin() + long(exe.size() / 3 + n))
                   : test::SampleText(n, uint32_t(n));
        const std::vector<uint8_t> file = RunEncoder(t.command, data);
        ASSERT_FALSE(file.empty());
        RoundTrip(file, data);
        const size_t off = DeflateOffset(file);
        std::vector<uint8_t> infos[10];
        bool free_at[10], no_miss_at[10];
        for (int hint = 0; hint <= 9; ++hint) {
          ReconstructOptions o;
          o.level_hint = hint;
          ReconstructResult r;
          ASSERT_EQ(Reconstruct(file.data() + off, file.size() - off, o, r), Status::kOk);
          infos[hint] = r.info;
          free_at[hint] = r.hint_free;
          no_miss_at[hint] = r.no_miss;
        }
        for (int hint = 0; hint <= 9; ++hint) {
          if (no_miss_at[hint]) {
            ++no_miss_claims;
            for (int other = 0; other <= 9; ++other)
              EXPECT_LE(infos[hint].size(), infos[other].size() + 2) << hint << " vs " << other;
          }
          if (!free_at[hint]) continue;
          ++claims;
          seven_zip += is7z;
          for (int other = 0; other <= 9; ++other) EXPECT_EQ(infos[other], infos[hint]) << hint << " vs " << other;
        }
      }
    }
  }
  if (HaveTool("7zz")) {
    EXPECT_GT(seven_zip, 0);
  }
  if (HaveTool("zip")) {
    EXPECT_GT(no_miss_claims, 0);
  }
  RecordProperty("hint_free_claims", claims);
}

// Bounds include the fixed cost of a few dozen bytes on 300 KB.
const EncoderCase kCases[] = {
    {"gzip1", "gzip", "gzip -1 -c %s > %o", 0.05},
    {"gzip6", "gzip", "gzip -6 -c %s > %o", 0.05},
    {"gzip9", "gzip", "gzip -9 -c %s > %o", 0.05},
    // Content-defined block ends, each followed by an empty stored block:
    // predicted, they cost next to nothing (coded, over 0.06 % here).
    {"gzip1_rsyncable", "gzip", "gzip -1 --rsyncable -c %s > %o", 0.02},
    {"gzip6_rsyncable", "gzip", "gzip -6 --rsyncable -c %s > %o", 0.02},
    {"gzip9_rsyncable", "gzip", "gzip -9 --rsyncable -c %s > %o", 0.02},
    {"pigz1", "pigz", "pigz -1 -c %s > %o", 0.05},
    {"pigz6", "pigz", "pigz -6 -c %s > %o", 0.05},
    {"pigz9", "pigz", "pigz -9 -c %s > %o", 0.05},
    {"pigz6_independent", "pigz", "pigz -6 -i -c %s > %o", 0.05},
    // Pieces of 58315 bytes, each ended by a full flush.
    {"dictzip", "dictzip", "dictzip -k data && mv data.dz %o", 0.05},
    {"zip6", "zip", "zip -q -6 %o.zip data && mv %o.zip %o", 0.05},
    {"zip9", "zip", "zip -q -9 %o.zip data && mv %o.zip %o", 0.05},
    // Every token and header predicted, not every block end. (With zlib's
    // Huffman codes predicted instead: 0.028-0.038 % here.)
    {"libdeflate1", "libdeflate-gzip", "libdeflate-gzip -1 -c %s > %o", 0.025},
    {"libdeflate6", "libdeflate-gzip", "libdeflate-gzip -6 -c %s > %o", 0.025},
    // Near-optimal parsers: described against a minimum-cost parse.
    {"libdeflate12", "libdeflate-gzip", "libdeflate-gzip -12 -c %s > %o", 1.2},
    // Its Huffman codes predicted too (with zlib's instead: 1.15 % here).
    {"zopfli", "zopfli", "zopfli --i1 -c %s > %o", 0.9},
    // 7-Zip at the settings of its levels: every block and token planned
    // by its encoder's model, only the choices of its trial of halving
    // blocks coded (described against the general models instead: 0.4-1.1 %
    // of such data).
    {"7zip1", "7zz", "7zz a -tzip -mx1 %o.zip data && mv %o.zip %o", 0.01},
    {"7zip5", "7zz", "7zz a -tzip -mx5 %o.zip data && mv %o.zip %o", 0.01},
    {"7zip7", "7zz", "7zz a -tzip -mx7 %o.zip data && mv %o.zip %o", 0.01},
    {"7zip9", "7zz", "7zz a -tzip -mx9 %o.zip data && mv %o.zip %o", 0.01},
    // Settings of no level (matches of 40 taken at once): where the
    // levels' plans do not give the stream, described against a
    // minimum-cost parse with 7-Zip's Huffman codes.
    {"7zip9_fb40", "7zz", "7zz a -tzip -mx9 -mfb=40 %o.zip data && mv %o.zip %o", 0.6},
    // ISA-L's parser of levels 0-2 (two positions at a time over a table
    // of 16-bit positions): nearly every token predicted, its Huffman codes
    // and block ends coded (level 0's built-in header in every block is
    // predicted: 0.09 % here without). Without the model: about 5 %.
    // Level 3 parses otherwise (2.8 %) and is not bounded.
    {"igzip0", "igzip", "igzip -0 -c %s > %o", 0.03},
    {"igzip1", "igzip", "igzip -1 -c %s > %o", 0.03},
    {"igzip2", "igzip", "igzip -2 -c %s > %o", 0.03},
    {"igzip3", "igzip", "igzip -3 -c %s > %o", 0},
};

INSTANTIATE_TEST_SUITE_P(Tools, Encoders, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EncoderCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zarnu::reflate

namespace zarnu::reflate {
namespace {

// Counts the tokens and block ends of the stream in file that the model
// mispredicts.
size_t Mispredictions(const std::vector<uint8_t>& file, const ModelParams& model) {
  const size_t off = DeflateOffset(file);
  ParsedStream s;
  if (off >= file.size() || ParseDeflate(file.data() + off, file.size() - off, s, 1u << 26) != ParseResult::kOk)
    return SIZE_MAX;
  Predictor pred(s.plain.data(), s.plain.size(), model);
  size_t misses = 0;
  uint64_t pos = 0;
  for (const Block& b : s.blocks) {
    if (b.type == kStored) {
      pred.Advance(b.stored_len);
      pos += b.stored_len;
      continue;
    }
    pred.BlockStart();
    BlockEnder ender(model, s.plain.data(), s.plain.size());
    ender.Begin(pos);
    for (uint32_t k = b.token_begin; k < b.token_end; ++k) {
      misses += ender.End();  // an end predicted too early
      const Token a = s.tokens[k];
      misses += !(pred.Predict() == a);
      pred.Apply(a);
      ender.Add(a, pos, !pred.InLazyStep());
      pos += a.Length();
    }
    misses += pos < s.plain.size() && !ender.End();
  }
  return misses;
}

// The second family's parsers raise their shortest match when a block uses
// few distinct bytes: a numeric table (digits, sign, point, blanks) needs
// matches of 6 or more, then a text of a small alphabet, which the lazy
// parsers notice only when they revise the length inside the block. The
// exact replay of every level predicts each token and block end, from
// inputs of a few dozen bytes to several blocks, and costs next to nothing.
TEST(LibdeflateLevels, ReplayPredictsEveryTokenAndBlockEnd) {
  if (!HaveTool("libdeflate-gzip")) GTEST_SKIP() << "libdeflate-gzip not installed";
  std::mt19937 rng(5);
  std::vector<uint8_t> data;
  while (data.size() < 160000) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%6d %8.3f %8.3f %5u\n", int(rng() % 20000) - 10000,
                                double(rng() % 100000) / 1000.0 - 50.0, double(rng() % 3000) / 100.0,
                                unsigned(rng() % 4000));
    data.insert(data.end(), line, line + n);
  }
  const std::vector<uint8_t> text = test::SampleText(160000, 3);
  for (uint8_t c : text) data.push_back(uint8_t('a' + c % 40));
  const struct {
    int level;
    uint8_t family;
    uint16_t depth, nice;
  } kLevels[] = {{1, kLdFastest, 2, 32},   {2, kLdGreedy, 6, 10},   {3, kLdGreedy, 12, 14},
                 {4, kLdGreedy, 16, 30},   {5, kLdLazy, 16, 30},    {6, kLdLazy, 35, 65},
                 {7, kLdLazy, 100, 130},   {8, kLdLazy2, 300, 258}, {9, kLdLazy2, 600, 258}};
  for (const auto& l : kLevels) {
    ModelParams model;
    model.ld_family = l.family;
    model.ld_depth = l.depth;
    model.ld_nice = l.nice;
    for (const size_t n : {size_t(60), size_t(700), size_t(20000), data.size()}) {
      SCOPED_TRACE(testing::Message() << "level " << l.level << ", " << n << " bytes");
      const std::vector<uint8_t> part(data.begin(), data.begin() + long(n));
      const std::vector<uint8_t> file = RunEncoder("libdeflate-gzip -" + std::to_string(l.level) + " -c %s > %o", part);
      ASSERT_FALSE(file.empty());
      const size_t info = RoundTrip(file, part);
      EXPECT_EQ(Mispredictions(file, model), 0u);
      if (n == data.size()) {
        EXPECT_LE(info, n / 1000);
      }
    }
  }
}

}  // namespace
}  // namespace zarnu::reflate

namespace zarnu::reflate {
namespace {

// A block boundary of a stream where a piece can be cut off: the stream
// bytes and the plaintext bytes before it.
struct Cut {
  size_t in, out;
};

// The byte-aligned boundaries after non-final blocks, as zlib's inflater
// reports them, and the whole plaintext.
std::vector<Cut> AlignedCuts(const uint8_t* d, size_t n, std::vector<uint8_t>& plain) {
  std::vector<Cut> cuts;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return cuts;
  plain.assign(std::max<size_t>(n * 16, 1 << 20), 0);
  z.next_in = const_cast<Bytef*>(d);
  z.avail_in = uInt(n);
  z.next_out = plain.data();
  z.avail_out = uInt(plain.size());
  int r;
  while ((r = inflate(&z, Z_BLOCK)) == Z_OK) {
    // Bit 7: at a block boundary; bit 6: after the final block; bits 0-2:
    // bits left unused in the last input byte taken.
    if ((z.data_type & 128) && !(z.data_type & 64) && (z.data_type & 7) == 0 && z.total_out > 0)
      cuts.push_back({n - z.avail_in, size_t(z.total_out)});
  }
  plain.resize(z.total_out);
  inflateEnd(&z);
  if (r != Z_STREAM_END) cuts.clear();
  return cuts;
}

struct WindowCase {
  const char* name;
  const char* tool;     // null: zlib in this process
  const char* command;  // %s: input file, %o: output file
  // Bound of the piece's information against the same part of the whole
  // stream's (see below).
  double factor;
  // The model the whole stream and the part before the cut are described
  // with for that comparison.
  ReconstructOptions::Model whole_model = ReconstructOptions::Model::kAuto;
};

class PresetWindow : public testing::TestWithParam<WindowCase> {};

// Text-like data and pieces of a real executable in turns of 8-24 KiB
// (variant: which pieces), so that encoders end blocks often. The
// executable is the system's shell where it can be read, which unlike this
// test's own binary stays the same from build to build.
std::vector<uint8_t> MixedData(unsigned variant) {
  const std::vector<uint8_t> text = test::SampleText(400000, 31 + variant);
  std::vector<uint8_t> exe = ReadFile("/bin/bash");
  if (exe.size() < 200000) exe = ReadFile("/proc/self/exe");
  std::vector<uint8_t> data;
  for (size_t i = 0; data.size() < 400000; ++i) {
    const size_t k = 8192 + (i * 7919 + variant * 104729) % 16384;
    const std::vector<uint8_t>& from = i % 2 || exe.size() < 200000 ? text : exe;
    const size_t at = (i * 30011 + variant * 7777) % (from.size() - k);
    data.insert(data.end(), from.begin() + long(at), from.begin() + long(at + k));
  }
  data.resize(400000);
  return data;
}

// Restore information size of the first n bytes of a stream (a cut one).
size_t InfoOfPrefix(const uint8_t* d, size_t n, ReconstructOptions::Model model) {
  ReconstructOptions o;
  o.model = model;
  ReconstructResult r;
  EXPECT_EQ(Reconstruct(d, n, o, r), Status::kOk);
  return r.info.size();
}

// A piece cut from a stream at a byte-aligned block boundary, described
// with the true plaintext before it as its preset window: one with the
// whole 32 KiB and, where a boundary lies that early, one with the shorter
// window from the stream's start. The piece rebuilds bit for bit, and its
// information costs about what the same part of the whole stream costs
// (the whole stream's information less that of the part before the cut):
// the models start primed from the window, as the encoder was. Without the
// window the piece would not even parse.
TEST_P(PresetWindow, PieceAfterABlockBoundary) {
  const WindowCase& c = GetParam();
  if (c.tool && !HaveTool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
  // Byte-aligned boundaries come by chance (about one block end in
  // eight): a few inputs are tried until one has a boundary well inside.
  std::vector<uint8_t> data, file, plain;
  std::vector<Cut> cuts;
  size_t off = 0;
  const auto inside = [&](const Cut& x) { return x.out >= 80000 && x.out <= 320000; };
  for (unsigned variant = 0; variant < 8; ++variant) {
    data = MixedData(variant);
    // zlib at memLevel 5 (blocks of 2048 tokens), flushed early on so that
    // a piece starts within the first 32 KiB.
    file = c.tool ? RunEncoder(c.command, data) : test::ZlibDeflateFlushed(data, 6, {21000}, Z_SYNC_FLUSH, 5);
    ASSERT_FALSE(file.empty());
    off = c.tool ? DeflateOffset(file) : 0;
    ASSERT_LT(off, file.size());
    cuts = AlignedCuts(file.data() + off, file.size() - off, plain);
    ASSERT_EQ(plain, data);
    if (std::any_of(cuts.begin(), cuts.end(), inside)) break;
  }
  const uint8_t* d = file.data() + off;
  const size_t n = file.size() - off;
  std::vector<Cut> chosen;
  const auto early = std::find_if(cuts.begin(), cuts.end(), [](const Cut& x) { return x.out < 32768; });
  if (early != cuts.end()) chosen.push_back(*early);
  const auto full = std::find_if(cuts.begin(), cuts.end(), inside);
  ASSERT_NE(full, cuts.end()) << cuts.size() << " byte-aligned boundaries";
  chosen.push_back(*full);
  const size_t whole_info = InfoOfPrefix(d, n, c.whole_model);
  for (const Cut& cut : chosen) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut.in << " (plaintext " << cut.out << ")");
    const size_t w = std::min<size_t>(cut.out, 32768);
    ReconstructOptions o;
    o.window = data.data() + cut.out - w;
    o.window_size = w;
    ReconstructResult r;
    ASSERT_EQ(Reconstruct(d + cut.in, n - cut.in, o, r), Status::kOk);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.plain.size() == w + data.size() - cut.out &&
                std::equal(r.plain.begin(), r.plain.end(), data.begin() + long(cut.out - w)));
    std::vector<uint8_t> back;
    ASSERT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
    EXPECT_EQ(back.size(), r.consumed);
    EXPECT_TRUE(back.size() <= n - cut.in && std::equal(back.begin(), back.end(), d + cut.in));
    const size_t part = whole_info - std::min(whole_info, InfoOfPrefix(d, cut.in, c.whole_model));
    // The slack: a header and the first block's header again, and the few
    // misses where the encoder's state at the cut is not known (a minimum-
    // cost parser's first plan there is priced without its true seed).
    EXPECT_LE(double(r.info.size()), c.factor * double(part) + 64) << "whole stream: " << whole_info;
    ReconstructResult alone;
    const Status st = Reconstruct(d + cut.in, n - cut.in, {}, alone);
    EXPECT_TRUE(st != Status::kOk || alone.consumed < r.consumed);
    RecordProperty(std::string("piece_info_") + std::to_string(cut.out), int(r.info.size()));
    RecordProperty(std::string("part_info_") + std::to_string(cut.out), int(part));
  }
}

const WindowCase kWindowCases[] = {
    {"gzip6", "gzip", "gzip -6 -c %s > %o", 1.2},
    {"gzip9", "gzip", "gzip -9 -c %s > %o", 1.2},
    {"pigz6", "pigz", "pigz -6 -c %s > %o", 1.2},
    {"libdeflate6", "libdeflate-gzip", "libdeflate-gzip -6 -c %s > %o", 1.2},
    {"zlib6_mem5", nullptr, nullptr, 1.2},
    // Described against a minimum-cost parse, whose first plan after the
    // cut is priced without the code lengths of the block before.
    {"libdeflate12", "libdeflate-gzip", "libdeflate-gzip -12 -c %s > %o", 1.6},
    // A piece of a 7-Zip stream is not one the encoder's model plans (its
    // state at the cut is not known): it is compared with the whole
    // stream described against a minimum-cost parse as well.
    {"7zip9", "7zz", "7zz a -tzip -mx9 %o.zip data && mv %o.zip %o", 1.6, ReconstructOptions::Model::kCostParse},
};

INSTANTIATE_TEST_SUITE_P(Tools, PresetWindow, testing::ValuesIn(kWindowCases),
                         [](const testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zarnu::reflate
