#include "reflate/reflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "reflate/deflate_format.h"
#include "test_streams.h"

namespace zarnu::reflate {
namespace {

// Reconstructs, checks the plaintext against zlib's, rebuilds and compares
// the bytes; returns the restore-information size.
size_t RoundTrip(const std::vector<uint8_t>& d, int hint = 0, bool trailing = false,
                 ReconstructOptions::Model model = ReconstructOptions::Model::kAuto) {
  ReconstructOptions o;
  o.level_hint = hint;
  o.include_trailing = trailing;
  o.model = model;
  ReconstructResult r;
  EXPECT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kOk);
  std::vector<uint8_t> back;
  EXPECT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
  EXPECT_EQ(back.size(), r.consumed);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), d.begin()));
  return r.info.size();
}

struct ZlibCase {
  int level, mem, wbits, strategy;
};

TEST(Reflate, ZlibSettingsRoundTripAndStaySmall) {
  const std::vector<uint8_t> text = test::SampleText(150000, 7);
  const ZlibCase cases[] = {{1, 8, 15, 0}, {2, 8, 15, 0}, {3, 8, 15, 0}, {4, 8, 15, 0}, {5, 8, 15, 0},
                            {6, 8, 15, 0}, {7, 8, 15, 0}, {8, 8, 15, 0}, {9, 8, 15, 0}, {6, 1, 15, 0},
                            {9, 9, 15, 0}, {6, 8, 10, 0}, {1, 4, 12, 0}, {6, 8, 15, Z_FILTERED},
                            {4, 8, 15, Z_FILTERED}, {9, 9, 12, Z_FILTERED}, {6, 8, 15, Z_HUFFMAN_ONLY},
                            {6, 8, 15, Z_RLE},      {6, 8, 15, Z_FIXED},      {0, 8, 15, 0}};
  for (const ZlibCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " mem " << c.mem << " wbits " << c.wbits
                                    << " strategy " << c.strategy);
    const std::vector<uint8_t> d = test::ZlibDeflate(text, c.level, c.mem, c.wbits, c.strategy);
    const size_t info = RoundTrip(d);
    // Every setting of the matcher, and the run-length strategy, is
    // modelled exactly: the information is the header and a few bytes of
    // coded runs; with zlib's default window and memory level (no model
    // fields), the header's seven bytes and a byte or two of code (the
    // run-length strategy: its encoder byte, and ten blocks' ends where
    // the matcher's streams of this text have two or three).
    if (c.level >= 1 && (c.strategy == 0 || c.strategy == Z_FILTERED || c.strategy == Z_RLE)) {
      const size_t bound = c.mem != 8 || c.wbits != 15 ? 28 : c.strategy == Z_RLE ? 16 : 12;
      EXPECT_LT(info, bound) << "deflate " << d.size();
    }
  }
}

// Pieces compressed each without the bytes before them (as pigz -i does)
// are predicted as such: the information stays at the header's size.
TEST(Reflate, IndependentPiecesArePredicted) {
  const std::vector<uint8_t> text = test::SampleText(400000, 8);
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    EXPECT_LT(RoundTrip(test::ZlibIndependentPieces(text, level, 128 * 1024)), 64u);
  }
}

// zlib flushed every so many bytes (dictionary and random-access writers
// do): the pieces are predicted, primed with what came before after a sync
// flush and afresh after a full flush. The block end at each flush point
// is still coded. (Without the model a full flush costs 40-150 bytes per
// piece here, every match into an earlier piece being a miss.)
TEST(Reflate, StreamsFlushedAtAFixedIntervalArePredicted) {
  const std::vector<uint8_t> text = test::SampleText(300000, 6);
  std::vector<size_t> cuts;
  for (size_t at = 5000; at < text.size(); at += 5000) cuts.push_back(at);
  const struct {
    int flush, level;
    size_t bytes_per_cut;
  } kCases[] = {{Z_SYNC_FLUSH, 6, 2}, {Z_SYNC_FLUSH, 9, 2}, {Z_FULL_FLUSH, 1, 3}, {Z_FULL_FLUSH, 6, 4},
                {Z_FULL_FLUSH, 9, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "flush " << c.flush << ", level " << c.level);
    EXPECT_LT(RoundTrip(test::ZlibDeflateFlushed(text, c.level, cuts, c.flush)), 32 + c.bytes_per_cut * cuts.size());
  }
}

TEST(Reflate, CraftedStreamsRoundTrip) {
  for (const test::Crafted& c : test::CraftedStreams()) {
    if (!c.valid) continue;
    SCOPED_TRACE(c.name);
    RoundTrip(c.bytes);
  }
}

TEST(Reflate, FlushesCutsAndTrailingBytes) {
  const std::vector<uint8_t> text = test::SampleText(80000, 3);
  for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
    SCOPED_TRACE(flush);
    const std::vector<uint8_t> d = test::ZlibDeflateFlushed(text, 6, {1, 1000, 1001, 40000, 65536}, flush);
    RoundTrip(d);
    // Cut in the middle: only whole blocks are kept.
    std::vector<uint8_t> cut(d.begin(), d.begin() + long(d.size() / 2));
    ReconstructResult r;
    ASSERT_EQ(Reconstruct(cut.data(), cut.size(), {}, r), Status::kOk);
    EXPECT_FALSE(r.complete);
    std::vector<uint8_t> back;
    ASSERT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), cut.begin()));
  }
  std::vector<uint8_t> d = test::ZlibDeflate(text, 9);
  d.insert(d.end(), {1, 2, 3, 4, 5});
  RoundTrip(d, 0, true);
}

