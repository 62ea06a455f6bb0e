// Deflate streams longer than a slot's view: the scan cuts such a stream at
// a byte-aligned block boundary past its chunk, and the next slot describes
// the rest as a piece that begins with the 32 KiB window before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codecs/codec_libraries.h"
#include "container/container_format.h"
#include "container/pipeline.h"
#include "deflate_fixtures.h"
#include "precompressors/builtin_precompressors.h"
#include "support/memory_stream.h"

namespace zarnu::deflate_test {
namespace {

class PiecesEnvironment : public testing::Environment {
 public:
  void SetUp() override { LoadCodecLibraries(); }
  void TearDown() override { ReleaseCodecLibraries(); }
};
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PiecesEnvironment);

constexpr uint32_t kWindow = 32768;

// Text with stretches of noise, so that the stream has many blocks and
// compresses only about 3:1.
Bytes MixedData(size_t size, uint32_t seed) {
  Bytes out;
  for (uint32_t i = 0; out.size() < size; ++i) {
    const Bytes text = TextData(60000, seed + i), noise = RandomData(15000, seed + i);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), noise.begin(), noise.end());
  }
  out.resize(size);
  return out;
}

// Compressed offsets of the byte-aligned boundaries between the blocks of
// a raw deflate stream.
std::vector<uint32_t> AlignedBoundaries(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes buf(1 << 16);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<uint32_t> out;
  for (;;) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    if (inflate(&z, Z_BLOCK) != Z_OK) break;
    if ((z.data_type & 128) != 0 && (z.data_type & 7) == 0 && z.total_in > 0)
      out.push_back(static_cast<uint32_t>(z.total_in));
  }
  inflateEnd(&z);
  return out;
}

// Two slots by hand: the first view's chunk ends a third into the stream
// and the view itself before its end; the second view starts at the chunk
// end and takes the stream over.
TEST(DeflatePieces, StreamGoesOnInTheNextSlotWithItsWindow) {
  const Bytes plain = MixedData(1200000, 3);
  const Bytes stream = Deflate(plain, 6, 8);
  const uint32_t lead = 100;
  Bytes data = Concat({RandomData(lead, 1), stream, RandomData(50, 2)});
  const uint32_t chunk = lead + static_cast<uint32_t>(stream.size() / 3);
  const std::vector<uint32_t> bounds = AlignedBoundaries(stream);
  const auto cut_at = std::find_if(bounds.begin(), bounds.end(), [&](uint32_t b) { return lead + b >= chunk; });
  ASSERT_NE(cut_at, bounds.end()) << "no byte-aligned block boundary past the chunk";
  const uint32_t cut = *cut_at;

  Bytes view(data.begin(), data.begin() + chunk + static_cast<long>(stream.size() / 3));
  THarness first;
  std::vector<TEncodeSI> records = first.Scan(view, chunk);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ActualPosition, lead);
  EXPECT_EQ(records[0].OriginalSize, cut);
  const uint32_t head_plain = records[0].UnpackedSize;
  TContinuation c;
  ASSERT_TRUE(first.pre.TakeContinuation(c));
  EXPECT_EQ(c.Position, int64_t{lead} + cut);
  EXPECT_EQ(c.ID, THarness::kID);
  ASSERT_EQ(c.History.size(), kWindow);
  EXPECT_TRUE(std::equal(c.History.begin(), c.History.end(), plain.begin() + (head_plain - kWindow)));
  EXPECT_FALSE(first.pre.TakeContinuation(c)) << "a continuation is handed on once";
  ASSERT_EQ(first.RoundTrip(view, records).size(), 1u);

  // The next slot's view: the rest of the input, its last chunk.
  Bytes rest(data.begin() + chunk, data.end());
  THarness second;
  second.Scan(rest, UINT32_MAX, chunk);
  second.pre.ScanContinuation(THarness::kID, *second.view, chunk, static_cast<uint32_t>(rest.size()),
                              static_cast<uint32_t>(rest.size()), second.output, second.temp, c, second.info1);
  second.info1.Sort();
  std::vector<TEncodeSI> all(static_cast<size_t>(second.info1.Count()));
  for (int i = 0; i < second.info1.Count(); ++i) second.info1.Get(&all[static_cast<size_t>(i)], i);
  const auto piece = std::find_if(all.begin(), all.end(), [](const TEncodeSI& r) { return r.Reserved != 0; });
  ASSERT_NE(piece, all.end());
  EXPECT_EQ(piece->ActualPosition, lead + cut - chunk);
  EXPECT_EQ(piece->OriginalSize, stream.size() - cut);
  EXPECT_EQ(piece->Reserved, kWindow);
  EXPECT_EQ(piece->UnpackedSize, kWindow + plain.size() - head_plain);
  EXPECT_FALSE(second.pre.TakeContinuation(c)) << "the stream ends in this view";
  const std::vector<TEncodeSI> kept = second.RoundTrip(rest, all);
  const auto stored = std::find_if(kept.begin(), kept.end(), [](const TEncodeSI& r) { return r.Reserved != 0; });
  ASSERT_NE(stored, kept.end()) << "the piece was not verified";
  EXPECT_EQ(stored->Codec, 1);
  // With its true window the piece costs about what the whole stream does.
  EXPECT_LT(uint64_t{stored->InfoSize} * 500, stored->UnpackedSize) << stored->InfoSize;
}

