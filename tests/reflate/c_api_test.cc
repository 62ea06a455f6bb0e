// Drives the C entry points the way the deflate precompressor does: input
// in 64 KiB pieces ended by an empty piece, information collected
// contiguously behind a 64 KiB data scratch area, and restoring both into an
// output stream and in place over the stored form (count, data, info).
#include "reflate/reflate_c.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "test_streams.h"

namespace zarnu::reflate {
namespace {

struct Encoded {
  bool ok = false;
  std::vector<uint8_t> info;
  std::vector<uint8_t> data;  // the decompressed data handed out
  uint64_t unpacked = 0;
};

// window: a preset window set after Init (length: its size unless given).
Encoded Raw2Hif(void* h, const std::vector<uint8_t>& stream, int level, uint64_t expect_unpacked,
                const std::vector<uint8_t>* window = nullptr, int32_t window_length = -1) {
  std::vector<uint8_t> temp(131072);
  raw2hif_Init(h, level);
  if (window) raw2hif_SetWindow(h, window->data(), window_length >= 0 ? window_length : int32_t(window->size()));
  std::vector<uint8_t> data;
  size_t consumed = 0;
  int64_t s = 0, u = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    const int32_t r = raw2hif_Loop(h);
    if (r < 0) return {};
    if (r == 0 || r == 2 || r > 3) {
      s += std::max<int32_t>(0, raw2hif_getoutlen(h));
      while (int64_t(temp.size()) < s + 131072) temp.resize(temp.size() + 65536);
      raw2hif_addbuf(h, temp.data() + 65536 + s, 65536);
    }
    if (r == 3 || r == 0) {
      const int32_t got = std::max<int32_t>(0, raw2hif_getou2len(h));
      data.insert(data.end(), temp.begin(), temp.begin() + got);
      u += got;
      raw2hif_addbuf(h, temp.data(), 65536);
    }
    if (r == 0) break;
    if (r == 1) {
      const size_t n = std::min<size_t>(stream.size() - consumed, 65536);
      raw2hif_addbuf(h, const_cast<uint8_t*>(stream.data()) + consumed, int32_t(n));
      consumed += n;
    }
  }
  Encoded e;
  e.ok = consumed == stream.size() && uint64_t(u) == expect_unpacked;
  e.info.assign(temp.begin() + 65536, temp.begin() + 65536 + s);
  e.data = std::move(data);
  e.unpacked = uint64_t(u);
  return e;
}

// Stored form: 4-byte count, data, info.
std::vector<uint8_t> StoredForm(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& info) {
  std::vector<uint8_t> m;
  m.reserve(4 + plain.size() + info.size());
  const uint32_t c = uint32_t(plain.size());
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(c >> (8 * i)));
  m.insert(m.end(), plain.begin(), plain.end());
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// Restores into a separate output (to_stream) or in place over m; returns
// the rebuilt bytes, or an empty vector on a negative loop result.
std::vector<uint8_t> Hif2Raw(void* h, std::vector<uint8_t> m, int option, bool to_stream, bool* failed) {
  uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c |= uint32_t(m[size_t(i)]) << (8 * i);
  const size_t info_size = m.size() - c - 4;
  std::vector<uint8_t> temp(65536), output;
  hif2raw_Init(h, option);
  size_t written = 0, pending = 0, limit = 4, data_used = 0, info_used = 0;
  *failed = false;
  for (int guard = 0; guard < 1000000; ++guard) {
    const int32_t r = hif2raw_Loop(h);
    if (r < 0) {
      *failed = true;
      return {};
    }
    if (r == 0 || r == 2 || r > 3) {
      const size_t k = size_t(std::max<int32_t>(0, hif2raw_getoutlen(h)));
      if (to_stream) {
        output.insert(output.end(), temp.begin(), temp.begin() + long(k));
        written += k;
        hif2raw_addbuf(h, temp.data(), 65536);
      } else {
        pending += k;
        if (limit - written > pending) {
          std::memmove(m.data() + written, temp.data(), pending);
          written += pending;
          pending = 0;
          hif2raw_addbuf(h, temp.data(), 65536);
        } else {
          while (temp.size() - pending < 65536) temp.resize(temp.size() + 65536);
          hif2raw_addbuf(h, temp.data() + pending, 65536);
        }
      }
      if (r == 0) break;
    }
    if (r == 1) {
      const size_t n = std::min<size_t>(info_size - info_used, 65536);
      hif2raw_addbuf(h, m.data() + 4 + c + info_used, int32_t(n));
      info_used += n;
    }
    if (r == 3) {
      const size_t n = std::min<size_t>(c - data_used, 65536);
      hif2raw_addbuf(h, m.data() + 4 + data_used, int32_t(n));
      data_used += n;
      limit += n;
    }
  }
  EXPECT_EQ(pending, 0u);
  if (to_stream) return output;
  m.resize(written);
  return m;
}

class CApi : public testing::Test {
 protected:
  void SetUp() override {
    enc_ = raw2hif_Alloc();
    dec_ = hif2raw_Alloc();
  }
  void TearDown() override {
    raw2hif_Free(enc_);
    hif2raw_Free(dec_);
  }
  void RoundTrip(const std::vector<uint8_t>& stream, int level) {
    std::vector<uint8_t> plain;
    ASSERT_TRUE(test::ZlibInflate(stream, plain));
    const Encoded e = Raw2Hif(enc_, stream, level, plain.size());
    ASSERT_TRUE(e.ok);
    ASSERT_GT(e.info.size(), 0u);
    const std::vector<uint8_t> m = StoredForm(plain, e.info);
    for (bool to_stream : {true, false}) {
      bool failed;
      EXPECT_EQ(Hif2Raw(dec_, m, level, to_stream, &failed), stream) << (to_stream ? "stream" : "in place");
      EXPECT_FALSE(failed);
    }
  }
  void* enc_;
  void* dec_;
};

TEST_F(CApi, RoundTripsAcrossManyPiecesAndHandleReuse) {
  // Several 64 KiB pieces of input, data and output; the same handles are
  // reused for every stream.
  const std::vector<uint8_t> text = test::SampleText(400000, 11);
  for (int level : {1, 6, 9}) RoundTrip(test::ZlibDeflate(text, level), level);
  RoundTrip(test::ZlibDeflate(std::vector<uint8_t>(300000, 'a'), 9), 9);
  RoundTrip(test::ZlibDeflate(test::SampleText(100, 2), 6), 6);
}

TEST_F(CApi, FirstBlockOnlyAsInTheLevelSearch) {
  const std::vector<uint8_t> text = test::SampleText(300000, 4);
  const std::vector<uint8_t> d = test::ZlibDeflate(text, 6);
  // Length of the first block, as inflate with Z_BLOCK reports it.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(text.size());
  z.next_in = const_cast<Bytef*>(d.data());
  z.avail_in = uInt(d.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  ASSERT_EQ(inflate(&z, Z_BLOCK), Z_OK);
  while (!(z.data_type & 128)) ASSERT_EQ(inflate(&z, Z_BLOCK), Z_OK);
  const size_t n = d.size() - z.avail_in;
  const size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  ASSERT_LT(n, d.size());
  const std::vector<uint8_t> first(d.begin(), d.begin() + long(n));
  const Encoded e = Raw2Hif(enc_, first, 6, produced);
  ASSERT_TRUE(e.ok);
  bool failed;
  const std::vector<uint8_t> plain(text.begin(), text.begin() + long(produced));
  EXPECT_EQ(Hif2Raw(dec_, StoredForm(plain, e.info), 6, true, &failed), first);
}

// Without its own rebuild check raw2hif writes the same information (the
// check only proves it), the setting outlives Init, and the information
// still rebuilds the stream.
TEST_F(CApi, VerifyOffGivesTheSameInformation) {
  const std::vector<uint8_t> text = test::SampleText(200000, 7);
  for (const std::vector<uint8_t>& d : {test::ZlibDeflate(text, 9), test::ZlibDeflate(text, 1)}) {
    raw2hif_SetVerify(enc_, 1);
    const Encoded checked = Raw2Hif(enc_, d, 6, text.size());
    raw2hif_SetVerify(enc_, 0);
    const Encoded first = Raw2Hif(enc_, d, 6, text.size());
    const Encoded again = Raw2Hif(enc_, d, 6, text.size());
    raw2hif_SetVerify(enc_, 1);
    ASSERT_TRUE(checked.ok && first.ok && again.ok);
    EXPECT_EQ(first.info, checked.info);
    EXPECT_EQ(again.info, checked.info);
    bool failed;
    EXPECT_EQ(Hif2Raw(dec_, StoredForm(text, first.info), 6, true, &failed), d);
    EXPECT_FALSE(failed);
  }
}

// zlib switched from level 1 to level 9 halfway (deflateParams ends a
// block there): no one model replays both halves.
std::vector<uint8_t> LevelSwitched(const std::vector<uint8_t>& in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())) + 1024);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size() / 2);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_NO_FLUSH);
  deflateParams(&z, 9, Z_DEFAULT_STRATEGY);
  z.avail_in += uInt(in.size() - in.size() / 2);
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return r == Z_STREAM_END ? out : std::vector<uint8_t>();
}

