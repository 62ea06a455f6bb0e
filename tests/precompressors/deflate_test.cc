// The deflate precompressor through its interface: finding, verifying and
// restoring zlib-made streams and others, on fixtures made at test time.
#include <algorithm>

#include <gtest/gtest.h>

#include "codecs/codec_libraries.h"
#include "deflate_fixtures.h"
#include "png_fixture.h"
#include "precompressors/precompressor_errors.h"
#include "reflate/reflate.h"

namespace zarnu::deflate_test {
namespace {

class DeflateEnvironment : public testing::Environment {
 public:
  void SetUp() override { LoadCodecLibraries(); }
  void TearDown() override { ReleaseCodecLibraries(); }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new DeflateEnvironment);

TEST(DeflateHeader, LevelClasses) {
  EXPECT_EQ(HeaderLevel(0x78, 0x01), 1);
  EXPECT_EQ(HeaderLevel(0x78, 0x5E), 5);
  EXPECT_EQ(HeaderLevel(0x78, 0x9C), 6);
  EXPECT_EQ(HeaderLevel(0x78, 0xDA), 9);
  EXPECT_EQ(HeaderLevel(0x68, 0xDA), 0);
  EXPECT_EQ(HeaderLevel(0x78, 0x00), 0);
  const std::vector<std::pair<uint8_t, std::vector<int>>> classes = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {1, {1}}, {5, {2, 3, 4, 5}}, {6, {6}}, {9, {7, 8, 9}}, {3, {}}};
  for (const auto& [h, levels] : classes) {
    std::vector<int> got;
    for (int l = 1; l <= 9; ++l)
      if (LevelMatches(l, h)) got.push_back(l);
    EXPECT_EQ(got, levels) << "class " << int(h);
  }
}

// Every one of the 81 settings: zlib streams made with it are found after
// their header, reproduced by a setting of the level class the header
// allows, and restored to the identical bytes.
// The longer text makes one block at the higher memory levels: the trials
// after the first are then screened by their tokens before zlib runs.
TEST(DeflateZlib, EveryLevelAndMemoryLevelIsReproduced) {
  THarness h("zlib");
  for (const size_t size : {size_t{6000}, size_t{24000}}) {
    const Bytes text = TextData(size, 7);
    for (int level = 1; level <= 9; ++level) {
      for (int mem = 1; mem <= 9; ++mem) {
        SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level) + " memlevel " +
                     std::to_string(mem));
        Bytes data = Concat({Bytes{'h', 'd', 'r'}, Deflate(text, level, mem, 15), Bytes{'t', 'l'}});
        h.output.SetPosition(0);
        h.info1.SetCount(0);
        auto records = h.Scan(data);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ActualPosition, 5u);
        EXPECT_EQ(records[0].UnpackedSize, text.size());
        EXPECT_EQ(records[0].Codec, 0);
        EXPECT_EQ(records[0].Checksum, CRC32(data.data() + 5, records[0].OriginalSize));
        const auto kept = h.RoundTrip(data, records);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].Codec, 0);
        EXPECT_TRUE(LevelMatches(kept[0].Option / 10, HeaderLevel(data[3], data[4])));
        // Exact setting or one that writes the same bytes.
        EXPECT_EQ(Deflate(text, kept[0].Option / 10, kept[0].Option % 10), Bytes(data.begin() + 5, data.end() - 6));
      }
    }
  }
}

// Raw streams (no header) at chunk offsets 0 and 1 have no level class:
// every setting is a candidate.
TEST(DeflateZlib, StreamsAtOffsetZeroAndOneTryAllSettings) {
  const Bytes text = TextData(5000, 3);
  for (const Bytes& prefix : {Bytes{}, Bytes{0x78}}) {
    THarness h("zlib");
    Bytes data = Concat({prefix, Deflate(text, 8, 3), Bytes(40, 0)});
    auto records = h.Scan(data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ActualPosition, prefix.size());
    const auto kept = h.RoundTrip(data, records);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Deflate(text, kept[0].Option / 10, kept[0].Option % 10), Deflate(text, 8, 3));
  }
}