TEST(Reflate, RandomDataAndSettings) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 24; ++i) {
    const size_t n = rng() % 70000;
    std::vector<uint8_t> data = test::SampleText(n, rng());
    if (i % 3 == 0)
      for (auto& b : data) b = uint8_t(rng() % (1 + i));
    const int level = int(rng() % 10), mem = 1 + int(rng() % 9), wbits = 9 + int(rng() % 7);
    const int strategy = int(rng() % 5);
    SCOPED_TRACE(testing::Message() << "n " << n << " level " << level << " mem " << mem << " wbits " << wbits
                                    << " strategy " << strategy);
    RoundTrip(test::ZlibDeflate(data, level, mem, wbits, strategy));
  }
}

// The cost-parse description must represent any stream, not only those
// of the encoders it is meant for: stored, fixed and empty blocks, long
// 258 codes, flushes, cut streams, tiny windows.
TEST(Reflate, CostParseModeRoundTripsAnyStream) {
  const auto cost = ReconstructOptions::Model::kCostParse;
  for (const test::Crafted& c : test::CraftedStreams()) {
    if (!c.valid) continue;
    SCOPED_TRACE(c.name);
    RoundTrip(c.bytes, 0, false, cost);
  }
  const std::vector<uint8_t> text = test::SampleText(90000, 4);
  std::vector<uint8_t> zeros(70000, 0);
  for (size_t i = 0; i < zeros.size(); i += 997) zeros[i] = uint8_t(i);
  for (const ZlibCase& c : {ZlibCase{1, 8, 15, 0}, ZlibCase{9, 8, 15, 0}, ZlibCase{6, 1, 9, 0},
                            ZlibCase{6, 8, 15, Z_FIXED}, ZlibCase{6, 8, 15, Z_RLE}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " mem " << c.mem << " wbits " << c.wbits);
    RoundTrip(test::ZlibDeflate(text, c.level, c.mem, c.wbits, c.strategy), 0, false, cost);
    RoundTrip(test::ZlibDeflate(zeros, c.level, c.mem, c.wbits, c.strategy), 0, false, cost);
  }
  RoundTrip(test::ZlibDeflateFlushed(text, 6, {1, 1000, 40000, 65536}, Z_SYNC_FLUSH), 0, false, cost);
  RoundTrip(test::ZlibDeflate(text, 0), 0, false, cost);
  std::vector<uint8_t> d = test::ZlibDeflate(text, 9);
  d.insert(d.end(), {1, 2, 3});
  RoundTrip(d, 0, true, cost);
}

TEST(Reflate, RefusesWhatIsNotDeflate) {
  ReconstructResult r;
  const std::vector<uint8_t> junk = {0x07, 0xFF, 0xFF};
  EXPECT_EQ(Reconstruct(junk.data(), junk.size(), {}, r), Status::kNotDeflate);
  EXPECT_EQ(Reconstruct(nullptr, 0, {}, r), Status::kNotDeflate);
}

// A stream of 7zz a -tzip -mx9 (made once) on SampleText(20000, 9), as its
// encoder's model plans it (encoder byte 6 of tag 0xD5, level 9): one
// coded byte, the choice at the top of its trial of halving the block.
const std::vector<uint8_t> kSevenZipPlanned = {0xd5, 0x16, 0xcf, 0x55, 0xd2, 0x09, 0x00, 0x06, 0x80};