// raw2hif_LevelMatters says 0 only when every level gives the same
// information (a level search may stop at its first level); exact replays
// of zlib, where levels tie, and every state but a finished Loop say 1.
// raw2hif_Missed says 0 only after a stream the model replayed.
TEST_F(CApi, LevelMattersIsZeroOnlyWhenEveryLevelAgrees) {
  EXPECT_EQ(raw2hif_LevelMatters(enc_), 1);  // nothing reconstructed yet
  EXPECT_EQ(raw2hif_LevelMatters(nullptr), 1);
  EXPECT_EQ(raw2hif_Missed(enc_), 1);
  EXPECT_EQ(raw2hif_Missed(nullptr), 1);
  const std::vector<uint8_t> text = test::SampleText(100000, 5);
  const std::vector<uint8_t> small = test::SampleText(3000, 5);
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    size_t plain;
    bool replayed;  // predicted without a miss (raw2hif_Missed 0)
  } kCases[] = {
      {"zlib 6", test::ZlibDeflate(text, 6), text.size(), true},
      {"zlib 9 small", test::ZlibDeflate(small, 9), small.size(), true},
      {"zlib 6 filtered", test::ZlibDeflate(text, 6, 8, 15, Z_FILTERED), text.size(), true},
      {"zlib rle", test::ZlibDeflate(text, 6, 8, 15, Z_RLE), text.size(), true},
      {"zlib 1 then 9", LevelSwitched(text), text.size(), false},
      {"zlib huffman only", test::ZlibDeflate(small, 6, 8, 15, Z_HUFFMAN_ONLY), small.size(), true},
  };
  int zero = 0, one = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> infos[10];
    int matters[10];
    for (int level = 1; level <= 9; ++level) {
      const Encoded e = Raw2Hif(enc_, c.stream, level, c.plain);
      ASSERT_TRUE(e.ok);
      infos[level] = e.info;
      matters[level] = raw2hif_LevelMatters(enc_);
      ASSERT_TRUE(matters[level] == 0 || matters[level] == 1);
      (matters[level] ? one : zero)++;
      EXPECT_EQ(raw2hif_Missed(enc_), c.replayed ? 0 : 1) << level;
    }
    for (int level = 1; level <= 9; ++level) {
      if (matters[level] == 0) {
        for (int other = 1; other <= 9; ++other) EXPECT_EQ(infos[other], infos[level]) << level << " vs " << other;
      }
    }
    // The information of the last level rebuilds the stream; a new Init
    // forgets the answer.
    std::vector<uint8_t> plain;
    ASSERT_TRUE(test::ZlibInflate(c.stream, plain));
    bool failed;
    EXPECT_EQ(Hif2Raw(dec_, StoredForm(plain, infos[9]), 9, true, &failed), c.stream);
    EXPECT_FALSE(failed);
    raw2hif_Init(enc_, 6);
    EXPECT_EQ(raw2hif_LevelMatters(enc_), 1);
    EXPECT_EQ(raw2hif_Missed(enc_), 1);
  }
  EXPECT_GT(zero, 0);
  EXPECT_GT(one, 0);
  // A failed reconstruct says 1.
  EXPECT_FALSE(Raw2Hif(enc_, {0xFF, 0xFF, 0xFF, 0xFF}, 6, 0).ok);
  EXPECT_EQ(raw2hif_LevelMatters(enc_), 1);
  EXPECT_EQ(raw2hif_Missed(enc_), 1);
}