// Restoring in place while deflate's output runs ahead of its input (stored
// blocks for incompressible parts) must not overwrite unread data.
TEST(DeflateZlib, InPlaceRestoreWithIncompressibleMiddle) {
  const Bytes plain = Concat({TextData(40000, 61), RandomData(150000, 62), TextData(200000, 63)});
  Bytes data = Deflate(plain, 6, 8);
  THarness h("zlib");
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].UnpackedSize, plain.size());
  const auto kept = h.RoundTrip(data, records);  // restores in place too
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Codec, 0);
}

// A header that claims the wrong level keeps zlib from trying the right
// one: the stream is handed on to the reflate codec.
TEST(DeflateZlib, HeaderClassRestrictsTheLevels) {
  const Bytes text = TextData(8000, 5);
  Bytes data = Deflate(text, 9, 8, 15);
  data[1] = 0x01;  // class 1: level 1 only
  THarness h("zlib");
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  h.Process(records[0]);
  EXPECT_EQ(records[0].Codec, 1);
  data[1] = 0xDA;  // the true class
  TEncodeSI rec = records[0];
  rec.Codec = 0;
  rec.Status = 0;
  h.Process(rec);
  EXPECT_EQ(rec.Status, 3);
  EXPECT_EQ(rec.Codec, 0);
  EXPECT_GE(rec.Option, 71);
}

TEST(DeflateZlib, KnownOptionAndHistoryOutcomes) {
  const Bytes text = TextData(7000, 9);
  Bytes data = Concat({Bytes{1, 2, 3}, Deflate(text, 4, 6)});
  THarness h("zlib");
  const auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  struct TCase {
    uint8_t status, option, codec;
    uint8_t want_status, want_option, want_codec;
  };
  // Status 1: only the given option is tried. Status 2/3 (from the
  // history) with codec 0: kept as they are, nothing is recompressed.
  for (const TCase& c : {TCase{1, 46, 0, 3, 46, 0}, TCase{1, 47, 0, 0, 47, 1}, TCase{3, 99, 0, 3, 99, 0},
                         TCase{2, 46, 0, 2, 46, 0}}) {
    TEncodeSI rec = records[0];
    rec.Status = c.status;
    rec.Option = c.option;
    rec.Codec = c.codec;
    h.Process(rec);
    if (c.want_codec == 1 && rec.Codec == 1 && rec.Status == 3) continue;  // reflate took it
    EXPECT_EQ(rec.Status, c.want_status) << int(c.status) << "/" << int(c.option);
    EXPECT_EQ(rec.Option, c.want_option);
    EXPECT_EQ(rec.Codec, c.want_codec);
  }
}

// python's zipfile and a PNG written with python's zlib: every member and
// the image data are zlib-made and come back exactly.
TEST(DeflateZlib, ZipAndPngFromPython) {
  TTempDir dir;
  WriteFile(dir / "a.txt", TextData(30000, 1));
  WriteFile(dir / "b.txt", TextData(12000, 2));
  ASSERT_TRUE(RunShell("cd " + dir.Path() +
                  " && python3 -c \"import zipfile,zlib,struct\n"
                  "z=zipfile.ZipFile('t.zip','w',zipfile.ZIP_DEFLATED)\n"
                  "z.write('a.txt'); z.write('b.txt', compresslevel=9); z.close()\n"
                  "w,h=64,48\n"
                  "raw=b''.join(b'\\\\x00'+bytes((x*y+x)%256 for x in range(w*3)) for y in range(h))\n"
                  "def ch(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                  "png=b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
                  "+ch(b'IDAT',zlib.compress(raw,9))+ch(b'IEND',b'')\n"
                  "open('t.png','wb').write(png)\""));
  for (const auto& [file, streams] : std::vector<std::pair<std::string, size_t>>{{"t.zip", 2}, {"t.png", 1}}) {
    SCOPED_TRACE(file);
    Bytes data = ReadFile(dir / file);
    THarness h("zlib");
    auto records = h.Scan(data);
    ASSERT_EQ(records.size(), streams);
    const auto kept = h.RoundTrip(data, records);
    EXPECT_EQ(kept.size(), streams);
    for (const auto& r : kept) EXPECT_EQ(r.Codec, 0);
  }
}