// Damaged restore information or data is reported, never rebuilt into
// other bytes.
TEST(Reflate, DamagedInfoOrDataIsAnError) {
  struct Case {
    size_t size;
    ReconstructOptions::Model model;
  };
  // Every bit of each description is flipped: the cost-parse one, whose
  // corrections are many, on less data.
  for (const Case c :
       {Case{20000, ReconstructOptions::Model::kReplay}, Case{4000, ReconstructOptions::Model::kCostParse}}) {
    SCOPED_TRACE(int(c.model));
    const std::vector<uint8_t> text = test::SampleText(c.size, 9);
    const std::vector<uint8_t> d = test::ZlibDeflate(text, 5);
    ReconstructOptions o;
    o.model = c.model;
    ReconstructResult r;
    ASSERT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kOk);
    std::vector<uint8_t> back;
    for (size_t i = 0; i < r.info.size() * 8; ++i) {
      std::vector<uint8_t> bad = r.info;
      bad[i / 8] ^= uint8_t(1u << (i % 8));
      const Status s = Rebuild(r.plain.data(), r.plain.size(), bad.data(), bad.size(), back);
      if (s == Status::kOk) {
        EXPECT_EQ(back, d);
      } else {
        EXPECT_TRUE(back.empty());
      }
    }
    for (size_t cut = 0; cut < r.info.size(); ++cut) {
      const Status s = Rebuild(r.plain.data(), r.plain.size(), r.info.data(), cut, back);
      if (s == Status::kOk) {
        EXPECT_EQ(back, d);
      }
    }
    std::vector<uint8_t> plain = r.plain;
    plain[100] ^= 1;
    EXPECT_NE(Rebuild(plain.data(), plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
    EXPECT_NE(Rebuild(plain.data(), plain.size() - 1, r.info.data(), r.info.size(), back), Status::kOk);
  }
  // The description by 7-Zip's encoder model: a flipped bit names another
  // level (of which some plan this stream alike), another choice or
  // another CRC, or lies past what the choices read.
  const std::vector<uint8_t> text = test::SampleText(20000, 9);
  std::vector<uint8_t> stream, back;
  ASSERT_EQ(Rebuild(text.data(), text.size(), kSevenZipPlanned.data(), kSevenZipPlanned.size(), stream),
            Status::kOk);
  for (size_t i = 0; i < kSevenZipPlanned.size() * 8; ++i) {
    std::vector<uint8_t> bad = kSevenZipPlanned;
    bad[i / 8] ^= uint8_t(1u << (i % 8));
    const Status s = Rebuild(text.data(), text.size(), bad.data(), bad.size(), back);
    if (s == Status::kOk) {
      EXPECT_EQ(back, stream) << "bit " << i;
    } else {
      EXPECT_TRUE(back.empty());
    }
  }
  for (size_t cut = 0; cut < kSevenZipPlanned.size(); ++cut) {
    if (Rebuild(text.data(), text.size(), kSevenZipPlanned.data(), cut, back) == Status::kOk) {
      EXPECT_EQ(back, stream) << "cut at " << cut;
    }
  }
  std::vector<uint8_t> plain = text;
  plain[100] ^= 1;
  EXPECT_NE(Rebuild(plain.data(), plain.size(), kSevenZipPlanned.data(), kSevenZipPlanned.size(), back), Status::kOk);
}

// zlib's raw deflate after a preset dictionary (as each piece of a
// piecewise encoder starts), described with the dictionary as the window:
// the plaintext comes back after the window, the stream bit for bit, and
// the models, primed from the window as the encoder was, predict it as
// well as a stream of their own. Without the window it does not parse.
std::vector<uint8_t> WithDictionary(const std::vector<uint8_t>& dict, const std::vector<uint8_t>& in, int level,
                                    int mem) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dict.empty()) {
    EXPECT_EQ(deflateSetDictionary(&z, dict.data(), uInt(dict.size())), Z_OK);
  }
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Reflate, PresetWindowOfAZlibDictionary) {
  const std::vector<uint8_t> text = test::SampleText(150000, 14);
  const struct {
    int level, mem;
    size_t window;
    ReconstructOptions::Model model;
  } kCases[] = {{1, 8, 32768, ReconstructOptions::Model::kAuto},  {3, 8, 32768, ReconstructOptions::Model::kAuto},
                {6, 8, 32768, ReconstructOptions::Model::kAuto},  {9, 8, 32768, ReconstructOptions::Model::kAuto},
                {6, 5, 32768, ReconstructOptions::Model::kAuto},  {6, 8, 5000, ReconstructOptions::Model::kAuto},
                {9, 8, 1, ReconstructOptions::Model::kAuto},      {9, 8, 32768, ReconstructOptions::Model::kCostParse}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " mem " << c.mem << " window " << c.window << " model "
                                    << int(c.model));
    const size_t at = 40000;
    const std::vector<uint8_t> window(text.begin() + long(at - c.window), text.begin() + long(at));
    const std::vector<uint8_t> rest(text.begin() + long(at), text.end());
    const std::vector<uint8_t> d = WithDictionary(window, rest, c.level, c.mem);
    ReconstructOptions o;
    o.model = c.model;
    o.window = window.data();
    o.window_size = window.size();
    ReconstructResult r;
    ASSERT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kOk);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.consumed, d.size());
    EXPECT_TRUE(r.plain.size() == window.size() + rest.size() &&
                std::equal(window.begin(), window.end(), r.plain.begin()) &&
                std::equal(rest.begin(), rest.end(), r.plain.begin() + long(window.size())));
    std::vector<uint8_t> back;
    ASSERT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
    EXPECT_EQ(back, d);
    // The plaintext without its window is refused with the information
    // (which does not record the plaintext's length: the walk or the
    // CRC-32 fails).
    EXPECT_NE(Rebuild(rest.data(), rest.size(), r.info.data(), r.info.size(), back), Status::kOk);
    EXPECT_TRUE(back.empty());
    if (c.model == ReconstructOptions::Model::kAuto) {
      // As small as the same encoder's stream of the plaintext alone.
      ReconstructResult alone;
      const std::vector<uint8_t> own = WithDictionary({}, rest, c.level, c.mem);
      ASSERT_EQ(Reconstruct(own.data(), own.size(), {}, alone), Status::kOk);
      EXPECT_LE(r.info.size(), alone.info.size() + 8);
      if (c.window > 1000) {
        ReconstructResult none;
        const Status st = Reconstruct(d.data(), d.size(), {}, none);
        EXPECT_TRUE(st != Status::kOk || none.consumed < d.size());
      }
    }
  }
  // A window the stream never reaches into is fine as well.
  const std::vector<uint8_t> rest(text.begin(), text.begin() + 30000);
  const std::vector<uint8_t> d = test::ZlibDeflate(rest, 6);
  const std::vector<uint8_t> window = test::SampleText(2000, 99);
  ReconstructOptions o;
  o.window = window.data();
  o.window_size = window.size();
  ReconstructResult r;
  ASSERT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kOk);
  std::vector<uint8_t> back;
  ASSERT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), r.info.size(), back), Status::kOk);
  EXPECT_EQ(back, d);
}

// Offset of the window length in restore information (the header's last
// field; see the layout in reflate.cc) and the flags byte before it.
size_t WindowFieldAt(const std::vector<uint8_t>& info, uint8_t& flags) {
  size_t p = 1;
  const auto varint = [&] {
    while (info.at(p++) & 0x80) {
    }
  };
  p += 4 + 1;  // CRC-32; level and second family
  flags = info.at(p++);
  if (flags & 64) {
    // Model fields that differ from their defaults: bytes, except the
    // block token limit, length-3 distance, depth and nice (varints).
    const uint8_t mask = info.at(p++);
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (!(mask & (1u << bit))) continue;
      if (bit == 2 || bit >= 5) varint();
      else ++p;
    }
  }
  if (flags & 8) {
    varint();
    varint();
    p += 1;
  }
  return p;
}

std::vector<uint8_t> Varint(uint64_t v) {
  std::vector<uint8_t> o;
  for (; v >= 0x80; v >>= 7) o.push_back(uint8_t(v | 0x80));
  o.push_back(uint8_t(v));
  return o;
}

