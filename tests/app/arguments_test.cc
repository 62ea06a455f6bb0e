// The command line grammar: sizes, counts and the parameter items.
#include "app/arguments.h"

#include <gtest/gtest.h>

#include "support/errors.h"

namespace zarnu {
namespace {

// Units are powers of 1024, in either case and with or without the b: 1.5gb is 1.5 * 1073741824 =
// 1610612736. The two long fractions are 1.5 and 0.5 bytes, which round to 2 and 0.
TEST(ParseSize, UnitsRoundingAndPlainIntegers) {
  const std::pair<const char*, int64_t> cases[] = {
      {"4096", 4096},       {"-5", -5},          {"1kb", 1024},
      {"32mb", 33554432},   {"1.5gb", 1610612736}, {"2k", 2048},
      {"1.5m", 1572864},    {"1G", 1073741824},  {"0.5kb", 512},
      // 0.0009765625 KiB is exactly 1 byte; ties go to even.
      {"0.00146484375k", 2}, {"0.00048828125kb", 0}, {"+3", 3},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseSize(text), want) << text;
}

// A fraction is accepted only with a unit, so 1.5 fails although 1.5m above is valid; the last
// number exceeds 64 bits.
TEST(ParseSize, UnreadableNumbersRaiseConversionErrors) {
  for (const char* text : {"", "abc", "12x", "mb", "1.5", "1e3", "infkb", "1..5mb", "99999999999999999999"})
    EXPECT_THROW(ParseSize(text), EConvertError) << text;
}

// A percentage is taken of the processor count passed in and may exceed it: 200p of 16 gives 32.
// Results stay within 1 to 256, so 1p of 8, which is 0.08, gives 1.
TEST(ParseCount, PercentOfProcessorsAndClamping) {
  const std::tuple<const char*, uint32_t, uint32_t> cases[] = {
      {"4", 8, 4},   {"0", 8, 1},    {"-3", 8, 1},  {"999", 8, 256}, {"50p", 8, 4},
      {"50%", 8, 4}, {"25p", 6, 2},  {"75p", 2, 2}, {"1p", 8, 1},    {"200p", 16, 32},
  };  // 25% of 6 is 1.5 -> 2 (ties to even); 75% of 2 is 1.5 -> 2
  for (const auto& [text, cpus, want] : cases) EXPECT_EQ(ParseCount(text, cpus), want) << text;
  EXPECT_THROW(ParseCount("x", 8), EConvertError);
  EXPECT_THROW(ParseCount("p", 8), EConvertError);
}

TEST(EncodeArguments, DefaultsFollowTheProcessorCount) {
  const TEncodeCommand c = ParseEncodeArguments({"precomp:zlib", "in", "out"}, 8, "/opt/z/");
  EXPECT_EQ(c.Options.Method, "zlib");
  EXPECT_EQ(c.Options.ChunkSize, 16u << 20);
  EXPECT_EQ(c.Options.Threads, 4u);
  EXPECT_EQ(c.Options.HistorySize, 0u);
  EXPECT_EQ(c.Options.HistoryFile, "");
  EXPECT_FLOAT_EQ(c.Options.DiffTolerance, 0.3f);
  EXPECT_EQ(c.Input, "in");
  EXPECT_EQ(c.Output, "out");
  EXPECT_EQ(ParseEncodeArguments({"precomp", "a", "b"}, 1, "/").Options.Threads, 1u);
}

struct TItemCase {
  const char* field;
  uint32_t chunk;
  uint32_t threads;
  uint32_t history;
  const char* file;
  float tolerance;
};

// Out-of-range values are pulled to the nearest limit instead of being refused: c8mb gives 16 MiB,
// hs4gb gives 1 GiB and dt2 gives 1.0. A relative hf name is joined to the directory passed as the
// third argument, an absolute one is kept. Items are read from the field after the methods alone,
// so t2:t5 gives 2.
TEST(EncodeArguments, ParameterItems) {
  const TItemCase cases[] = {
      {"precomp:zlib:c8mb", 16u << 20, 4, 0, "", 0.3f},
      {"precomp:zlib:c32mb", 33554432, 4, 0, "", 0.3f},
      {"precomp:zlib:c1.5gb", 1610612736, 4, 0, "", 0.3f},
      {"precomp:zlib:c-5", 16u << 20, 4, 0, "", 0.3f},
      {"precomp:zlib:t0", 16u << 20, 1, 0, "", 0.3f},
      {"precomp:zlib:t999", 16u << 20, 256, 0, "", 0.3f},
      {"precomp:zlib:t50p", 16u << 20, 4, 0, "", 0.3f},
      {"precomp:zlib:dt2", 16u << 20, 4, 0, "", 1.0f},
      {"precomp:zlib:dt-1", 16u << 20, 4, 0, "", 0.0f},
      {"precomp:zlib:hs64k", 16u << 20, 4, 65536, "", 0.3f},
      {"precomp:zlib:hs4gb", 16u << 20, 4, 1u << 30, "", 0.3f},
      {"precomp:zlib:hs-1", 16u << 20, 4, 0, "", 0.3f},
      {"precomp:zlib:hfdb.bin", 16u << 20, 4, 0, "/opt/z/db.bin", 0.3f},
      {"precomp:zlib:hf/var/tmp/db.bin", 16u << 20, 4, 0, "/var/tmp/db.bin", 0.3f},
      // Later items override earlier ones; unknown and empty items are ignored.
      {"precomp:zlib:t2,,x9,t3,c20mb,C32MB", 33554432, 3, 0, "", 0.3f},
      {"precomp:zlib:t2:t5", 16u << 20, 2, 0, "", 0.3f},
  };
  for (const TItemCase& c : cases) {
    const TEncodeOptions o = ParseEncodeArguments({c.field, "i", "o"}, 8, "/opt/z/").Options;
    EXPECT_EQ(o.ChunkSize, c.chunk) << c.field;
    EXPECT_EQ(o.Threads, c.threads) << c.field;
    EXPECT_EQ(o.HistorySize, c.history) << c.field;
    EXPECT_EQ(o.HistoryFile, c.file) << c.field;
    EXPECT_FLOAT_EQ(o.DiffTolerance, c.tolerance) << c.field;
  }
}

// The blanks also split words and numbers, as in t 3, so they have to be gone before names are
// matched or numbers converted.
TEST(EncodeArguments, BlanksAnywhereInTheCommandFieldAreIgnored) {
  const TEncodeOptions a = ParseEncodeArguments({"precomp:zlib,lz4:t3,c32mb", "i", "o"}, 8, "/").Options;
  const TEncodeOptions b =
      ParseEncodeArguments({" pre comp : zlib , lz4 : t 3 , c32 mb ", "i", "o"}, 8, "/").Options;
  EXPECT_EQ(b.Method, "zlib,lz4");
  EXPECT_EQ(a.Method, b.Method);
  EXPECT_EQ(a.Threads, b.Threads);
  EXPECT_EQ(a.ChunkSize, b.ChunkSize);
}

// 2gb is 2^31, one more than the largest accepted chunk. 5gb cut to 32 bits would look like 1 GiB,
// so the limit has to be tested on the 64-bit value.
TEST(EncodeArguments, RejectsWhatCannotRun) {
  EXPECT_THROW(ParseEncodeArguments({"precomp:zlib:c2gb", "i", "o"}, 8, "/"), EArgumentError);
  EXPECT_THROW(ParseEncodeArguments({"precomp:zlib:c5gb", "i", "o"}, 8, "/"), EArgumentError);
  EXPECT_THROW(ParseEncodeArguments({"precomp:zlib:cbig", "i", "o"}, 8, "/"), EConvertError);
  EXPECT_THROW(ParseEncodeArguments({"precomp:zlib", "i"}, 8, "/"), EArgumentError);
  // The largest accepted chunk.
  EXPECT_EQ(ParseEncodeArguments({"precomp:zlib:c2147483647", "i", "o"}, 8, "/").Options.ChunkSize,
            2147483647u);
}

// The need is the chunk size times one more than the threads. In 32 bits the 257 GiB would shrink
// to 1 GiB and pass the 64 GiB limit; 3 threads need 4 GiB.
TEST(EncodeOptions, ChunkMemoryIsCheckedIn64Bits) {
  TEncodeOptions o;
  o.ChunkSize = 1u << 30;
  o.Threads = 256;  // 257 GiB: would wrap in 32 bits
  EXPECT_EQ(EncodeChunkMemory(o), int64_t{257} << 30);
  EXPECT_THROW(CheckEncodeOptions(o, int64_t{64} << 30), EArgumentError);
  o.Threads = 3;
  EXPECT_NO_THROW(CheckEncodeOptions(o, int64_t{64} << 30));
  // Four chunks of 2 GiB fit easily in the 1 TiB given here, so the refusal comes from the chunk
  // limit alone.
  o.ChunkSize = 0x80000000u;
  EXPECT_THROW(CheckEncodeOptions(o, int64_t{1} << 40), EArgumentError);
}

// The c item does not make decode fail, while a bad number in t still raises.
TEST(DecodeArguments, ThreadsOnly) {
  EXPECT_EQ(ParseDecodeArguments({"decode", "i", "o"}, 8).Options.Threads, 4u);
  EXPECT_EQ(ParseDecodeArguments({"decode:t1", "i", "o"}, 8).Options.Threads, 1u);
  EXPECT_EQ(ParseDecodeArguments({"DECODE : t 8 , c1gb", "i", "o"}, 8).Options.Threads, 8u);
  EXPECT_THROW(ParseDecodeArguments({"decode:t1", "i"}, 8), EArgumentError);
  EXPECT_THROW(ParseDecodeArguments({"decode:tx", "i", "o"}, 8), EConvertError);
}

}  // namespace
}  // namespace zarnu