// PNGs as libpng writes them by default: Z_FILTERED for filtered rows and
// the zlib window cut down to the image size, settings outside the 81. Each
// image's stream is still reproduced by zlib (filtered ones by an option
// value of 100 and up: one byte instead of restore information) and
// restored exactly.
TEST(DeflateZlib, PngFromLibpngIsReproducedByZlib) {
  struct TCase {
    const char* name;
    TPngKind kind;
    uint32_t width, height;
    bool wide;  // only a setting beyond the 81 reproduces it
  };
  for (const TCase& c : {TCase{"rgb, small window", TPngKind::kRgb, 40, 30, true},
                         TCase{"palette, small window", TPngKind::kPalette, 300, 200, false},
                         TCase{"rgb, full window", TPngKind::kRgb, 300, 200, true}}) {
    SCOPED_TRACE(c.name);
    Bytes data = WritePng(c.kind, c.width, c.height, 5);
    THarness h("zlib");
    auto records = h.Scan(data);
    ASSERT_EQ(records.size(), 1u);
    const auto kept = h.RoundTrip(data, records);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Codec, 0);
    if (c.wide) {
      EXPECT_GE(kept[0].Option, 100);
    }
  }
  // Values past the last wide setting are damage.
  TMemoryStream block;
  block.WriteBuffer("abcdefgh", 8);
  TMemoryStream out;
  THarness h("zlib");
  for (const uint8_t option : {uint8_t{226}, uint8_t{255}}) {
    TDecodeSI bad{0, 8, 1, 0, option, 0};
    EXPECT_THROW(h.pre.Restore(&out, block, h.temp, bad), EZCompressionError) << int{option};
  }
}

// GNU gzip, Info-ZIP zip, pigz and libdeflate write streams that no zlib
// setting reproduces: found, handed on to codec 1, and only kept when the
// reflate codec verified them.
TEST(DeflateZlib, OtherEncodersAreFoundAndHandedOn) {
  TTempDir dir;
  WriteFile(dir / "in.txt", TextData(150000, 11));
  struct TTool {
    std::string tool, command, output;
  };
  const std::vector<TTool> tools = {{"gzip", "gzip -9 -c in.txt > g.gz", "g.gz"},
                                    {"zip", "zip -q -9 z.zip in.txt", "z.zip"},
                                    {"pigz", "pigz -6 -b 64 -c in.txt > p.gz", "p.gz"},
                                    {"libdeflate-gzip", "libdeflate-gzip -12 -c in.txt > l.gz", "l.gz"}};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.tool);
    if (!HaveTool(t.tool)) {
      ADD_FAILURE() << t.tool << " is not installed";
      continue;
    }
    ASSERT_TRUE(RunShell("cd " + dir.Path() + " && " + t.command));
    Bytes data = ReadFile(dir / t.output);
    THarness h("zlib,reflate");
    auto records = h.Scan(data);
    ASSERT_GE(records.size(), 1u);
    uint64_t unpacked = 0;
    for (const auto& r : records) unpacked += r.UnpackedSize;
    EXPECT_EQ(unpacked, 150000u);
    const auto kept = h.RoundTrip(data, records);
    for (const auto& r : records) {
      if (r.Status != 3) {
        EXPECT_EQ(r.Codec, 1) << "left without handing on";
      }
    }
    if (h.pre.Available[1]) {
      EXPECT_EQ(kept.size(), records.size()) << "reflate left streams raw";
    }
  }
}

// A stream that breaks after its first blocks is taken up to the last
// complete block; zlib cannot reproduce a stream without a final block, so
// it is never kept by codec 0.
TEST(DeflateZlib, BrokenStreamEndsAtLastCompleteBlock) {
  const Bytes a = TextData(20000, 21), b = TextData(20000, 22);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes stream(100000);
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  z.next_in = const_cast<Bytef*>(a.data());
  z.avail_in = static_cast<uInt>(a.size());
  ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);  // ends with an empty stored block
  const size_t good = z.total_out;
  z.next_in = const_cast<Bytef*>(b.data());
  z.avail_in = static_cast<uInt>(b.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  stream[good] = 0xFF;  // final block of the reserved type 11
  Bytes data = Concat({Bytes{9, 9}, stream});

  THarness h("zlib");
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].OriginalSize, good);
  EXPECT_EQ(records[0].UnpackedSize, a.size());
  EXPECT_EQ(h.output.Position(), int64_t(records[0].StorePosition + a.size()));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), h.output.Memory() + records[0].StorePosition));
  const auto kept = h.RoundTrip(data, records);
  for (const auto& r : kept) EXPECT_EQ(r.Codec, 1);
}