// The window length is flag bit 4 and a varint after the other fields,
// absent without a window; a length of 0, beyond 32768 or beyond the
// plaintext is damaged information. A window beyond 32768 bytes is refused.
TEST(Reflate, PresetWindowFieldAndItsLimits) {
  const std::vector<uint8_t> text = test::SampleText(45000, 15);
  const size_t w = 1000;
  const std::vector<uint8_t> window(text.begin(), text.begin() + long(w));
  const std::vector<uint8_t> rest(text.begin() + long(w), text.end());
  const std::vector<uint8_t> d = WithDictionary(window, rest, 6, 8);
  for (const auto model : {ReconstructOptions::Model::kReplay, ReconstructOptions::Model::kCostParse}) {
    SCOPED_TRACE(int(model));
    ReconstructOptions o;
    o.model = model;
    o.window = window.data();
    o.window_size = w;
    ReconstructResult r;
    ASSERT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kOk);
    uint8_t flags = 0;
    const size_t at = WindowFieldAt(r.info, flags);
    EXPECT_TRUE(flags & 16);
    const std::vector<uint8_t> field = Varint(w);
    ASSERT_TRUE(std::equal(field.begin(), field.end(), r.info.begin() + long(at)));
    // The lengths are the caller's to keep.
    uint64_t deflate_size = 0, plain_size = 0;
    EXPECT_FALSE(InfoSizes(r.info.data(), r.info.size(), deflate_size, plain_size));
    for (const uint64_t bad : {uint64_t(0), uint64_t(32769), uint64_t(text.size() + 1), uint64_t(1) << 40}) {
      SCOPED_TRACE(bad);
      std::vector<uint8_t> info(r.info.begin(), r.info.begin() + long(at));
      const std::vector<uint8_t> v = Varint(bad);
      info.insert(info.end(), v.begin(), v.end());
      info.insert(info.end(), r.info.begin() + long(at + field.size()), r.info.end());
      std::vector<uint8_t> back;
      EXPECT_EQ(Rebuild(r.plain.data(), r.plain.size(), info.data(), info.size(), back), Status::kBadInfo);
      EXPECT_TRUE(back.empty());
    }
    // Cut inside the field.
    std::vector<uint8_t> back;
    EXPECT_EQ(Rebuild(r.plain.data(), r.plain.size(), r.info.data(), at + 1, back), Status::kBadInfo);
  }
  // Without a window the flag is clear and no field follows.
  ReconstructResult plain_only;
  const std::vector<uint8_t> own = test::ZlibDeflate(text, 6);
  ASSERT_EQ(Reconstruct(own.data(), own.size(), {}, plain_only), Status::kOk);
  uint8_t flags = 0;
  WindowFieldAt(plain_only.info, flags);
  EXPECT_FALSE(flags & 16);
  // A window longer than deflate's reach is refused, and so is a missing one.
  const std::vector<uint8_t> big = test::SampleText(32769, 3);
  ReconstructOptions o;
  o.window = big.data();
  o.window_size = big.size();
  ReconstructResult r;
  EXPECT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kBadData);
  o.window_size = 32768;
  EXPECT_EQ(Reconstruct(own.data(), own.size(), o, r), Status::kOk);
  o.window = nullptr;
  o.window_size = 10;
  EXPECT_EQ(Reconstruct(d.data(), d.size(), o, r), Status::kBadData);
}