// A long stream inside one view is split at byte-aligned block boundaries
// into pieces that workers describe at once; each piece after the first
// carries the 32 KiB before it, and together they restore the stream.
// Pieces start inside the chunk: with the chunk ending halfway through the
// stream, the last piece runs on to the stream's end.
TEST(DeflatePieces, LongStreamIsDescribedInPieces) {
  if (!HaveTool("pigz")) GTEST_SKIP() << "pigz is not installed";
  TTempDir dir;
  const Bytes plain = MixedData(900000, 11);
  WriteFile(dir / "plain", plain);
  ASSERT_TRUE(RunShell("pigz -6 -n -c " + (dir / "plain") + " > " + (dir / "plain.gz")));
  Bytes data = ReadFile(dir / "plain.gz");
  const uint32_t piece = 64 << 10;
  for (const uint32_t chunk : {static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size() / 2)}) {
    SCOPED_TRACE(chunk);
    THarness h;
    h.pre.SetPieceSize(piece);
    std::vector<TEncodeSI> records = h.Scan(data, chunk);
    ASSERT_GE(records.size(), 2u);
    const std::vector<uint32_t> bounds =
        AlignedBoundaries(Bytes(data.begin() + records[0].ActualPosition, data.end()));
    uint64_t plain_seen = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const TEncodeSI& r = records[i];
      SCOPED_TRACE(i);
      EXPECT_LT(r.ActualPosition, chunk);
      EXPECT_EQ(r.Reserved, i == 0 ? 0u : kWindow);
      if (i > 0) {
        EXPECT_EQ(r.ActualPosition, records[i - 1].ActualPosition + records[i - 1].OriginalSize);
        EXPECT_EQ(r.Codec, 1);
        const uint32_t at = r.ActualPosition - records[0].ActualPosition;
        EXPECT_TRUE(std::binary_search(bounds.begin(), bounds.end(), at)) << "not a byte-aligned block boundary";
      }
      if (i + 1 < records.size()) {
        EXPECT_GE(r.OriginalSize, piece);
      }
      const uint8_t* m = h.output.Memory() + r.StorePosition;
      ASSERT_LE(plain_seen + r.UnpackedSize - r.Reserved, plain.size());
      EXPECT_TRUE(std::equal(m, m + r.UnpackedSize, plain.begin() + static_cast<long>(plain_seen - r.Reserved)))
          << "a piece's data is not its window and its own bytes";
      plain_seen += r.UnpackedSize - r.Reserved;
    }
    EXPECT_EQ(plain_seen, plain.size()) << "the pieces do not cover the stream";
    EXPECT_EQ(h.RoundTrip(data, records).size(), records.size()) << "a piece was not verified";
  }
}

