// Byte layout of containers and the decoder's handling of damaged ones.
#include <gtest/gtest.h>

#include "container/container_format.h"
#include "mark_precompressor.h"
#include "pipeline_util.h"
#include "support/memory_stream.h"

namespace zarnu::test {
namespace {

// The top bit makes this count negative when read as a signed 32-bit number, which no real block
// can have.
const std::string kTerm = LE32(0x80000000u);

class ContainerLayout : public ::testing::Test {
 protected:
  // The mark precompressor's controls are shared by the whole test program, so settings left by an
  // earlier test must be cleared first.
  void SetUp() override { MarkControl().Reset(); }
  // Encodes, checks the exact bytes, and decodes them back at 1 and 4 threads.
  void Expect(const std::string& input, const TEncodeOptions& o, const std::string& blocks) {
    const std::string c = EncodeString(input, o);
    EXPECT_EQ(c, "ZRN0" + blocks + kTerm + TrailerFor(input));
    for (uint32_t t : {1u, 4u}) EXPECT_EQ(DecodeString(c, t), input) << "t" << t;
  }
};

TEST_F(ContainerLayout, EmptyInputIsMagicTerminatorAndTrailer) {
  // Empty input writes no block at all, even with four slots, whereas a short input with four
  // slots still writes one block per slot.
  Expect("", SmallOptions(1, 64), "");
  Expect("", SmallOptions(4, 64), "");
}

// A block with count 0 has no total and no entries: after the count come the tail's length, 5, and
// its bytes.
TEST_F(ContainerLayout, ChunkWithoutStreamsIsOneTailGap) { Expect("hello", SmallOptions(1, 64), LE32(0) + LE32(5) + "hello"); }

TEST_F(ContainerLayout, UnusedSlotsWriteEmptyBlocks) {
  const std::string empty = LE32(0) + LE32(0);
  Expect("hello", SmallOptions(4, 64), LE32(0) + LE32(5) + "hello" + empty + empty + empty);
}

TEST_F(ContainerLayout, StoredStreamEntryPayloadGapsAndTail) {
  const std::string payload = "0123456789abcdef";
  std::string unpacked;
  // The test precompressor unpacks each byte into itself and its complement, so 16 payload bytes
  // become 32 stored ones.
  for (char ch : payload) {
    unpacked.push_back(ch);
    unpacked.push_back(static_cast<char>(~ch));
  }
  const std::string input = "xy" + Marker('3', payload) + "zz";
  // In order: count 1, 64-bit total 32, one 8-byte entry (size 32, ID 1 with codec 0, option 3,
  // two zero bytes), the unpacked data, the 2-byte gap before the stream, and the 2-byte tail.
  Expect(input, SmallOptions(1, 64),
         LE32(1) + LE64(32) + LE32(32) + std::string("\x01\x03\x00\x00", 4) + unpacked + LE32(2) + "xy" +
             LE32(2) + "zz");
}

TEST_F(ContainerLayout, RestoreInformationIsPrefixedWithUnpackedSize) {
  const std::string input = Marker('7', "0123456789abcdefghij", true);
  const std::vector<TParsedBlock> blocks = ParseContainer(EncodeString(input, SmallOptions(1, 64)));
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].count, 1);
  EXPECT_EQ(blocks[0].nibbles[0], 0x11);  // ID 1, codec 1
  EXPECT_EQ(blocks[0].options[0], 7);
  // The payload is a 4-byte unpacked size, then 20 x 2 = 40 unpacked bytes, then the restore
  // information from offset 44. Its 9 characters bring the stored size to 53.
  const std::string& p = blocks[0].payloads[0];
  EXPECT_EQ(p.substr(0, 4), LE32(40));
  EXPECT_EQ(p.substr(44), "<<I7:20>>");
  EXPECT_EQ(blocks[0].payload_sizes[0], 40u + 9 + 4);
  EXPECT_EQ(DecodeString(EncodeString(input, SmallOptions(4, 64)), 4), input);
}

TEST_F(ContainerLayout, SlotWhoseRecordsAllFailWritesCountZeroAndZeroTotal) {
  const std::string input = "ab" + Marker('0', "0123456789abcdefghij") + "cd";
  // Here a zero total follows the zero count. The decoder still copes: the first 8 zero bytes read
  // as an empty block, and the last 4 as the count of a second block whose tail is the whole
  // input.
  Expect(input, SmallOptions(1, 64), LE32(0) + LE64(0) + LE32(static_cast<uint32_t>(input.size())) + input);
}