// Restore information written by every format version must rebuild
// forever: a change to the model, the coder or the layout needs a new
// version number, and these blobs keep decoding. The first ones are of
// the first layout, the last ones of the second and the third.
TEST(Reflate, GoldenInformationStillRebuilds) {
  const std::vector<uint8_t> zlib6 = {
      0xd1, 0x01, 0xd7, 0x2b, 0xa0, 0x9c, 0x01, 0x00, 0x1c, 0xcd, 0x11, 0xf6,
      0x06, 0x0f, 0x0f, 0x00, 0xff, 0x7f, 0x00, 0x03, 0x00, 0x00, 0x23, 0x41,
      0x00, 0x7f, 0xf5, 0x11, 0x20, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> text = test::SampleText(20000, 9);
  std::vector<uint8_t> back, plain;
  ASSERT_EQ(Rebuild(text.data(), text.size(), zlib6.data(), zlib6.size(), back), Status::kOk);
  ASSERT_TRUE(test::ZlibInflate(back, plain));
  EXPECT_EQ(plain, text);

  const std::vector<uint8_t> crafted = {
      0xd1, 0x01, 0x1b, 0x12, 0x00, 0xbc, 0x80, 0x71, 0xf4, 0x06, 0x09, 0x0f,
      0x00, 0xff, 0x7f, 0x00, 0x03, 0x00, 0x00, 0x23, 0x41, 0x00, 0x71, 0x3b,
      0xe6, 0x63, 0x13, 0xc0, 0x00, 0x01, 0x6f, 0x0e, 0x04, 0xce, 0xeb, 0x36,
      0xbb, 0xe0, 0x98, 0x83, 0x09, 0xe5, 0x28, 0x0f, 0xdf, 0x87, 0x39, 0x78,
      0x26, 0x85, 0x0e, 0x30, 0xeb, 0x77, 0x41, 0xfb, 0xbf, 0x80};
  const test::Crafted c = test::CraftedStreams()[4];
  ParsedStream s;
  ASSERT_EQ(ParseDeflate(c.bytes.data(), c.bytes.size(), s, 1u << 20), ParseResult::kOk);
  ASSERT_EQ(Rebuild(s.plain.data(), s.plain.size(), crafted.data(), crafted.size(), back), Status::kOk);
  EXPECT_EQ(back, std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + long(s.consumed)));

  // A stream from a near-optimal parser (made once by libdeflate-gzip -12):
  // almost every correction category is used.
  const std::vector<uint8_t> corrections = {
      0xd1, 0x01, 0xa5, 0x0a, 0xa0, 0x1f, 0x00, 0xd8, 0xf0, 0x27, 0xf9, 0x06,
      0x0c, 0x0f, 0x00, 0xff, 0x7f, 0x00, 0x03, 0x00, 0x00, 0x23, 0x41, 0x00,
      0x7f, 0x13, 0xb9, 0x99, 0xd7, 0x7a, 0xb0, 0xb8, 0x39, 0x1b, 0xb8, 0x65,
      0x18, 0xd7, 0x03, 0xaa, 0xd9, 0x29, 0x1b, 0x75, 0xe2, 0xe0, 0xf1, 0xad,
      0x8e, 0xe7, 0x9f, 0x0f, 0xcb, 0x5c, 0xcc, 0xe1, 0x1b, 0xc6, 0x53, 0x7e,
      0x4f, 0x8d, 0x0f, 0x75, 0xcb, 0xa1, 0x8e, 0xf9, 0xf5, 0x8a, 0xe4, 0x4f,
      0xbd, 0x8b, 0x16, 0xa5, 0x1d, 0xa8, 0x90, 0xee, 0x11, 0xb2, 0x95, 0xfe,
      0x02, 0x25, 0x02, 0xb8, 0x74, 0xfe, 0x08, 0x74, 0x72, 0x05, 0x4b, 0x6d,
      0xcf, 0x75, 0xd2, 0x36, 0x92, 0x75, 0x34, 0x15, 0x0d, 0xa9, 0x48, 0x6c,
      0x71, 0x98, 0x0b, 0x7f, 0x4c, 0x37, 0x18, 0x8d, 0x3f, 0xc0, 0x4b, 0x3c,
      0x9c, 0x00, 0x8a, 0xe5, 0xba, 0x3a, 0x96, 0xdf, 0xbb, 0x3b, 0xc7, 0x43,
      0x53, 0x18, 0x4a, 0x8b, 0x59, 0x10, 0x58, 0xfa, 0xed, 0xa8, 0x8c, 0x92,
      0x69, 0xcb, 0xa7, 0xd7, 0xa0, 0x6e, 0xfb, 0xac, 0x62, 0x67, 0xe5, 0x3a,
      0x10, 0x00, 0x00, 0x00, 0xc0, 0x36, 0xde, 0x39, 0x10, 0x26, 0xa1, 0xf8,
      0x93, 0x88, 0x57, 0x60, 0x00};
  const std::vector<uint8_t> text5 = test::SampleText(4000, 5);
  ASSERT_EQ(Rebuild(text5.data(), text5.size(), corrections.data(), corrections.size(), back), Status::kOk);
  ASSERT_TRUE(test::ZlibInflate(back, plain));
  EXPECT_EQ(plain, text5);

  // The same stream in cost-parse mode, mispredicted tokens coded as the
  // planner's other choices, and by their parts.
  const std::vector<uint8_t> stream = back;
  const std::vector<uint8_t> cost_alternatives = {
      0xd1, 0x01, 0xa5, 0x0a, 0xa0, 0x1f, 0x00, 0xd8, 0xf0, 0x27, 0xf9, 0x06,
      0x0c, 0x0f, 0x08, 0xff, 0x7f, 0x00, 0x03, 0x00, 0x00, 0x23, 0x41, 0x80,
      0x02, 0x82, 0x02, 0x83, 0x00, 0x3f, 0xff, 0x80, 0x00, 0x09, 0x94, 0x55,
      0x83, 0x6a, 0x60, 0x00, 0x00, 0x13, 0x60, 0x81, 0x86, 0xc6, 0xa4, 0xad,
      0x00, 0x3e, 0xf0, 0x75, 0x7a, 0xb1, 0x00, 0xec, 0xa7, 0xee, 0xef, 0x03,
      0xb4, 0xe1, 0x35, 0xdf, 0xec, 0x03, 0x97, 0x54, 0x40, 0xc6, 0x20, 0x00,
      0x00, 0x01, 0xe7, 0xf3, 0xb1, 0x2c, 0x5c, 0x69, 0x4f, 0x4b, 0xf7, 0x8d,
      0x67, 0xe0, 0x00};
  const std::vector<uint8_t> cost_parts = {
      0xd1, 0x01, 0xa5, 0x0a, 0xa0, 0x1f, 0x00, 0xd8, 0xf0, 0x27, 0xf9, 0x06,
      0x0c, 0x0f, 0x08, 0xff, 0x7f, 0x00, 0x03, 0x00, 0x00, 0x23, 0x41, 0x80,
      0x02, 0x82, 0x02, 0x03, 0x00, 0x3f, 0xff, 0x80, 0x00, 0x09, 0x9b, 0x51,
      0xd3, 0xaf, 0xe9, 0x05, 0xd0, 0x00, 0x01, 0x36, 0xba, 0x8d, 0xfc, 0x28,
      0x5d, 0xa8, 0x57, 0xc6, 0x01, 0x0c, 0xa2, 0x15, 0x24, 0x66, 0xda, 0x01,
      0xe9, 0x7a, 0x38, 0xea, 0x74, 0xe3, 0x0d, 0x78, 0x3c, 0xb4, 0x56, 0x00,
      0xac, 0xa8, 0xe8, 0x2d, 0x07, 0x00, 0x00, 0x00, 0x13, 0xb6, 0xe0, 0xb8,
      0x0d, 0x96, 0x71, 0x6b, 0xce, 0x68, 0x84, 0x03, 0x80, 0x00};
  for (const std::vector<uint8_t>* info : {&cost_alternatives, &cost_parts}) {
    ASSERT_EQ(Rebuild(text5.data(), text5.size(), info->data(), info->size(), back), Status::kOk);
    EXPECT_EQ(back, stream);
  }
  // The automatic mode writes both cost-parse codings from one walk of
  // the planner; the one it keeps is byte for byte what the cost-parse
  // mode alone writes (both take the stream's shape as the model here).
  ReconstructResult automatic, cost_only;
  ReconstructOptions o;
  ASSERT_EQ(Reconstruct(stream.data(), stream.size(), o, automatic), Status::kOk);
  o.model = ReconstructOptions::Model::kCostParse;
  ASSERT_EQ(Reconstruct(stream.data(), stream.size(), o, cost_only), Status::kOk);
  EXPECT_EQ(automatic.info, cost_only.info);

  // A stream of the second family's lazy parser (made once by
  // libdeflate-gzip -6), described with the first, approximate model of
  // that parser (ld_family 1, depth 35, nice 65).
  const std::vector<uint8_t> ld_first = {
      0xd1, 0x01, 0xaa, 0x0e, 0xf0, 0x2e, 0x00, 0x3d, 0x12, 0xc6, 0xad, 0x06,
      0x0d, 0x0f, 0x00, 0xff, 0x7f, 0x00, 0x03, 0x00, 0x01, 0x23, 0x41, 0x00,
      0x7f, 0x09, 0xff, 0xec, 0xed, 0x58, 0x85, 0x73, 0x80, 0x01, 0x5a, 0xc3,
      0x46, 0x89, 0xc4, 0x64, 0x4b, 0x50, 0xae, 0xe9, 0x7a, 0x8b, 0x4a, 0x00,
      0x00};
  const std::vector<uint8_t> text6k = test::SampleText(6000, 5);
  ASSERT_EQ(Rebuild(text6k.data(), text6k.size(), ld_first.data(), ld_first.size(), back), Status::kOk);
  ASSERT_TRUE(test::ZlibInflate(back, plain));
  EXPECT_EQ(plain, text6k);
  const std::vector<uint8_t> ld_stream = back;

  // Streams of near-optimal parsers (made once by 7zz a -tzip -mx9 and by
  // zopfli --i1), in the cost-parse mode with their encoders' Huffman codes
  // (encoder bytes 4 and 5 of tag 0xD3).
  const std::vector<uint8_t> text20k = test::SampleText(20000, 9), text8k = test::SampleText(8000, 9);
  const struct {
    const char* name;
    std::vector<uint8_t> info;
    const std::vector<uint8_t>& plain;
  } kOthersTrees[] = {
      {"7-Zip",
       {0xd3, 0xb9, 0x2a, 0xa0, 0x9c, 0x01, 0x16, 0xcf, 0x55, 0xd2, 0x06, 0x48,
        0x04, 0x04, 0xe6, 0x0e, 0x80, 0x02, 0x82, 0x02, 0x83, 0x3f, 0xfd, 0xb8,
        0xd0, 0x00, 0x00, 0x04, 0x64, 0x2f, 0x91, 0x9a, 0x78, 0x01, 0x06, 0xec,
        0xec, 0x0b, 0x85, 0x51, 0xa3, 0xb7, 0x85, 0xa1, 0xb7, 0x4f, 0x48, 0x0c,
        0x68, 0x44, 0xf7, 0x5c, 0x4d, 0xb1, 0xe8, 0x83, 0xcf, 0xa6, 0xb9, 0xdb,
        0x8b, 0x00, 0x5a, 0xb5, 0x9b, 0xd9, 0x52, 0x9b, 0x6b, 0x54, 0xca, 0x35,
        0xca, 0xa1, 0xad, 0xfa, 0x5f, 0x3c, 0xd2, 0x9b, 0x78, 0xac, 0xb0, 0xf2,
        0x94, 0x44, 0x45, 0xd3, 0x4f, 0x47, 0x02, 0x3a, 0x00, 0xf8, 0x50, 0x39,
        0x5e, 0x85, 0x20, 0x6e, 0x03, 0x7b, 0x39, 0xfc, 0x55, 0x99, 0x98, 0x91,
        0x69, 0xc7, 0x2e, 0xc0, 0x24, 0xb6, 0xa8, 0xe3, 0x50, 0xa6, 0xa5, 0x1d,
        0xb4, 0xd8, 0x3d, 0x29, 0x12, 0xf9, 0xe1, 0xaa, 0x16, 0x91, 0xbe, 0xae,
        0x44, 0x4f, 0xf8, 0x5a, 0xc2, 0xe3, 0xbb, 0x9f, 0x84, 0x6a, 0x3d, 0x95,
        0x9e, 0x14, 0x75, 0x95, 0x29, 0xd1, 0x93, 0x46, 0x8d},
       text20k},
      {"zopfli",
       {0xd3, 0xda, 0x12, 0xc0, 0x3e, 0x97, 0x23, 0x04, 0xdd, 0x06, 0x48, 0x05,
        0x05, 0x0d, 0x3a, 0x80, 0x02, 0x82, 0x02, 0x83, 0x3e, 0xd7, 0x80, 0x00,
        0x01, 0x0e, 0xe5, 0xe9, 0xf3, 0xe2, 0x9e, 0x14, 0xc0, 0x2d, 0xf0, 0x93,
        0x69, 0x4b, 0x02, 0x0e, 0x12, 0x9e, 0x89, 0x69, 0x6f, 0xd9, 0x0c, 0x1d,
        0x12, 0xf4, 0x01, 0x0b, 0xd2, 0xbe, 0xa3, 0xf6, 0x79, 0x29, 0xba, 0xc5,
        0x7c, 0x81, 0x59, 0xe4, 0xd3, 0xba, 0x58, 0x03, 0x8a, 0xbe, 0x67, 0x45,
        0x57, 0x22, 0x92, 0x5e, 0xe5, 0x4a, 0x62, 0x9f, 0xd6, 0x94, 0x43, 0x56,
        0x79, 0x3a, 0x61, 0x97, 0x7b, 0x1a, 0x9f, 0xfe, 0x80, 0xda, 0x01, 0xbd,
        0xe4, 0xb9, 0x00, 0x94, 0xdc, 0x8f, 0x29, 0x24, 0xbc, 0xfd, 0x43, 0x29,
        0x0c, 0xdc, 0x8e, 0x83, 0xcd, 0x5f, 0xf7, 0xdc, 0x4a, 0x1e, 0x48, 0xe5,
        0x2e, 0x1b, 0x67, 0xf7, 0xcc, 0x90, 0xe3},
       text8k},
  };
  std::vector<uint8_t> seven_zip;
  for (const auto& c : kOthersTrees) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Rebuild(c.plain.data(), c.plain.size(), c.info.data(), c.info.size(), back), Status::kOk);
    ASSERT_TRUE(test::ZlibInflate(back, plain));
    EXPECT_EQ(plain, c.plain);
    if (std::string(c.name) == "7-Zip") seven_zip = back;
  }
  // The same 7-Zip stream as its encoder's model plans it.
  ASSERT_EQ(Rebuild(text20k.data(), text20k.size(), kSevenZipPlanned.data(), kSevenZipPlanned.size(), back),
            Status::kOk);
  EXPECT_EQ(back, seven_zip);

  // The second layout: the model's fields that keep their defaults left
  // out, and the coded part without its leading zero and its padded end.
  // zlib -6 with two trailing bytes; the near-optimal stream above by
  // cost, and the libdeflate -6 one by the exact model of its parser (both
  // with a window-bits field); a stream after a preset window of 1000
  // bytes (zlib -6, memLevel 8); zlib -6 on 128 KiB pieces that start
  // afresh; zlib -6 with a full flush every 5000 bytes (a piece length
  // that is no power of two).
  std::vector<uint8_t> zlib6_trailing = test::ZlibDeflate(text, 6);
  zlib6_trailing.insert(zlib6_trailing.end(), {0x55, 0xAA});
  const std::vector<uint8_t> window(text.begin(), text.begin() + 1000);
  const std::vector<uint8_t> after_window =
      WithDictionary(window, std::vector<uint8_t>(text.begin() + 1000, text.end()), 6, 8);
  const std::vector<uint8_t> text300k = test::SampleText(300000, 8);
  const std::vector<uint8_t> pieces = test::ZlibIndependentPieces(text300k, 6, 128 * 1024);
  const std::vector<uint8_t> text30k = test::SampleText(30000, 6);
  const std::vector<uint8_t> full_flushes =
      test::ZlibDeflateFlushed(text30k, 6, {5000, 10000, 15000, 20000, 25000}, Z_FULL_FLUSH);
  struct Case {
    const char* name;
    std::vector<uint8_t> info;
    const std::vector<uint8_t>& plain;
    const std::vector<uint8_t>& stream;
  };
  const Case second[] = {
      {"zlib -6, trailing bytes",
       {0xd2, 0xd9, 0x2b, 0xa0, 0x9c, 0x01, 0x59, 0xe4, 0xb4, 0xb3, 0x06, 0x20, 0x02, 0x55, 0xaa, 0x7f, 0xf5, 0x11,
        0x20},
       text, zlib6_trailing},
      {"cost-parse mode",
       {0xd2, 0xa5, 0x0a, 0xa0, 0x1f, 0xd8, 0xf0, 0x27, 0xf9, 0x06, 0x48, 0x01, 0x0c, 0x80, 0x02, 0x82, 0x02, 0x83,
        0x3f, 0xff, 0x80, 0x00, 0x09, 0x94, 0x55, 0x83, 0x6a, 0x60, 0x00, 0x00, 0x13, 0x60, 0x81, 0x86, 0xc6, 0xa4,
        0xad, 0x00, 0x3e, 0xf0, 0x75, 0x7a, 0xb1, 0x00, 0xec, 0xa7, 0xee, 0xef, 0x03, 0xb4, 0xe1, 0x35, 0xdf, 0xec,
        0x03, 0x97, 0x54, 0x40, 0xc6, 0x20, 0x00, 0x00, 0x01, 0xe7, 0xf3, 0xb1, 0x2c, 0x5c, 0x69, 0x4f, 0x4b, 0xf7,
        0x8e},
       text5, stream},
      {"second family, lazy parser",
       {0xd2, 0xaa, 0x0e, 0xf0, 0x2e, 0x3d, 0x12, 0xc6, 0xad, 0x26, 0x40, 0x01, 0x0d, 0x7f, 0xe1, 0xe9, 0xf1,
        0x7a, 0x40, 0x00, 0x02, 0x31, 0x07, 0x7a, 0xa7, 0x78, 0x84, 0x25, 0x02, 0x93, 0x2b, 0x82, 0x7d},
       text6k, ld_stream},
      {"preset window",
       {0xd2, 0xb7, 0x28, 0xa0, 0x9c, 0x01, 0x9e, 0xd9, 0xfb, 0x9c, 0x06, 0x10, 0xe8, 0x07, 0x7f, 0xf3, 0xda, 0x20},
       text, after_window},
      {"independent pieces",
       {0xd2, 0xdc, 0xf3, 0x04, 0xe0, 0xa7, 0x12, 0x8f, 0x4e, 0x71, 0x7b, 0x06, 0xc0, 0x08, 0x11, 0x7f, 0xfd,
        0xcc, 0xf4, 0x52, 0x60, 0x91, 0x5d, 0x82, 0xd9, 0x71, 0xcc, 0xc6, 0xf4, 0xff, 0xcc, 0x6d, 0x6e},
       text300k, pieces},
      {"pieces of 5000 bytes, full flushes",
       {0xd2, 0xc9, 0x4c, 0xb0, 0xea, 0x01, 0xb3, 0x29, 0x10, 0xe5, 0x06, 0xc0, 0x0d, 0x0d,
        0xc5, 0x08, 0x01, 0x88, 0x27, 0x7f, 0xef, 0xcd, 0x1a, 0x80, 0x50, 0xd8, 0x0d, 0x7b,
        0x59, 0xf4, 0xef, 0xda, 0x8b, 0x94, 0x8c, 0x36, 0xf7, 0x5e, 0x8f, 0xdc, 0xb3, 0x6e},
       text30k, full_flushes},
      {"second family, lazy parser, libdeflate's Huffman codes",
       {0xd3, 0xaa, 0x0e, 0xf0, 0x2e, 0x3d, 0x12, 0xc6, 0xad, 0x26, 0x40, 0x03, 0x01, 0x0d, 0x7f, 0xe1, 0xe8, 0x80},
       text6k, ld_stream},
  };
  // The third layout: the second without the stream's and the
  // plaintext's lengths (tags 0xD4, and 0xD5 with the encoder byte), and
  // with a bit before the first run that says whether it reaches the end
  // (the first and the third have no miss, the last has several).
  const Case third[] = {
      {"zlib -6, trailing bytes",
       {0xd4, 0x59, 0xe4, 0xb4, 0xb3, 0x06, 0x20, 0x02, 0x55, 0xaa, 0x48},
       text, zlib6_trailing},
      {"cost-parse mode, libdeflate's Huffman codes",
       {0xd5, 0xd8, 0xf0, 0x27, 0xf9, 0x06, 0x48, 0x03, 0x01, 0x0c, 0x80, 0x02, 0x82, 0x02, 0x83, 0x3f, 0xff, 0x80,
        0x00, 0x09, 0x94, 0x55, 0x83, 0x6a, 0x60, 0x00, 0x00, 0x13, 0x60, 0x81, 0x86, 0xc6, 0xa4, 0xad, 0x00, 0x3e,
        0xf0, 0x75, 0x7a, 0xb1, 0x00, 0xec, 0xa7, 0xee, 0xef, 0x03, 0xb4, 0xe1, 0x35, 0xdf, 0xec, 0x03, 0x96, 0x46},
       text5, stream},
      {"preset window",
       {0xd4, 0x9e, 0xd9, 0xfb, 0x9c, 0x06, 0x10, 0xe8, 0x07, 0x48},
       text, after_window},
      {"pieces of 5000 bytes, full flushes",
       {0xd4, 0xb3, 0x29, 0x10, 0xe5, 0x06, 0xc0, 0x0d, 0x0d, 0xc5, 0x08, 0x01, 0x88, 0x27, 0x3f, 0xf7, 0xa6, 0x8d,
        0x40, 0x28, 0x0a, 0xa1, 0xb4, 0xbf, 0xb0, 0xe7, 0x8d, 0xa0, 0x81, 0x52, 0x50, 0x7e, 0x15, 0xbc, 0x29, 0x3c,
        0xe2},
       text30k, full_flushes},
  };
  const auto rebuilds = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Rebuild(c.plain.data(), c.plain.size(), c.info.data(), c.info.size(), back), Status::kOk);
    EXPECT_EQ(back, c.stream);
  };
  for (const Case& c : second) rebuilds(c);
  for (const Case& c : third) rebuilds(c);
  // The second layout records both lengths (hif2raw stops asking for data
  // there); the third leaves them to the caller.
  uint64_t deflate_size = 0, plain_size = 0;
  ASSERT_TRUE(InfoSizes(second[0].info.data(), second[0].info.size(), deflate_size, plain_size));
  EXPECT_EQ(deflate_size, zlib6_trailing.size());
  EXPECT_EQ(plain_size, text.size());
  EXPECT_FALSE(InfoSizes(third[0].info.data(), third[0].info.size(), deflate_size, plain_size));
  // Without recorded lengths, plaintext one byte short or long is refused.
  for (const size_t n : {text.size() - 1, text.size() + 1}) {
    std::vector<uint8_t> other(text.begin(), text.begin() + long(std::min(n, text.size())));
    other.resize(n, 'x');
    EXPECT_NE(Rebuild(other.data(), other.size(), third[0].info.data(), third[0].info.size(), back), Status::kOk);
    EXPECT_TRUE(back.empty());
  }
  // GNU gzip -6 --rsyncable (made once): block ends at sum points, most
  // with an empty stored block after them (bit 7 of the level byte).
  // Rebuild checks the stream's recorded length and CRC-32.
  const std::vector<uint8_t> rsyncable = {0xd2, 0xcd, 0x80, 0x01, 0xe0, 0xd4, 0x03, 0x65, 0xc2, 0x91,
                                          0x79, 0x86, 0x02, 0x7f, 0xfb, 0xdf, 0x41, 0x88, 0xd5, 0x1a,
                                          0x78, 0x3d, 0x55, 0x4e, 0x73, 0xfb, 0xa3, 0xd8};
  const std::vector<uint8_t> text60k = test::SampleText(60000, 4);
  ASSERT_EQ(Rebuild(text60k.data(), text60k.size(), rsyncable.data(), rsyncable.size(), back), Status::kOk);
  ASSERT_TRUE(test::ZlibInflate(back, plain));
  EXPECT_EQ(plain, text60k);
  // A piece length in full is no power of two (those go by their
  // exponent) and 4096 or more.
  const uint8_t kBadLengths[][2] = {{0x80, 0x20}, {0xff, 0x1f}};  // 4096, 4095
  for (const auto& len : kBadLengths) {
    std::vector<uint8_t> info = second[5].info;
    ASSERT_EQ(info[16], 0x01);
    info[17] = len[0];
    info[18] = len[1];
    EXPECT_EQ(Rebuild(text30k.data(), text30k.size(), info.data(), info.size(), back), Status::kBadInfo);
  }
  // Those block ends belong to GNU gzip's rules only.
  std::vector<uint8_t> zlib_rsyncable = second[0].info;
  zlib_rsyncable[10] |= 0x80;
  EXPECT_EQ(Rebuild(text.data(), text.size(), zlib_rsyncable.data(), zlib_rsyncable.size(), back), Status::kBadInfo);
}

}  // namespace
}  // namespace zarnu::reflate