// The chunk is the first AvailSize bytes; streams may start only there
// but run on into the look-ahead.
TEST(DeflateZlib, StreamCrossingTheChunkEnd) {
  const Bytes s1 = Deflate(TextData(9000, 31), 6, 8), s2 = Deflate(TextData(9000, 32), 6, 8);
  Bytes data = Concat({Bytes(100, 0), s1, Bytes(50, 0), s2});
  const uint32_t avail = static_cast<uint32_t>(100 + s1.size() / 2);
  THarness h("zlib");
  auto records = h.Scan(data, avail);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ActualPosition, 100u);
  EXPECT_EQ(records[0].OriginalSize, s1.size());
  EXPECT_EQ(h.RoundTrip(data, records).size(), 1u);
}

// A stream whose decompressed size exceeds the limit stays raw, from the
// own search and from candidates alike.
TEST(DeflateZlib, DecompressionIsBounded) {
  const Bytes zeros(3 << 20, 0);
  // Zeros alone make a fixed-code block; a little text forces dynamic codes.
  const Bytes plain = Concat({TextData(3000, 1), zeros});
  Bytes data = Deflate(plain, 9, 9);
  for (const auto& [limit, found] : std::vector<std::pair<uint32_t, size_t>>{{2u << 20, 0}, {4u << 20, 1}}) {
    THarness h("zlib", limit);
    TCandidateSI c{0, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(plain.size()), 1, 0, 0, 0, 0};
    h.info2.Add(&c);
    auto records = h.Scan(data);
    // The own search and the candidate find the same stream.
    EXPECT_EQ(records.size(), 2 * found) << limit;
    for (auto& r : records) EXPECT_EQ(r.UnpackedSize, plain.size());
  }
}

// Candidates announce streams the own search cannot find (fixed codes,
// short streams); they are honoured even when no codec is named.
TEST(DeflateZlib, CandidatesAreTaken) {
  const Bytes small_text = {'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l',
                            'o', ' ', 'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o', '!'};
  const Bytes fixed = Deflate(small_text, 6, 8);
  ASSERT_EQ(fixed[0] & 6, 2);  // fixed Huffman codes
  Bytes data = Concat({Bytes(20, 0xEE), fixed, Bytes(20, 0xEE)});
  const int64_t mem_pos = 1000;
  THarness h("");
  auto add = [&](int64_t pos, uint8_t id, uint32_t old_size) {
    TCandidateSI c{pos, old_size, static_cast<uint32_t>(small_text.size()), id, 0, 0, 0, 0};
    h.info2.Add(&c);
  };
  add(mem_pos + 20, 1, static_cast<uint32_t>(fixed.size()));
  add(mem_pos + 20, 2, static_cast<uint32_t>(fixed.size()));  // for another precompressor
  add(mem_pos - 5, 1, 10);                                     // before the chunk
  add(mem_pos + 40, 1, 1000);                                  // beyond the view
  auto records = h.Scan(data, UINT32_MAX, mem_pos);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ActualPosition, 20u);
  EXPECT_EQ(records[0].OriginalSize, fixed.size());
  const auto kept = h.RoundTrip(data, records);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Codec, 0);
}

TEST(DeflateZlib, MethodNamesEnableCodecs) {
  const Bytes s = Deflate(TextData(5000, 41), 6, 8);
  for (const auto& [methods, count] :
       std::vector<std::pair<std::string, size_t>>{{"", 0}, {"zli", 0}, {"ZLIB", 1}, {"lz4,zlib", 1}}) {
    Bytes data = s;
    THarness h(methods);
    EXPECT_EQ(h.Scan(data).size(), count) << methods;
  }
  THarness h("reflate");
  Bytes data = s;
  const auto records = h.Scan(data);
  EXPECT_EQ(records.size(), h.pre.Enabled[1] ? 1u : 0u);
  for (const auto& r : records) EXPECT_EQ(r.Codec, 1);
}