// Without a set piece size a stream that ends in the view is split into
// pieces of at least 1 MiB of compressed input (about an eighth of it, up
// to 4 MiB), so that a stream of a few MiB is already shared out. One from
// a greedy parser (far matches of length 3) keeps 4 MiB pieces (gzip -1),
// unless its writer starts afresh from a preset window every 128 KiB of
// input (pigz -1): then it is cut only where a sync flush ends such a run.
TEST(DeflatePieces, DefaultPiecesOfAFewMiBStream) {
  if (!HaveTool("pigz") || !HaveTool("gzip")) GTEST_SKIP() << "pigz or gzip is not installed";
  TTempDir dir;
  WriteFile(dir / "plain", MixedData(5000000, 17));
  struct Case {
    const char* command;
    bool whole;
    bool at_sync_flush;
  };
  for (const Case& c : {Case{"pigz -6", false, false}, Case{"pigz -1", false, true}, Case{"gzip -1", true, false}}) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(RunShell(std::string(c.command) + " -n -c " + (dir / "plain") + " > " + (dir / "plain.gz")));
    Bytes data = ReadFile(dir / "plain.gz");
    ASSERT_GT(data.size(), size_t{TZlibPrecompressor::kMinPieceSize} * 3 / 2);
    ASSERT_LT(data.size(), size_t{TZlibPrecompressor::kMaxPieceSize});
    THarness h;
    std::vector<TEncodeSI> records = h.Scan(data);
    ASSERT_EQ(records.size() == 1, c.whole) << records.size() << " records";
    uint64_t covered = records[0].ActualPosition;
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].ActualPosition, covered);
      covered += records[i].OriginalSize;
      if (i + 1 < records.size()) {
        EXPECT_GE(records[i].OriginalSize, TZlibPrecompressor::kMinPieceSize);
        // pigz ends a block on a byte every 128 KiB of input.
        EXPECT_LT(records[i].OriginalSize, TZlibPrecompressor::kMinPieceSize + (256u << 10));
      }
      if (i > 0 && c.at_sync_flush) {
        const Bytes before(data.begin() + records[i].ActualPosition - 4, data.begin() + records[i].ActualPosition);
        EXPECT_EQ(before, (Bytes{0x00, 0x00, 0xFF, 0xFF})) << "a piece starts after no sync flush";
        EXPECT_EQ((records[i].StorePosition + records[i].Reserved - records[0].StorePosition) % (128u << 10), 0u)
            << "a piece starts inside a run of 128 KiB";
      }
    }
    EXPECT_EQ(covered + 8, data.size()) << "the pieces do not reach the gzip trailer";
    EXPECT_EQ(h.RoundTrip(data, records).size(), records.size()) << "a piece was not verified";
  }
}

// A stream that 7-Zip's encoder model plans (7zz -tgzip, its default
// level) stays whole up to 16 MiB: whole it is described in a few bytes,
// while pieces cut from it would each need a minimum-cost description.
// Here its first block has no far match of length 3 (a 1000-byte pattern
// repeated), and the random bytes after it make stored blocks, so that
// without the model's say it would be cut at one of them.
TEST(DeflatePieces, StreamThe7ZipModelPlansStaysWhole) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  TTempDir dir;
  const Bytes pattern = RandomData(1000, 5);
  Bytes plain;
  for (int i = 0; i < 200; ++i) plain.insert(plain.end(), pattern.begin(), pattern.end());
  plain = Concat({plain, RandomData(2000000, 6)});
  WriteFile(dir / "plain", plain);
  ASSERT_TRUE(RunShell("cd " + dir.Path() + " && 7zz a -tgzip plain.gz plain >/dev/null"));
  Bytes data = ReadFile(dir / "plain.gz");
  ASSERT_GT(data.size(), size_t{TZlibPrecompressor::kMinPieceSize});
  THarness h;
  std::vector<TEncodeSI> records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(h.RoundTrip(data, records).size(), 1u);
  EXPECT_LE(records[0].InfoSize, 64u);
}

