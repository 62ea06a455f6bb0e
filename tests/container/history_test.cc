// History database: file round trip, damaged files, bucket rules, and its
// use by the encoder.
#include "container/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "mark_precompressor.h"
#include "pipeline_util.h"
#include "support/checksum.h"

namespace zarnu::test {
namespace {

// Ties a scratch directory to the object's lifetime: the constructor creates it and the destructor
// deletes it with its contents. File() only joins a path and creates nothing.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarnu-history-XXXXXX";
    // mkdtemp fills in the X characters in place and returns a pointer to tmpl itself, so path_
    // must copy the text before the local array goes out of scope.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces existing content. The stream is closed on return, so a Load that follows sees the
// bytes.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// The original length selects the bucket; checksum and unpacked length together form the tag. ID
// and Codec are fixed at 1, which is why the round-trip test expects 1 in both of those bytes.
TEncodeSI Rec(uint32_t original, uint32_t checksum, uint32_t unpacked, uint8_t status, uint8_t option = 4) {
  TEncodeSI r{};
  r.OriginalSize = original;
  r.Checksum = checksum;
  r.UnpackedSize = unpacked;
  r.ID = 1;
  r.Codec = 1;
  r.Option = option;
  r.Status = status;
  return r;
}

size_t StoredCount(const std::string& container) {
  size_t n = 0;
  for (const TParsedBlock& b : ParseContainer(container)) n += b.payloads.size();
  return n;
}

// One 16-byte file entry: the tag, one byte each for ID (1), codec, option and status, then four
// zero bytes. Mind that the arguments come as status, option, codec, the reverse of the file
// order.
std::string Entry(int64_t tag, uint8_t status, uint8_t option, uint8_t codec = 0) {
  return LE64(static_cast<uint64_t>(tag)) + std::string{'\x01', static_cast<char>(codec), static_cast<char>(option),
                                                        static_cast<char>(status)} + LE32(0);
}

TEST(History, RemembersOnlyLengthsBelowTheBucketCount) {
  THistoryDatabase db;
  // 100 buckets cover lengths 0 to 99, so the record of length 100 is dropped and the one of
  // length 99 is kept.
  db.Resize(100);
  db.Record(Rec(100, 1, 500, 3));
  db.Record(Rec(99, 1, 500, 3));
  THistoryData h{};
  EXPECT_FALSE(db.Lookup(Rec(100, 1, 500, 0), h));
  ASSERT_TRUE(db.Lookup(Rec(99, 1, 500, 0), h));
  EXPECT_EQ(h.Status, 3);
  EXPECT_EQ(h.Option, 4);
  // Same length, other checksum or unpacked length: no match.
  EXPECT_FALSE(db.Lookup(Rec(99, 2, 500, 0), h));
  EXPECT_FALSE(db.Lookup(Rec(99, 1, 501, 0), h));
}

TEST(History, FirstEntryForATagWinsAndStatusIsAtLeastTwo) {
  THistoryDatabase db;
  db.Resize(10);
  // Status 0 comes back as 2. The second record has the same tag and is still appended, so the
  // bucket holds two entries while Lookup answers with the first one's option 1.
  db.Record(Rec(5, 7, 9, 0, 1));
  db.Record(Rec(5, 7, 9, 3, 2));
  THistoryData h{};
  ASSERT_TRUE(db.Lookup(Rec(5, 7, 9, 0), h));
  EXPECT_EQ(h.Status, 2);
  EXPECT_EQ(h.Option, 1);
  EXPECT_EQ(db.Bucket(5).size(), 2u);
}

TEST(History, SaveAndLoadRoundTrip) {
  TempDir dir;
  THistoryDatabase db;
  db.Resize(1000);
  db.Record(Rec(3, 11, 30, 3, 7));
  db.Record(Rec(3, 12, 31, 2));
  db.Record(Rec(999, 13, 32, 3, 9));
  db.Save(dir.File("h"));
  const std::string bytes = ReadAll(dir.File("h"));
  // The bucket count comes first, then index, entry count and entries for the buckets in use; the
  // empty ones between 3 and 999 are left out. A tag carries the unpacked length in its high 32
  // bits and the checksum in its low 32 bits.
  EXPECT_EQ(bytes, LE32(1000) + LE32(3) + LE32(2) + Entry(11 | int64_t{30} << 32, 3, 7, 1) +
                       Entry(12 | int64_t{31} << 32, 2, 4, 1) + LE32(999) + LE32(1) +
                       Entry(13 | int64_t{32} << 32, 3, 9, 1));
  THistoryDatabase loaded;
  loaded.Resize(10);  // a smaller count grows to the file's
  loaded.Load(dir.File("h"));
  EXPECT_EQ(loaded.Buckets(), 1000u);
  THistoryData h{};
  ASSERT_TRUE(loaded.Lookup(Rec(999, 13, 32, 0), h));
  EXPECT_EQ(h.Option, 9);
  ASSERT_EQ(loaded.Bucket(3).size(), 2u);
  EXPECT_EQ(loaded.Bucket(3)[1].Tag, 12 | int64_t{31} << 32);
}

struct TDamagedHistory {
  // Also becomes the gtest parameter name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: loads
};
void PrintTo(const TDamagedHistory& d, std::ostream* os) { *os << d.name; }

class DamagedHistory : public ::testing::TestWithParam<TDamagedHistory> {};

// The database starts with 4 buckets and one entry in bucket 1. After a failed Load both must
// still be there, so Load may not resize or fill the database before the whole file has been
// accepted.
TEST_P(DamagedHistory, IsRejectedWithoutChangingTheDatabase) {
  const TDamagedHistory& d = GetParam();
  TempDir dir;
  WriteAll(dir.File("h"), d.bytes);
  THistoryDatabase db;
  db.Resize(4);
  db.Record(Rec(1, 1, 1, 3));
  try {
    db.Load(dir.File("h"));
    EXPECT_EQ(d.error, nullptr) << d.name << " loaded";
  } catch (const Exception& e) {
    ASSERT_NE(d.error, nullptr) << d.name << ": " << e.Message();
    EXPECT_STREQ(e.ClassName(), d.error) << d.name;
    EXPECT_EQ(db.Buckets(), 4u);
    EXPECT_EQ(db.Bucket(1).size(), 1u);
  }
}

// A file may end inside a bucket index, but not inside the count, n or the entries. With count 8
// the valid indexes are 0 to 7, and n must be at least 1; 0xFFFFFFFB reads as -5. The huge n must
// end in a read error although no entry follows.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedHistory,
    ::testing::Values(
        TDamagedHistory{"cut_in_index_ends_the_file", LE32(8) + LE32(2) + LE32(1) + Entry(5, 3, 1) + "\x01\x00",
                        nullptr},
        TDamagedHistory{"cut_in_count", "\x08\x00", "EReadError"},
        TDamagedHistory{"cut_in_n", LE32(8) + LE32(2) + "\x01", "EReadError"},
        TDamagedHistory{"cut_in_entries", LE32(8) + LE32(2) + LE32(2) + Entry(5, 3, 1), "EReadError"},
        TDamagedHistory{"huge_n_without_entries", LE32(8) + LE32(2) + LE32(0x7FFFFFFF), "EReadError"},
        TDamagedHistory{"negative_count", LE32(0xFFFFFFFFu), "EHistoryError"},
        TDamagedHistory{"negative_index", LE32(8) + LE32(0xFFFFFFFFu) + LE32(1) + Entry(5, 3, 1), "EHistoryError"},
        TDamagedHistory{"index_at_count", LE32(8) + LE32(8) + LE32(1) + Entry(5, 3, 1), "EHistoryError"},
        TDamagedHistory{"zero_entries", LE32(8) + LE32(2) + LE32(0), "EHistoryError"},
        TDamagedHistory{"negative_entries", LE32(8) + LE32(2) + LE32(0xFFFFFFFBu), "EHistoryError"}),
    [](const auto& info) { return std::string(info.param.name); });

// The encoder with a history file.
class HistoryPipeline : public ::testing::Test {
 protected:
  // MarkControl() is shared by the whole process, so counters and switches are cleared on both
  // sides of a test.
  void SetUp() override { MarkControl().Reset(); }
  void TearDown() override { MarkControl().Reset(); }
  // Each call within a test names the same file, so a later run loads what an earlier one saved.
  // 1000 buckets leave room for streams of up to 999 bytes.
  TEncodeOptions Options(uint32_t threads) {
    TEncodeOptions o = SmallOptions(threads, 256);
    o.HistorySize = 1000;
    o.HistoryFile = dir_.File("hist");
    return o;
  }
  TempDir dir_;
};

TEST_F(HistoryPipeline, WithoutBucketsTheSavedFileIsAZeroCount) {
  TEncodeOptions o = SmallOptions(2, 256);
  o.HistoryFile = dir_.File("hist");
  const std::string input = "x" + Marker('4', Filler(30, 1));
  EXPECT_EQ(DecodeString(EncodeString(input, o), 2), input);
  EXPECT_EQ(ReadAll(dir_.File("hist")), LE32(0));
}

TEST_F(HistoryPipeline, SecondRunTakesEveryOutcomeFromTheFile) {
  const std::string input = "a" + Marker('6', Filler(30, 1)) + "b" + Marker('0', Filler(40, 2)) + "c" +
                            Marker('8', Filler(50, 3), true);
  for (uint32_t threads : {1u, 4u}) {
    std::remove(dir_.File("hist").c_str());
    MarkControl().Reset();
    // The file was removed above, so this run has no remembered outcomes and must try options from
    // the codec's list.
    const std::string first = EncodeString(input, Options(threads));
    // Copied now because the Reset below clears the counter.
    const int first_trials = MarkControl().trials;
    MarkControl().Reset();
    const std::string second = EncodeString(input, Options(threads));
    // Two remembered successes are proven again with their option alone;
    // the remembered failure is not tried at all.
    EXPECT_EQ(MarkControl().trials, 2);
    EXPECT_EQ(MarkControl().process_calls, 2);
    EXPECT_GT(first_trials, 2);
    EXPECT_EQ(first, second);
    EXPECT_EQ(DecodeString(second, threads), input);
  }
}

// With the file name cleared, the sharing can only come from the history kept in memory. Both
// copies fit in one 256-byte chunk, and the second costs a single trial with the remembered
// option.
TEST_F(HistoryPipeline, EqualStreamsInOneRunShareAnEntry) {
  const std::string m = Marker('2', Filler(30, 1));
  TEncodeOptions o = Options(1);
  o.HistoryFile.clear();
  const std::string once = "a" + m;
  EncodeString(once, o);
  const int one = MarkControl().trials;
  MarkControl().Reset();
  const std::string twice = "a" + m + "b" + m;
  // Decoding goes through Restore, which leaves the trial counter alone, so the count below is the
  // encoder's.
  EXPECT_EQ(DecodeString(EncodeString(twice, o), 1), twice);
  EXPECT_EQ(MarkControl().trials, one + 1);
}

TEST_F(HistoryPipeline, WrongRememberedOptionNeverStoresABadStream) {
  // A history entry that matches the stream's tag but names an option that
  // does not reproduce it (what a checksum collision would look like).
  const std::string payload = Filler(30, 1);
  const std::string m = Marker('5', payload);
  // The tag must equal the one the scanned record gets: the CRC covers header and payload, and 60
  // is twice the 30 payload bytes. The bucket is the full stream length, 9 + 30 = 39. Option 6
  // then rebuilds "<<S6:30>>" where the input has "<<S5:30>>", so the comparison fails and the
  // stream stays raw.
  const int64_t tag = CRC32(m.data(), m.size()) | int64_t{60} << 32;
  WriteAll(dir_.File("hist"), LE32(1000) + LE32(static_cast<uint32_t>(m.size())) + LE32(1) + Entry(tag, 3, 6));
  const std::string input = "z" + m + "z";
  const std::string c = EncodeString(input, Options(2));
  EXPECT_EQ(StoredCount(c), 0u);
  EXPECT_EQ(DecodeString(c, 2), input);
}

}  // namespace
}  // namespace zarnu::test