TEST(DeflateZlib, DamagedRestoreRecordsRaise) {
  THarness h("zlib");
  TMemoryStream block;
  block.WriteBuffer("abcdefgh", 8);
  TMemoryStream out;
  TDecodeSI bad_option{0, 8, 1, 0, 50, 0};
  EXPECT_THROW(h.pre.Restore(&out, block, h.temp, bad_option), EZCompressionError);
  TDecodeSI outside{4, 8, 1, 0, 66, 0};
  EXPECT_THROW(h.pre.Restore(&out, block, h.temp, outside), ERestoreError);
  TDecodeSI codec7{0, 8, 1, 7, 1, 0};
  EXPECT_THROW(h.pre.Restore(&out, block, h.temp, codec7), ERestoreError);
  if (h.pre.Available[1]) {
    TDecodeSI reflate_bad_count{0, 8, 1, 1, 6, 0};  // count "abcd" far beyond the 4 bytes after it
    EXPECT_THROW(h.pre.Restore(&out, block, h.temp, reflate_bad_count), Exception);
  }
}

}  // namespace
}  // namespace zarnu::deflate_test

namespace zarnu::deflate_test {
namespace {

// The reflate codec on a GNU gzip stream: its restore
// information is made anew on every run, a known level is used as it is,
// and a known failure stays raw.
TEST(DeflateReflate, RestoreInformationAndKnownOutcomes) {
  TTempDir dir;
  WriteFile(dir / "in.txt", TextData(120000, 12));
  ASSERT_TRUE(RunShell("cd " + dir.Path() + " && gzip -9 -c in.txt > g.gz"));
  Bytes data = ReadFile(dir / "g.gz");
  THarness h("zlib,reflate");
  if (!h.pre.Available[1]) GTEST_SKIP() << "the reflate library is not available";
  const auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  const int64_t scanned_end = h.output.Position();

  TEncodeSI rec = records[0];
  rec.Codec = 1;  // as when no zlib setting matched
  h.Process(rec);
  ASSERT_EQ(rec.Codec, 1);
  ASSERT_EQ(rec.Status, 3);
  EXPECT_GE(rec.Option, 1);
  EXPECT_LE(rec.Option, 9);
  EXPECT_GT(rec.InfoSize, 0u);
  EXPECT_GE(rec.InfoPosition, scanned_end);
  h.ExpectRestores(rec, data.data() + rec.ActualPosition);

  struct TCase {
    uint8_t status, option, want_status, want_option;
  };
  for (const TCase& c : {TCase{3, 4, 3, 4}, TCase{1, 2, 3, 2}, TCase{2, 5, 2, 5}}) {
    TEncodeSI again = records[0];
    again.Codec = 1;
    again.Status = c.status;
    again.Option = c.option;
    h.Process(again);
    EXPECT_EQ(again.Status, c.want_status) << int(c.status);
    EXPECT_EQ(again.Option, c.want_option) << int(c.status);
    if (again.Status == 3) {
      EXPECT_GT(again.InfoSize, 0u);
      EXPECT_NE(again.InfoPosition, rec.InfoPosition);  // made anew, not reused
      h.ExpectRestores(again, data.data() + again.ActualPosition);
    } else {
      EXPECT_EQ(again.InfoSize, 0u);
    }
  }
}

}  // namespace
}  // namespace zarnu::deflate_test

