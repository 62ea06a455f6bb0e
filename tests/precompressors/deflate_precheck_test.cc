// The fast header check in front of Scan1's trial inflate must reject
// exactly the offsets whose first block header zlib's inflate rejects, so
// that Scan1 finds the same streams with and without it.
#include <gtest/gtest.h>

#include "codecs/codec_libraries.h"
#include "deflate_fixtures.h"

namespace zarnu::deflate_test {
namespace {

// Few distinct symbols: deflate then writes headers short enough that all
// code lengths, and so the complete codes, lie in the first 32 bytes.
Bytes SmallAlphabet(size_t size, uint32_t seed) {
  Bytes out = RandomData(size, seed);
  const uint8_t letters = static_cast<uint8_t>(2 + seed % 5);
  for (auto& b : out) b = static_cast<uint8_t>('a' + b % letters);
  return out;
}

// zlib-made deflate data of several kinds, and the same with bits flipped
// in the first 40 bytes of each stream, so that headers at every edge of
// validity (code counts, code-length codes, repeats, code completeness)
// occur in numbers.
Bytes HeaderRichData() {
  Bytes out;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    const Bytes plain = i % 3 == 0 ? RandomData(200 + i, i) : i % 3 == 1 ? TextData(300 + 7 * i, i)
                                                                        : SmallAlphabet(400 + i, i);
    Bytes s = Deflate(plain, 1 + i % 9, 1 + (i / 9) % 9);
    for (int f = 0; f < i % 4; ++f) {
      x = x * 1103515245u + 12345u;
      const size_t bit = (x >> 8) % (std::min<size_t>(s.size(), 40) * 8);
      s[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    out.insert(out.end(), s.begin(), s.end());
    // Short headers: many copies with one flipped bit among the code lengths.
    for (int f = 0; i % 3 == 2 && f < 24; ++f) {
      Bytes m = s;
      x = x * 1103515245u + 12345u;
      const size_t bit = 17 + (x >> 8) % (std::min<size_t>(m.size(), 32) * 8 - 17);
      m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      out.insert(out.end(), m.begin(), m.end());
    }
  }
  return out;
}

struct TCount {
  size_t tried = 0, accepted = 0;
};

// For every offset the plain rule tries, zlib inflates the bytes from there
// to the end up to the end of the first block's header (Z_TREES): the
// pre-check over the same bytes passes exactly when zlib gets through that
// header or runs out of bytes inside it. Returns how many zlib got through.
TCount CheckEveryOffset(const Bytes& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  uint8_t out[1];
  TCount n;
  for (size_t p = 0; p + 32 <= data.size(); ++p) {
    if ((data[p] & 6) != 4) continue;
    ++n.tried;
    const bool plausible = DynamicBlockHeaderPlausible(data.data() + p, data.size() - p);
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(data.data() + p);
    z.avail_in = static_cast<uInt>(data.size() - p);
    z.next_out = out;
    z.avail_out = sizeof(out);
    const bool through = inflate(&z, Z_TREES) != Z_DATA_ERROR;
    n.accepted += through;
    EXPECT_EQ(plausible, through) << "offset " << p << ": " << (z.msg ? z.msg : "");
  }
  inflateEnd(&z);
  return n;
}

class PrecheckEnvironment : public testing::Environment {
 public:
  void SetUp() override { LoadCodecLibraries(); }
  void TearDown() override { ReleaseCodecLibraries(); }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PrecheckEnvironment);

TEST(DeflatePrecheck, RejectsExactlyTheHeadersZlibRejects) {
  const TCount random = CheckEveryOffset(RandomData(1 << 20, 99));
  const TCount real = CheckEveryOffset(HeaderRichData());
  // The real data must exercise the accepting side many times, and both
  // must reject most offsets.
  EXPECT_GT(real.accepted, 200u);
  EXPECT_LT(random.accepted * 100, random.tried);
  RecordProperty("random_accepted", static_cast<int>(random.accepted));
}

// Hand-made single dynamic blocks of 'a' x 250 and an end code, whose
// distance code is the part under test: zlib accepts a lone code of length
// one and no codes at all, but no over-subscribed code.
class TBitWriter {
 public:
  void Put(uint32_t value, int bits) {  // extra bits and header fields
    for (int i = 0; i < bits; ++i) Bit((value >> i) & 1);
  }
  void Code(uint32_t code, int bits) {  // Huffman codes, first bit first
    for (int i = bits - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  Bytes Take() { return out_; }

 private:
  void Bit(uint32_t b) {
    if (n_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<uint8_t>(b << (n_ % 8));
    ++n_;
  }
  Bytes out_;
  size_t n_ = 0;
};

Bytes HandMadeBlock(const std::vector<int>& dist_lengths) {
  TBitWriter w;
  w.Put(1, 1);  // final
  w.Put(2, 2);  // dynamic
  w.Put(0, 5);  // 257 literal/length codes
  w.Put(static_cast<uint32_t>(dist_lengths.size() - 1), 5);
  w.Put(14, 4);  // 18 code-length code lengths
  // Code-length code: 18 -> "0", 0 -> "10", 1 -> "11".
  for (int i = 0; i < 18; ++i) w.Put(i == 2 ? 1 : i == 3 || i == 17 ? 2 : 0, 3);
  w.Code(0, 1), w.Put(97 - 11, 7);   // 97 zeros
  w.Code(3, 2);                      // 'a': length 1
  w.Code(0, 1), w.Put(138 - 11, 7);  // 158 zeros
  w.Code(0, 1), w.Put(20 - 11, 7);
  w.Code(3, 2);  // end code: length 1
  for (int len : dist_lengths) w.Code(len == 1 ? 3 : 2, 2);
  for (int i = 0; i < 250; ++i) w.Code(0, 1);  // 'a'
  w.Code(1, 1);                                // end of block
  return w.Take();
}

TEST(DeflatePrecheck, LoneAndMissingDistanceCodes) {
  TZlibPrecompressor pre("zlib");
  TMemoryStream temp;
  for (const auto& [lengths, valid] : std::vector<std::pair<std::vector<int>, bool>>{
           {{1}, true}, {{0}, true}, {{1, 0}, true}, {{0, 0, 0, 0}, true}, {{1, 1, 1}, false}, {{1, 1}, true}}) {
    Bytes block = HandMadeBlock(lengths);
    ASSERT_GE(block.size(), 32u);
    EXPECT_EQ(pre.TrialInflate(block.data(), temp), valid) << lengths.size();
    EXPECT_EQ(DynamicBlockHeaderPlausible(block.data(), block.size()), valid) << lengths.size();
    if (valid) {
      EXPECT_EQ(Inflate(block.data(), block.size()), Bytes(250, 'a'));
    }
  }
}

TEST(DeflatePrecheck, Scan1FindsTheSameStreamsWithAndWithoutIt) {
  TTempDir dir;
  WriteFile(dir / "in.txt", TextData(100000, 5));
  ASSERT_TRUE(RunShell("cd " + dir.Path() + " && gzip -6 -c in.txt > a.gz && zip -q b.zip in.txt a.gz"));
  Bytes data = Concat({RandomData(200000, 1), HeaderRichData(), ReadFile(dir / "a.gz"), ReadFile(dir / "b.zip"),
                       RandomData(100000, 2)});
  std::vector<std::vector<TEncodeSI>> found;
  for (const bool precheck : {true, false}) {
    THarness h("zlib");
    h.pre.SetHeaderPrecheck(precheck);
    found.push_back(h.Scan(data));
  }
  ASSERT_EQ(found[0].size(), found[1].size());
  EXPECT_GT(found[0].size(), 50u);
  for (size_t i = 0; i < found[0].size(); ++i)
    EXPECT_EQ(std::memcmp(&found[0][i], &found[1][i], sizeof(TEncodeSI)), 0) << "record " << i;
}

}  // namespace
}  // namespace zarnu::deflate_test