// A piece of a zlib stream after a flush point, described with the plaintext
// before it as its preset window: raw2hif hands out the window and then the
// piece's plaintext, hif2raw rebuilds the piece from exactly that. Init
// forgets the window, and an unusable one fails the next Loop.
TEST_F(CApi, PresetWindowBeforeThePiece) {
  const std::vector<uint8_t> text = test::SampleText(200000, 12);
  // Sync flushes leave the stream byte-aligned at a block boundary.
  const std::vector<uint8_t> d = test::ZlibDeflateFlushed(text, 6, {20000, 120000}, Z_SYNC_FLUSH);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(text.size());
  z.next_in = const_cast<Bytef*>(d.data());
  z.avail_in = uInt(d.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  std::vector<std::pair<size_t, size_t>> cuts;  // (stream bytes, plaintext bytes) before each cut
  int r;
  while ((r = inflate(&z, Z_BLOCK)) == Z_OK) {
    if ((z.data_type & 128) && !(z.data_type & 64) && (z.data_type & 7) == 0 && z.total_out > 0)
      cuts.push_back({size_t(z.total_in), size_t(z.total_out)});
  }
  inflateEnd(&z);
  ASSERT_EQ(r, Z_STREAM_END);
  const struct {
    size_t plain_at;  // the flush point
    size_t window;
  } kCases[] = {{20000, 20000}, {120000, 32768}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain_at);
    const auto cut = std::find_if(cuts.begin(), cuts.end(), [&](const auto& x) { return x.second == c.plain_at; });
    ASSERT_NE(cut, cuts.end());
    const std::vector<uint8_t> piece(d.begin() + long(cut->first), d.end());
    const std::vector<uint8_t> window(text.begin() + long(c.plain_at - c.window), text.begin() + long(c.plain_at));
    const Encoded e = Raw2Hif(enc_, piece, 6, c.window + text.size() - c.plain_at, &window);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), text.begin() + long(c.plain_at - c.window)));
    for (bool to_stream : {true, false}) {
      bool failed;
      EXPECT_EQ(Hif2Raw(dec_, StoredForm(e.data, e.info), 6, to_stream, &failed), piece);
      EXPECT_FALSE(failed);
    }
    // Without the window the piece's matches into it cannot be resolved.
    EXPECT_FALSE(Raw2Hif(enc_, piece, 6, text.size() - c.plain_at).ok);
  }
  // Init clears the window: a whole stream after a windowed one.
  const std::vector<uint8_t> window(text.begin(), text.begin() + 1000);
  EXPECT_TRUE(Raw2Hif(enc_, d, 6, 1000 + text.size(), &window).ok);
  EXPECT_TRUE(Raw2Hif(enc_, d, 6, text.size()).ok);
  // Lengths out of range fail the next Loop, before any input is asked for.
  const std::vector<uint8_t> big(40000, 'x');
  for (const int32_t bad : {-1, 32769}) {
    SCOPED_TRACE(bad);
    raw2hif_Init(enc_, 6);
    raw2hif_SetWindow(enc_, big.data(), bad);
    EXPECT_LT(raw2hif_Loop(enc_), 0);
    EXPECT_FALSE(Raw2Hif(enc_, d, 6, text.size(), &big, bad).ok);
  }
}