namespace zarnu::deflate_test {
namespace {

// Every raw2hif run the precompressor starts: the level search's trials,
// then the run that keeps the restore information (unless the best trial
// was already such a run).
struct TRaw2hifRun {
  int level;
  uint32_t size;
  bool keep;
};

// Runs the reflate codec on `rec` and returns the raw2hif runs it made;
// the record must verify and restore exactly.
std::vector<TRaw2hifRun> ProcessReflate(THarness& h, TEncodeSI& rec, const Bytes& data) {
  std::vector<TRaw2hifRun> runs;
  h.pre.SetRaw2hifObserver([&](int level, uint32_t size, bool keep) { runs.push_back({level, size, keep}); });
  rec.Codec = 1;
  h.Process(rec);
  h.pre.SetRaw2hifObserver(nullptr);
  EXPECT_EQ(rec.Status, 3);
  if (rec.Status == 3) h.ExpectRestores(rec, data.data() + rec.ActualPosition);
  // The information kept was made by a run over the whole stream at the
  // level the record keeps.
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const TRaw2hifRun& r) {
    return r.keep && r.level == rec.Option && r.size == rec.OriginalSize;
  }));
  return runs;
}

// A stream whose matches the models do not replay, so that the level
// search has something to compare: zlib's level 6 with 200 bytes a third
// of the way in parsed at settings of no level (deflateTune: a chain of 1,
// nice 3), within a block. Every lazy level replays the rest alike, so
// several tie and the level tried first decides. With a level, behind the
// zlib header that level writes, else raw.
Bytes TunedDeflate(const Bytes& data, int mem, int level = 0) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, mem, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const size_t from = data.size() / 3, to = std::min(data.size(), from + 200);
  z.avail_in = static_cast<uInt>(from);
  deflate(&z, Z_NO_FLUSH);
  deflateTune(&z, 4, 4, 3, 1);
  z.avail_in = static_cast<uInt>(to - from);
  deflate(&z, Z_NO_FLUSH);
  deflateTune(&z, 8, 16, 128, 128);  // level 6's own
  z.avail_in = static_cast<uInt>(data.size() - to);
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  if (level == 0) return out;
  const Bytes header = Deflate(Bytes{}, level, 8, 15);
  out.insert(out.begin(), header.begin(), header.begin() + 2);
  const uLong adler = adler32(1, data.data(), static_cast<uInt>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
  return out;
}

// The level search of the reflate codec: it starts at the level the zlib
// header names and walks only the way the header leaves open, trying the
// first block of a stream of several blocks, after a run over the whole
// stream at the starting level. The search stops after that run when the
// library says the level cannot change the result, so each case takes the
// first fixture of a few on which it walks.
TEST(DeflateReflateSearch, HeaderClassSetsStartAndDirection) {
  struct TCase {
    int level;      // zlib level that writes the fixture (and its header)
    int first;      // the level the search must start at
    int direction;  // -1 only down, +1 only up, 0 either way
  };
  for (const TCase& c : {TCase{9, 9, -1}, TCase{1, 1, +1}, TCase{6, 6, 0}}) {
    SCOPED_TRACE("zlib level " + std::to_string(c.level));
    std::vector<TRaw2hifRun> runs;
    TEncodeSI rec;
    std::vector<TRaw2hifRun> trials;
    // Memory levels 5-7: several blocks, the first long enough to hold the
    // stretch no level parses.
    for (int mem = 7; mem >= 5 && trials.size() < 2; --mem) {
      for (uint32_t seed : {31u, 7u, 11u}) {
        THarness h("zlib,reflate");
        if (!h.pre.Available[1]) GTEST_SKIP() << "the reflate library is not available";
        Bytes data = TunedDeflate(TextData(90000, seed), mem, c.level);
        auto records = h.Scan(data);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_EQ(records[0].ActualPosition, 2u);
        rec = records[0];
        runs = ProcessReflate(h, rec, data);
        trials.clear();
        for (const TRaw2hifRun& r : runs)
          if (!r.keep) trials.push_back(r);
        if (trials.size() >= 2) break;
      }
    }
    ASSERT_GE(trials.size(), 2u);
    // The whole stream at the starting level comes first; a run that keeps
    // its information after the trials is one at another level.
    EXPECT_TRUE(runs[0].keep);
    EXPECT_EQ(runs[0].level, c.first);
    EXPECT_EQ(runs[0].size, rec.OriginalSize);
    EXPECT_LE(runs.size(), trials.size() + 2);
    if (runs.size() == trials.size() + 2) {
      EXPECT_NE(runs.back().level, c.first);
    }
    EXPECT_EQ(trials[0].level, c.first);
    for (size_t i = 0; i < trials.size(); ++i) {
      // The trials read the first block only, the same bytes each time.
      EXPECT_EQ(trials[i].size, trials[0].size);
      EXPECT_LT(trials[i].size, rec.OriginalSize);
      EXPECT_GT(trials[i].size, 0u);
      if (i == 0) continue;
      if (c.direction < 0) {
        EXPECT_LT(trials[i].level, trials[i - 1].level);
      } else if (c.direction > 0) {
        EXPECT_GT(trials[i].level, trials[i - 1].level);
      }
      EXPECT_NE(trials[i].level, c.first);
    }
  }
}