TEST(ContainerEntry, PacksIdAndCodecIntoNibbles) {
  TBlockHeader h;
  // The fields are size, ID, codec and option. The codec goes into the high nibble and the ID into
  // the low one, so ID 5 with codec 4 becomes 0x45; the total is 7 + 5 = 12.
  h.Add({7, 1, 1, 9});
  h.Add({5, 5, 4, 0});
  TMemoryStream out;
  h.WriteTo(out, true);
  const std::string b(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
  EXPECT_EQ(b, LE32(2) + LE64(12) + LE32(7) + std::string("\x11\x09\0\0", 4) + LE32(5) +
                   std::string("\x45\x00\0\0", 4));
}

TEST(ContainerEntry, RefusesEntriesBeyondFourGibTotal) {
  TBlockHeader h;
  // 0xFFFFFFF0 + 0x10 is exactly 2^32, which a 32-bit sum would wrap to 0. The refused entry must
  // leave the header as it was, so the count stays 1.
  EXPECT_TRUE(h.Add({0xFFFFFFF0u, 1, 0, 1}));
  EXPECT_FALSE(h.Add({0x10, 1, 0, 1}));
  EXPECT_EQ(h.Count(), 1);
}

// Decoding hand-made containers.
std::string Block1(uint32_t size, uint8_t nibble, uint8_t option, const std::string& payload) {
  // The total is taken from the payload while size is the caller's, so the two can be made to
  // disagree. The block stops after the payload; the caller adds the gap and the tail.
  return LE32(1) + LE64(payload.size()) + LE32(size) + std::string(1, static_cast<char>(nibble)) +
         std::string(1, static_cast<char>(option)) + std::string(2, '\0') + payload;
}

TEST(ContainerDecode, NegativeCountEndsLikeTheTerminatorAndLaterDataIsIgnored) {
  for (uint32_t t : {1u, 4u}) {
    // 0xFFFFFFFF is -1, so any negative count ends the blocks, not just the one the encoder
    // writes.
    EXPECT_EQ(DecodeString("ZRN0" + LE32(0) + LE32(3) + "abc" + LE32(0xFFFFFFFFu) + "junk", t), "abc");
    EXPECT_EQ(DecodeString("ZRN0" + LE32(0) + LE32(3) + "abc" + kTerm + "ZRNX0000", t), "abc");
  }
}

TEST(ContainerDecode, ContainerWithoutTrailerDecodes) {
  const std::string input = "12" + Marker('5', "0123456789abcdefghij") + "34";
  const std::string c = EncodeString(input, SmallOptions(1, 64));
  // The trailer is 20 bytes long; cutting it off leaves the terminator as the last thing in the
  // container.
  const std::string bare = c.substr(0, c.size() - 20);
  for (uint32_t t : {1u, 4u}) EXPECT_EQ(DecodeString(bare, t), input);
}

struct TDamage {
  const char* name;
  std::string body;  // after the magic
  const char* error;  // expected class
  bool in_worker = false;  // raised by a worker: EThreadException when threaded
};
void PrintTo(const TDamage& d, std::ostream* os) { *os << d.name; }

class DamagedContainer : public ::testing::TestWithParam<std::tuple<TDamage, uint32_t>> {};

TEST_P(DamagedContainer, IsRejectedWithItsError) {
  const auto& [d, threads] = GetParam();
  try {
    DecodeString("ZRN0" + d.body, threads);
    FAIL() << d.name << ": decoded";
  } catch (const Exception& e) {
    // With several threads a worker's error reaches the caller as EThreadException; with one
    // thread the original class comes through. Errors found while reading the container keep their
    // class in both cases.
    const char* expected = d.in_worker && threads > 1 ? "EThreadException" : d.error;
    EXPECT_STREQ(e.ClassName(), expected) << d.name << ": " << e.Message();
  }
}

// gtest calls this while registering the tests, before any fixture's SetUp has run.
std::vector<TDamage> Damages() {
  const std::string ok = "0123456789abcdef0123456789abcdef";
  // Completes a block from Block1: an empty gap before the stream, an empty tail, then the
  // terminator.
  const std::string tail = LE32(0) + LE32(0) + kTerm;
  const std::string good = "xy" + Marker('3', "0123456789abcdef") + "zz";
  // The magic is cut off below because the test puts it back in front of every body.
  std::string c = EncodeString(good, SmallOptions(1, 64)).substr(4);
  std::string wrong_byte = c;
  // Counting from the end: 20 bytes of trailer, 4 of terminator, then the final "z". The container
  // still parses, so only the integrity check can notice the change.
  wrong_byte[wrong_byte.size() - 20 - 4 - 1] ^= 1;  // last tail byte
  std::string wrong_length = c;
  // This is the byte at offset 4 of the 20-byte trailer, inside the recorded length.
  wrong_length[wrong_length.size() - 16] ^= 1;
  // Bodies that stop early are read to their end and give EReadError; fields that contradict each
  // other or name nothing known give EContainerError. In the nibble byte 0x07 has the unknown ID
  // 7, and 0x51 has the known ID 1 with the unknown codec 5.
  return {
      {"negative total", LE32(1) + LE64(static_cast<uint64_t>(-1)), "EContainerError"},
      {"total of 4 GiB", LE32(1) + LE64(uint64_t{1} << 32), "EContainerError"},
      {"sizes do not add up", LE32(1) + LE64(32) + LE32(31) + std::string("\x01\x03\0\0", 4) + ok + tail,
       "EContainerError"},
      {"unknown precompressor", Block1(32, 0x07, 3, ok) + tail, "EContainerError"},
      {"unknown codec", Block1(32, 0x51, 3, ok) + tail, "EContainerError"},
      {"precompressor without codecs", Block1(32, 0x00, 3, ok) + tail, "EContainerError"},
      {"count no input backs", LE32(0x7FFFFFFF) + LE64(0), "EReadError"},
      {"cut inside payloads", LE32(1) + LE64(32) + LE32(32) + std::string("\x01\x03\0\0", 4) + "0123",
       "EReadError"},
      {"cut inside a gap", LE32(0) + LE32(10) + "abc", "EReadError"},
      {"no terminator", LE32(0) + LE32(3) + "abc", "EReadError"},
      {"restored byte differs", wrong_byte, "EIntegrityError"},
      {"restored length differs", wrong_length, "EIntegrityError"},
      {"trailer cut short", c.substr(0, c.size() - 5), "EContainerError"},
      {"restore outgrows its payload", Block1(4, 0x01, 3, "abcd") + tail, "EContainerError", true},
  };
}

// Each damage runs once with one thread and once with four, because the threaded decoder must
// reject the same containers.
INSTANTIATE_TEST_SUITE_P(All, DamagedContainer,
                         ::testing::Combine(::testing::ValuesIn(Damages()), ::testing::Values(1u, 4u)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "negative total" at four threads becomes "negative_total_t4".
                           std::string n = std::get<0>(info.param).name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + "_t" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zarnu::test