// A greedy parser's stream longer than 4 MiB with no restart to cut at
// (gzip -1) is still cut, at any block boundary on a byte, every 4 MiB.
TEST(DeflatePieces, LongGreedyStreamKeeps4MiBPieces) {
  if (!HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
  TTempDir dir;
  WriteFile(dir / "plain", MixedData(16000000, 23));
  ASSERT_TRUE(RunShell("gzip -1 -n -c " + (dir / "plain") + " > " + (dir / "plain.gz")));
  Bytes data = ReadFile(dir / "plain.gz");
  ASSERT_GT(data.size(), size_t{TZlibPrecompressor::kMaxPieceSize} * 5 / 4);
  THarness h;
  std::vector<TEncodeSI> records = h.Scan(data);
  ASSERT_GE(records.size(), 2u);
  // gzip ends a block on a byte only now and then.
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_GE(records[i].OriginalSize, TZlibPrecompressor::kMaxPieceSize);
    EXPECT_LT(records[i].OriginalSize, TZlibPrecompressor::kMaxPieceSize * 3 / 2);
  }
  EXPECT_EQ(records.back().ActualPosition + records.back().OriginalSize + 8, data.size());
  EXPECT_EQ(h.RoundTrip(data, records).size(), records.size()) << "a piece was not verified";
}

// A long stream that zlib itself wrote stays one record: the zlib codec
// reproduces it whole, without restore information.
TEST(DeflatePieces, ZlibMadeStreamStaysWhole) {
  const Bytes plain = MixedData(2000000, 13);
  Bytes data = Concat({RandomData(64, 14), Deflate(plain, 6, 8)});
  THarness h;
  h.pre.SetPieceSize(64 << 10);
  std::vector<TEncodeSI> records = h.Scan(data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].UnpackedSize, plain.size());
  const std::vector<TEncodeSI> kept = h.RoundTrip(data, records);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Codec, 0);
}

// A stream that decompresses to more than the limit is still kept up to
// where the next slot goes on with it, when that comes before the limit.
TEST(DeflatePieces, StreamBeyondTheLimitIsCutBeforeIt) {
  const Bytes plain = MixedData(1200000, 17);
  const Bytes stream = Deflate(plain, 6, 8);
  Bytes data = Concat({RandomData(100, 18), stream});
  const uint32_t chunk = 100 + static_cast<uint32_t>(stream.size() / 4);
  const uint32_t limit = static_cast<uint32_t>(plain.size() * 2 / 3);
  THarness h("zlib,reflate", limit);
  std::vector<TEncodeSI> records = h.Scan(data, chunk);
  ASSERT_EQ(records.size(), 1u) << "the stream was left raw";
  EXPECT_LT(records[0].OriginalSize, stream.size());
  EXPECT_LE(records[0].UnpackedSize, limit);
  TContinuation c;
  ASSERT_TRUE(h.pre.TakeContinuation(c));
  EXPECT_EQ(c.Position, int64_t{100} + records[0].OriginalSize);
  EXPECT_EQ(h.RoundTrip(data, records).size(), 1u);
}

// A continuation that does not lie in this view's chunk, or comes from
// another precompressor, is not taken over.
TEST(DeflatePieces, ForeignOrMisplacedContinuationIsIgnored) {
  Bytes data = Concat({RandomData(300, 4), Deflate(TextData(50000, 5), 6, 8)});
  TContinuation wrong_place, wrong_id;
  wrong_place.Position = 10000 + static_cast<int64_t>(data.size());
  wrong_place.ID = THarness::kID;
  wrong_id.Position = 10000 + 300;
  wrong_id.ID = THarness::kID + 1;
  for (const TContinuation* c : {&wrong_place, &wrong_id}) {
    THarness h;
    const size_t found = h.Scan(data, UINT32_MAX, 10000).size();
    h.pre.ScanContinuation(THarness::kID, *h.view, 10000, static_cast<uint32_t>(data.size()),
                           static_cast<uint32_t>(data.size()), h.output, h.temp, *c, h.info1);
    EXPECT_EQ(h.info1.Count(), static_cast<int>(found));
  }
}