// A stream of one block is its own first block: the trials read all of it.
TEST(DeflateReflateSearch, SingleBlockStreamSearchesOnTheWholeStream) {
  THarness h("zlib,reflate");
  if (!h.pre.Available[1]) GTEST_SKIP() << "the reflate library is not available";
  Bytes data = Concat({Bytes{1, 2, 3}, TunedDeflate(TextData(30000, 7), 9), Bytes{4, 5}});
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  TEncodeSI rec = records[0];
  const auto runs = ProcessReflate(h, rec, data);
  ASSERT_GE(runs.size(), 2u);
  // Every trial is a complete run whose information can be kept, so the
  // best one is not computed a second time.
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(runs[i].keep);
    EXPECT_EQ(runs[i].size, rec.OriginalSize);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(runs[j].level, runs[i].level);
  }
}

// When the library says the level could not change its result (or not make
// the information smaller: a stream predicted without a miss), the search
// ends with its first trial, which is kept as the final run; when it could,
// the search goes on to the neighbours.
TEST(DeflateReflateSearch, LevelFreeFirstTrialEndsTheSearch) {
  struct TCase {
    size_t size;
    uint32_t seed;
    int level, mem;  // zlib settings; the search starts at the header's level
    bool tuned;      // zlib tuned to settings of no level, which no model replays
  };
  bool seen[2] = {false, false};
  for (const TCase& c : {TCase{30000, 31, 9, 9, false}, TCase{3000, 32, 6, 8, false}, TCase{30000, 7, 9, 8, true},
                         TCase{3000, 5, 9, 8, true}, TCase{3000, 11, 1, 8, true}}) {
    SCOPED_TRACE("zlib level " + std::to_string(c.level) + " memory level " + std::to_string(c.mem) +
                 (c.tuned ? " tuned" : ""));
    THarness h("zlib,reflate");
    if (!h.pre.Available[1]) GTEST_SKIP() << "the reflate library is not available";
    const Bytes text = TextData(c.size, c.seed);
    Bytes data = c.tuned ? TunedDeflate(text, c.mem, c.level) : Deflate(text, c.level, c.mem, 15);  // one block
    auto records = h.Scan(data);
    ASSERT_EQ(records.size(), 1u);
    TEncodeSI rec = records[0];
    reflate::ReconstructOptions o;
    o.level_hint = c.level;
    reflate::ReconstructResult r;
    ASSERT_EQ(reflate::Reconstruct(data.data() + rec.ActualPosition, rec.OriginalSize, o, r), reflate::Status::kOk);
    const auto runs = ProcessReflate(h, rec, data);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].level, c.level);
    const bool level_free = r.hint_free || r.no_miss;
    if (level_free) {
      EXPECT_EQ(runs.size(), 1u);
    } else {
      EXPECT_GE(runs.size(), 2u);
    }
    seen[level_free] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]) << "the fixtures should show both kinds of result";
}

// A record whose level is known (Status 1, as from a candidate or the
// history) is rebuilt at that level without any search.
TEST(DeflateReflateSearch, KnownLevelSkipsTheSearch) {
  THarness h("zlib,reflate");
  if (!h.pre.Available[1]) GTEST_SKIP() << "the reflate library is not available";
  Bytes data = Deflate(TextData(20000, 33), 9, 8, 15);
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  for (const uint8_t level : {uint8_t{4}, uint8_t{9}}) {
    TEncodeSI rec = records[0];
    rec.Status = 1;
    rec.Option = level;
    const auto runs = ProcessReflate(h, rec, data);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].level, level);
  }
}

}  // namespace
}  // namespace zarnu::deflate_test