// Information written before the lengths were left to the caller records
// them: hif2raw stops asking for data at the recorded length, and rebuilds
// as before.
TEST_F(CApi, InformationWithRecordedLengthsStillRebuilds) {
  const std::vector<uint8_t> text = test::SampleText(20000, 9);
  std::vector<uint8_t> stream = test::ZlibDeflate(text, 6);
  stream.insert(stream.end(), {0x55, 0xAA});  // kept as trailing bytes
  const std::vector<uint8_t> info = {0xd2, 0xd9, 0x2b, 0xa0, 0x9c, 0x01, 0x59, 0xe4, 0xb4, 0xb3,
                                     0x06, 0x20, 0x02, 0x55, 0xaa, 0x7f, 0xf5, 0x11, 0x20};
  for (bool to_stream : {true, false}) {
    bool failed;
    EXPECT_EQ(Hif2Raw(dec_, StoredForm(text, info), 6, to_stream, &failed), stream);
    EXPECT_FALSE(failed);
  }
}

TEST_F(CApi, ErrorsAreNegativeResults) {
  // Not deflate: raw2hif ends with a negative result.
  const std::vector<uint8_t> junk = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(Raw2Hif(enc_, junk, 6, 0).ok);
  EXPECT_FALSE(Raw2Hif(enc_, {}, 6, 0).ok);
  // Damaged information, short data and foreign data: hif2raw fails.
  const std::vector<uint8_t> text = test::SampleText(50000, 8);
  const std::vector<uint8_t> d = test::ZlibDeflate(text, 6);
  const Encoded e = Raw2Hif(enc_, d, 6, text.size());
  ASSERT_TRUE(e.ok);
  bool failed;
  std::vector<uint8_t> bad_info = e.info;
  bad_info[0] ^= 0x40;
  EXPECT_TRUE(Hif2Raw(dec_, StoredForm(text, bad_info), 6, true, &failed).empty());
  EXPECT_TRUE(failed);
  // (The information leaves the data's length to the caller: one byte
  // less or more fails the rebuild.)
  std::vector<uint8_t> short_text(text.begin(), text.end() - 1);
  Hif2Raw(dec_, StoredForm(short_text, e.info), 6, true, &failed);
  EXPECT_TRUE(failed);
  std::vector<uint8_t> long_text = text;
  long_text.push_back('x');
  Hif2Raw(dec_, StoredForm(long_text, e.info), 6, true, &failed);
  EXPECT_TRUE(failed);
  std::vector<uint8_t> other = text;
  other[1234] ^= 0x20;
  Hif2Raw(dec_, StoredForm(other, e.info), 6, true, &failed);
  EXPECT_TRUE(failed);
  // The handles recover on the next Init.
  EXPECT_EQ(Hif2Raw(dec_, StoredForm(text, e.info), 6, false, &failed), d);
}

}  // namespace
}  // namespace zarnu::reflate