TRunSummary EncodeBytes(const Bytes& input, const TEncodeOptions& options, TMemoryStream& out) {
  TMemoryStream in;
  in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
  in.SetPosition(0);
  return Encode(options, in, out, CreatePrecompressors);
}

Bytes DecodeBytes(TMemoryStream& container, uint32_t threads) {
  container.SetPosition(0);
  EXPECT_TRUE(ReadMagic(container));
  TMemoryStream out;
  TDecodeOptions options;
  options.Threads = threads;
  Decode(options, container, out, CreatePrecompressors);
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// A gzip file whose one stream spans several chunks and batches: every
// piece is stored decompressed, and decode gives the file back. The
// encoder flushes to a byte boundary every 128 KiB, so that each small
// chunk's look-ahead holds a point to go on from (a real 16 MiB look-ahead
// holds hundreds).
TEST(DeflatePieces, StreamAcrossManyChunksIsStoredWhole) {
  if (!HaveTool("pigz")) GTEST_SKIP() << "pigz is not installed";
  TTempDir dir;
  const Bytes plain = MixedData(1800000, 7);
  WriteFile(dir / "plain", plain);
  ASSERT_TRUE(RunShell("pigz -6 -b 128 -n -c " + (dir / "plain") + " > " + (dir / "plain.gz")));
  const Bytes input = Concat({RandomData(777, 8), ReadFile(dir / "plain.gz"), RandomData(333, 9)});
  const uint32_t chunk = 128 << 10;
  ASSERT_GT(input.size(), 4u * chunk);
  for (const uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    TEncodeOptions options;
    options.Method = "zlib,reflate";
    options.ChunkSize = chunk;
    options.Threads = threads;
    TMemoryStream container;
    const TRunSummary summary = EncodeBytes(input, options, container);
    int64_t pieces = 0;
    for (const TCodecCount& c : summary.Precompressed) pieces += c.Streams;
    EXPECT_GE(pieces, static_cast<int64_t>(input.size() / chunk) - 1);
    // Every compressed byte was replaced by what it decompresses to.
    EXPECT_GE(summary.OutputBytes, static_cast<int64_t>(plain.size()));
    EXPECT_TRUE(DecodeBytes(container, threads) == input) << "decode differs";
  }
}

// A stretch the encoder could only store (a chunk's piece that would not
// shrink, so it stays raw) does not end the hand-over: what follows it is
// stored decompressed all the same.
TEST(DeflatePieces, IncompressibleStretchDoesNotEndTheHandOver) {
  if (!HaveTool("pigz")) GTEST_SKIP() << "pigz is not installed";
  TTempDir dir;
  const Bytes plain = Concat({MixedData(300000, 21), RandomData(500000, 22), MixedData(700000, 23)});
  WriteFile(dir / "plain", plain);
  ASSERT_TRUE(RunShell("pigz -6 -n -c " + (dir / "plain") + " > " + (dir / "plain.gz")));
  const Bytes input = ReadFile(dir / "plain.gz");
  TEncodeOptions options;
  options.Method = "zlib,reflate";
  options.ChunkSize = 128 << 10;
  options.Threads = 2;
  TMemoryStream container;
  const TRunSummary summary = EncodeBytes(input, options, container);
  // The stored stretch stays raw at about its own size; everything else
  // was replaced by what it decompresses to.
  EXPECT_GE(summary.OutputBytes, static_cast<int64_t>(plain.size()));
  EXPECT_TRUE(DecodeBytes(container, options.Threads) == input) << "decode differs";
}

}  // namespace
}  // namespace zarnu::deflate_test