namespace zarnu::deflate_test {
namespace {

// Damaged reflate records (as from a damaged container) either raise or
// rebuild something; restoring in place never writes outside the stored
// bytes, and a failure leaves Size as it was.
TEST(DeflateReflate, DamagedStoredFormStaysInsideItsBytes) {
  TTempDir dir;
  WriteFile(dir / "in.txt", TextData(60000, 14));
  ASSERT_TRUE(RunShell("cd " + dir.Path() + " && gzip -9 -c in.txt > g.gz"));
  Bytes data = ReadFile(dir / "g.gz");
  THarness h("reflate");
  if (!h.pre.Available[1]) GTEST_SKIP() << "the reflate library is not available";
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  TEncodeSI rec = records[0];
  h.Process(rec);
  ASSERT_EQ(rec.Status, 3);
  const Bytes good = h.Stored(rec);
  const size_t info_at = 4 + rec.UnpackedSize;
  uint32_t x = 77;
  for (int variant = 0; variant < 24; ++variant) {
    Bytes bad = good;
    if (variant == 0) bad.resize(info_at);                        // no restore information
    if (variant == 1) bad.resize(info_at + rec.InfoSize / 2);     // half of it
    if (variant == 2) bad.erase(bad.begin() + 4, bad.begin() + 1004);  // data shorter than its count
    for (int f = 0; variant >= 3 && f < variant; ++f) {           // flipped bytes in the information
      x = x * 1103515245u + 12345u;
      bad[info_at + (x >> 8) % rec.InfoSize] ^= static_cast<uint8_t>(1 + (x >> 24) % 255);
    }
    const Bytes guard(16, 0xC3);
    const Bytes framed = Concat({guard, bad, guard});
    TMemoryStream block;
    block.WriteBuffer(framed.data(), static_cast<int64_t>(framed.size()));
    TDecodeSI d{static_cast<uint32_t>(guard.size()), static_cast<uint32_t>(bad.size()), 1, 1, rec.Option, 0};
    try {
      h.pre.Restore(nullptr, block, h.temp, d);
      EXPECT_LE(d.Size, bad.size()) << variant;
    } catch (const Exception&) {
      EXPECT_EQ(d.Size, bad.size()) << variant;
    }
    const uint8_t* m = block.Memory();
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), m)) << variant;
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), m + framed.size() - guard.size())) << variant;
  }
}

}  // namespace
}  // namespace zarnu::deflate_test

#include <thread>

namespace zarnu::deflate_test {
namespace {

// Records of one slot verified by several workers at once, each with its
// own precompressor and scratch stream, sharing the slot's buffers and the
// statistics: reflate appends its restore information under the output's
// lock, and every stream still restores exactly.
TEST(DeflateConcurrency, WorkersVerifyRecordsOfOneSlot) {
  TTempDir dir;
  Bytes data;
  for (int i = 0; i < 8; ++i) {
    WriteFile(dir / "in.txt", TextData(30000, 200 + i));
    ASSERT_TRUE(RunShell("cd " + dir.Path() + " && " + (i % 2 ? "gzip -9" : "python3 -m gzip") +
                         " < in.txt > o.gz 2>/dev/null || gzip -9 < in.txt > o.gz"));
    const Bytes g = ReadFile(dir / "o.gz");
    data.insert(data.end(), g.begin(), g.end());
  }
  THarness h("zlib,reflate");
  auto records = h.Scan(data);
  ASSERT_EQ(records.size(), 8u);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      TZlibPrecompressor pre("zlib,reflate");
      TMemoryStream temp;
      for (size_t i = static_cast<size_t>(w); i < records.size(); i += 4) {
        // Odd records go straight to the reflate codec.
        if (i % 2 && pre.Available[1]) records[i].Codec = 1;
        pre.Process(h.stats, *h.view, h.output, temp, records[i]);
      }
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& r : records) {
    EXPECT_EQ(r.Status, h.pre.Available[1] || r.Codec == 0 ? 3 : 0);
    if (r.Status == 3) h.ExpectRestores(r, data.data() + r.ActualPosition);
  }
}

}  // namespace
}  // namespace zarnu::deflate_test
