// TOodlePrecompressor through the precompressor interface, with the stand-in
// library loaded by the program's own Oodle binding from a temporary program
// directory: candidates in Info2 -> Scan2 -> Process -> Restore (to a stream
// and in place), compared with the original compressed bytes.
#include "precompressors/oodle_precompressor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/oodle_dll.h"
#include "framework/stat_store.h"
#include "oodle_test_util.h"
#include "precompressors/precompressor_errors.h"
#include "support/checksum.h"

namespace zarnu {
namespace {

using oodletest::NoiseData;
using oodletest::TextData;
using oodletest::TStandinCodec;
using oodletest::TTempDir;

// Serves both as the ID put into candidates and as the index into the stat stores, so
// MakeStatStores must hold at least kOodleID + 1 = 6 entries.
constexpr uint8_t kOodleID = 5;
// Kept away from zero so that absolute and chunk-relative positions cannot be confused: a
// candidate at kMemPos + 300 has to come out as ActualPosition 300.
constexpr int64_t kMemPos = 1'000'000;  // chunks in these tests start here

// One slot's buffers, as the encode driver hands them to a precompressor.
struct TSlot {
  TMemoryStream input;  // chunk plus look-ahead
  TSyncMemoryStream output{int64_t{64} << 20};
  TMemoryStream temp;
  // The stores take and return untyped pointers, so the element size given here must match the
  // struct passed to Add and Get: TEncodeSI for the records Scan2 produces, TCandidateSI for the
  // announcements.
  TInfoStore info1{sizeof(TEncodeSI)};
  TInfoStore info2{sizeof(TCandidateSI)};

  explicit TSlot(const std::vector<uint8_t>& bytes) { input.WriteBuffer(bytes.data(), bytes.size()); }
  // Keeps the order given. Scan2 relies on ascending positions, so a test either announces them
  // that way or goes through the fixture's Scan2, which sorts first.
  void Announce(const std::vector<TCandidateSI>& candidates) {
    for (const TCandidateSI& c : candidates) info2.Add(&c);
  }
  // Returns copies, so what Process later changes in a record does not reach info1.
  std::vector<TEncodeSI> Records() {
    std::vector<TEncodeSI> out(info1.Count());
    for (int i = 0; i < info1.Count(); ++i) info1.Get(&out[i], i);
    return out;
  }
};

// Gives the Oodle entry one store per element of p.Options, in the same order, so
// stats[kOodleID][1] belongs to codec 1. The other five entries stay empty.
TStatStores MakeStatStores(const TPrecompressor& p) {
  TStatStores stores(6);
  for (const auto& values : p.Options)
    stores[kOodleID].push_back(std::make_unique<TStatStore>(values, kStatRange));
  return stores;
}

// With the defaults, status 0 and option 0, the level counts as unknown and Process has to search
// for it. Status 1 announces the level in option.
TCandidateSI Candidate(int64_t position, size_t old_size, size_t new_size, uint8_t codec,
                       uint8_t status = 0, uint8_t option = 0, uint8_t id = kOodleID) {
  TCandidateSI c{};
  c.Position = position;
  c.OldSize = static_cast<uint32_t>(old_size);
  c.NewSize = static_cast<uint32_t>(new_size);
  c.ID = id;
  c.Codec = codec;
  c.Option = option;
  c.Status = status;
  return c;
}

// Restores one verified record from its decompressed bytes, both to a
// stream and in place, and expects the original compressed bytes each time.
void ExpectRestores(TOodlePrecompressor& p, const std::vector<uint8_t>& unpacked,
                    const std::vector<uint8_t>& original, const TEncodeSI& record) {
  constexpr uint32_t kGap = 7;  // the stored bytes do not start the block
  std::vector<uint8_t> block(kGap, 0xEE);
  block.insert(block.end(), unpacked.begin(), unpacked.end());
  block.insert(block.end(), kGap, 0xDD);
  // The entry describes the decompressed bytes: they start at offset 7 and Size is their length.
  // The compressed length is not stored here; Restore has to report it.
  const TDecodeSI entry{kGap, static_cast<uint32_t>(unpacked.size()), record.ID, record.Codec,
                        record.Option, 0};
  TMemoryStream temp;
  {
    TMemoryStream stored;
    stored.WriteBuffer(block.data(), block.size());
    TMemoryStream out;
    // Restore overwrites Size with the length of the rebuilt stream, so both passes start from a
    // fresh copy of the entry.
    TDecodeSI si = entry;
    p.Restore(&out, stored, temp, si);
    EXPECT_EQ(si.Size, original.size());
    // Fatal, because the comparison below would read past the end of a shorter output. It leaves
    // only this helper; the calling test carries on.
    ASSERT_EQ(out.Size(), static_cast<int64_t>(original.size()));
    EXPECT_EQ(std::memcmp(out.Memory(), original.data(), original.size()), 0);
  }
  {
    TMemoryStream stored;
    stored.WriteBuffer(block.data(), block.size());
    TDecodeSI si = entry;
    // A null output selects the in-place mode: the rebuilt stream replaces the decompressed bytes
    // at the entry's position. That only works when it is no longer than they are.
    p.Restore(nullptr, stored, temp, si);
    ASSERT_EQ(si.Size, original.size());
    EXPECT_EQ(std::memcmp(stored.Memory() + kGap, original.data(), original.size()), 0);
    // Nothing beyond the stored bytes is touched.
    const size_t tail = kGap + unpacked.size();
    EXPECT_EQ(std::vector<uint8_t>(stored.Memory() + tail, stored.Memory() + tail + kGap),
              std::vector<uint8_t>(kGap, 0xDD));
  }
}

class OodlePrecompressorTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(ZARNU_STANDIN_OODLE, "liboo2corelinux64.so.9"); }
  // Releases the library while dir_ still exists, since the fixture's members are destroyed only
  // after TearDown.
  void TearDown() override { ReleaseOodleLibrary(); }

  // Makes `library` the program directory's Oodle library, under `name`.
  void Load(const std::string& library, const std::string& name) {
    // SetUp has already loaded a library when a test calls Load again, so the old one is let go
    // before its directory is replaced.
    ReleaseOodleLibrary();
    dir_ = std::make_unique<TTempDir>();
    dir_->Place(library, name);
    LoadOodleLibrary(dir_->Dir());
    // A failure here during SetUp makes GoogleTest skip the test body. When a test calls Load
    // itself, the failure only ends Load.
    ASSERT_TRUE(OodleLoaded());
  }

  // `avail` is the window in which a stream may start, `total` the chunk including look-ahead, in
  // which it must end. Sorting puts the candidates in ascending position, which matters because
  // Scan2 stops at the first one past the window.
  void Scan2(TOodlePrecompressor& p, TSlot& slot, uint32_t avail, uint32_t total) {
    slot.info2.Sort64();
    p.Scan2(kOodleID, slot.input, kMemPos, avail, total, slot.output, slot.temp, slot.info1,
            slot.info2);
  }

  std::unique_ptr<TTempDir> dir_;
  TStandinCodec codec_{ZARNU_STANDIN_OODLE};
};

// ---------------------------------------------------------------------------
// The whole path, once per codec, each with its own compressor number.

struct TCodecCase {
  // The index into CodecNames that candidates and records carry. It is not the number the library
  // knows the codec by: kraken is codec 1 but compressor 8.
  uint8_t codec;
  int compressor;
  int level;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter when a
// case fails.
void PrintTo(const TCodecCase& c, std::ostream* os) {
  *os << TOodlePrecompressor::CodecNames()[c.codec] << " (compressor " << c.compressor
      << ") level " << c.level;
}

class OodleCodecRoundTrip : public OodlePrecompressorTest,
                            public ::testing::WithParamInterface<TCodecCase> {};

TEST_P(OodleCodecRoundTrip, ScanVerifyRestore) {
  const TCodecCase& tc = GetParam();
  const std::vector<uint8_t> raw = TextData(20000, tc.codec);
  const std::vector<uint8_t> packed = codec_.Pack(tc.compressor, tc.level, raw);
  // Noise on both sides means the stream neither starts nor ends the chunk, so an ignored offset
  // or size would show up.
  std::vector<uint8_t> chunk = NoiseData(300, 1);
  chunk.insert(chunk.end(), packed.begin(), packed.end());
  const auto tail = NoiseData(200, 2);
  chunk.insert(chunk.end(), tail.begin(), tail.end());

  TOodlePrecompressor p("");
  TSlot slot(chunk);
  slot.output.SetSize(50);  // the slot output already holds other streams
  slot.output.SetPosition(50);
  slot.Announce({Candidate(kMemPos + 300, packed.size(), raw.size(), tc.codec)});
  // Passing the whole chunk as the window leaves no look-ahead.
  Scan2(p, slot, static_cast<uint32_t>(chunk.size()), static_cast<uint32_t>(chunk.size()));

  const std::vector<TEncodeSI> records = slot.Records();
  ASSERT_EQ(records.size(), 1u);
  TEncodeSI si = records[0];
  EXPECT_EQ(si.ActualPosition, 300u);
  EXPECT_EQ(si.StorePosition, 50u);
  EXPECT_EQ(si.OriginalSize, packed.size());
  EXPECT_EQ(si.UnpackedSize, raw.size());
  // The checksum covers the compressed bytes, not the decompressed ones, so it describes what
  // Restore must rebuild.
  EXPECT_EQ(si.Checksum, CRC32(packed.data(), packed.size()));
  EXPECT_EQ(si.Codec, tc.codec);
  EXPECT_EQ(si.Status, ZARNU_STATUS_FOUND);
  // Scan2 appends at the current position and moves it on: 50 + 20000 = 20050 here.
  EXPECT_EQ(slot.output.Position(), static_cast<int64_t>(50 + raw.size()));
  ASSERT_EQ(std::memcmp(slot.output.Memory() + 50, raw.data(), raw.size()), 0);

  const TStatStores stats = MakeStatStores(p);
  p.Process(stats, slot.input, slot.output, slot.temp, si);
  // Scan2 only proves that the stream decompresses. Process has to recompress it to the same bytes
  // before the record counts as reproduced, and only then is Option a level that Restore can use.
  ASSERT_EQ(si.Status, ZARNU_STATUS_REPRODUCED);
  EXPECT_EQ(si.Option, tc.level);
  ExpectRestores(p, raw, packed, si);
}

// The compressor numbers are not the codec plus 7 throughout: codecs 0 to 2 map to 7, 8 and 9, but
// 3 maps to 11 and 4 to 13. The levels include both ends of the range, 1 and 9.
INSTANTIATE_TEST_SUITE_P(Codecs, OodleCodecRoundTrip,
                         ::testing::Values(TCodecCase{0, 7, 1}, TCodecCase{1, 8, 6},
                                           TCodecCase{2, 9, 9}, TCodecCase{3, 11, 3},
                                           TCodecCase{4, 13, 5}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes and requires them to be unique, so the codec names must keep
                           // to that.
                           return TOodlePrecompressor::CodecNames()[info.param.codec];
                         });

// ---------------------------------------------------------------------------
// Which announcements verify: only the compressor number of the announced
// codec and the right level reproduce the stream.

TEST_F(OodlePrecompressorTest, VerifiesOnlyWithTheRightCompressorAndLevel) {
  const std::vector<uint8_t> raw = TextData(12000, 5);
  const std::vector<uint8_t> kraken6 = codec_.Pack(8, 6, raw);
  const std::vector<uint8_t> kraken4 = codec_.Pack(8, 4, raw);
  // If both levels gave the same bytes, the search could report either one and the expected
  // options below would mean nothing.
  ASSERT_NE(kraken6, kraken4);
  // After the stream, a row holds the announced codec, status and option, then the status and
  // option wanted after Process. A level announced with status 1 is the only one tried: level-6
  // data announced as 4 ends as 1/4, although a search would have found 6. Level 12 lies outside 1
  // to 9 and is left as it was.
  struct {
    const char* name;
    const std::vector<uint8_t>& stream;
    uint8_t codec, status, option;
    uint8_t want_status, want_option;
  } const cases[] = {
      {"kraken found", kraken6, 1, 0, 0, 3, 6},
      {"kraken data announced as selkie", kraken6, 3, 0, 0, 0, 0},
      {"kraken data announced as mermaid", kraken6, 2, 0, 0, 0, 0},
      {"codec 7 is taken but never verified", kraken6, 7, 0, 0, 0, 0},
      {"status 1 option 4 on level-4 data", kraken4, 1, 1, 4, 3, 4},
      {"status 1 option 4 on level-6 data tries 4 only", kraken6, 1, 1, 4, 1, 4},
      {"status 1 with a level out of range", kraken6, 1, 1, 12, 1, 12},
      {"known failure stays failed", kraken6, 1, 2, 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOodlePrecompressor p("");
    TSlot slot(c.stream);
    slot.Announce({Candidate(kMemPos, c.stream.size(), raw.size(), c.codec, c.status, c.option)});
    // The stream starts at offset 0, so a window of one byte is enough; the rest of it counts as
    // look-ahead.
    Scan2(p, slot, 1, static_cast<uint32_t>(c.stream.size()));
    std::vector<TEncodeSI> records = slot.Records();
    // Decompression does not depend on the announced codec.
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(std::memcmp(slot.output.Memory(), raw.data(), raw.size()), 0);
    TEncodeSI si = records[0];
    EXPECT_EQ(si.Codec, c.codec);
    if (c.status == 2) si.Status = 2;  // as when the history database knows it failed
    // Fresh stores for each case keep a level found in one case from changing the search order in
    // the next.
    const TStatStores stats = MakeStatStores(p);
    p.Process(stats, slot.input, slot.output, slot.temp, si);
    EXPECT_EQ(si.Status, c.want_status);
    EXPECT_EQ(si.Option, c.want_option);
    if (si.Status == ZARNU_STATUS_REPRODUCED) ExpectRestores(p, raw, c.stream, si);
  }
}

TEST_F(OodlePrecompressorTest, LevelsAreTriedInOrderOfPastSuccess) {
  // The loaded copy of the stand-in counts its compress calls.
  void* lib = dlopen(OodleLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD succeeds only if the library is already loaded, so this is the instance the
  // program's binding uses and not a second copy with its own counter. It still takes a reference,
  // which the dlclose at the end gives back.
  ASSERT_NE(lib, nullptr);
  const auto* calls = static_cast<const long*>(dlsym(lib, "StandinCompressCalls"));
  ASSERT_NE(calls, nullptr);
  const std::vector<uint8_t> raw = TextData(8000, 9);
  TOodlePrecompressor p("");
  const TStatStores stats = MakeStatStores(p);
  // Runs one stream through Scan2 and Process and returns how many compress calls Process made.
  // The stats object is shared by all runs, so earlier results can influence later ones.
  auto process = [&](int level, uint8_t status, uint8_t option) {
    const std::vector<uint8_t> packed = codec_.Pack(13, level, raw);
    TSlot slot(packed);
    slot.Announce({Candidate(kMemPos, packed.size(), raw.size(), 4, status, option)});
    Scan2(p, slot, 1, static_cast<uint32_t>(packed.size()));
    EXPECT_EQ(slot.info1.Count(), 1);
    TEncodeSI si = slot.Records()[0];
    // Read after Pack and Scan2, so that only the calls made by Process are counted.
    const long before = *calls;
    p.Process(stats, slot.input, slot.output, slot.temp, si);
    // The condition groups as (status == 1 && option != level) ? 1 : 3: only a wrongly announced
    // level leaves the record unverified.
    EXPECT_EQ(si.Status, status == 1 && option != level ? 1 : 3);
    return *calls - before;
  };
  for (const int level : {5, 1, 9}) {
    SCOPED_TRACE(level);
    // Read anew in each round because the previous Process may have changed the order. A level at
    // index 0 costs one call, one at index 4 costs five.
    const std::vector<uint8_t> order = stats[kOodleID][4]->Mode();
    const auto at = std::find(order.begin(), order.end(), level) - order.begin();
    EXPECT_EQ(process(level, 0, 0), at + 1);  // stops at the first match
  }
  // Ten successes outweigh the single ones from the loop above, so level 2 moves to the front and
  // is matched by the first call.
  for (int i = 0; i < 10; ++i) stats[kOodleID][4]->Add(2);
  EXPECT_EQ(process(2, 0, 0), 1);
  EXPECT_EQ(process(4, 1, 4), 1);
  // A wrong announced level costs one call as well: Process does not go on to search the others.
  EXPECT_EQ(process(6, 1, 4), 1);
  dlclose(lib);
}

// ---------------------------------------------------------------------------
// Which candidates Scan2 takes.

TEST_F(OodlePrecompressorTest, Scan2WindowAndSizeRules) {
  // Chunk layout (MemPos = kMemPos, AvailSize 7000, look-ahead to the end):
  //   0     stream A (expands)
  //   4000  stream B (expands)
  //   6000  stream N: noise, compressed larger than it is
  //   7000  stream C, starting exactly at the end of the window
  const std::vector<uint8_t> raw_a = TextData(5000, 11), raw_b = TextData(3000, 12),
                             raw_c = TextData(3000, 13), raw_n = NoiseData(600, 14);
  const auto a = codec_.Pack(8, 6, raw_a), b = codec_.Pack(9, 8, raw_b),
             c = codec_.Pack(11, 7, raw_c), n = codec_.Pack(8, 1, raw_n);
  // These checks protect the layout above: A must end before B at 4000, B before N at 6000, and N
  // must really be larger than its 600 raw bytes, or its case would test nothing.
  ASSERT_LT(a.size(), 4000u);
  ASSERT_LT(b.size(), 2000u);
  ASSERT_GT(n.size(), raw_n.size());
  constexpr uint32_t kAvail = 7000;
  // The 100 spare bytes make the look-ahead c.size() + 100 long, so an OldSize of total - kAvail +
  // 1 ends exactly one byte past the chunk.
  std::vector<uint8_t> chunk = NoiseData(kAvail + c.size() + 100, 15);
  std::copy(a.begin(), a.end(), chunk.begin());
  std::copy(b.begin(), b.end(), chunk.begin() + 4000);
  std::copy(n.begin(), n.end(), chunk.begin() + 6000);
  std::copy(c.begin(), c.end(), chunk.begin() + kAvail);
  const uint32_t total = static_cast<uint32_t>(chunk.size());

  const TCandidateSI A = Candidate(kMemPos, a.size(), raw_a.size(), 1);
  const TCandidateSI B = Candidate(kMemPos + 4000, b.size(), raw_b.size(), 2);
  // Starts at offset 7000, equal to kAvail, and is still taken: the end of the window is
  // inclusive.
  const TCandidateSI C = Candidate(kMemPos + kAvail, c.size(), raw_c.size(), 3);
  const TCandidateSI N = Candidate(kMemPos + 6000, n.size(), raw_n.size(), 1);
  // Takes the candidate by value, so a changed copy does not affect the other cases.
  auto with = [](TCandidateSI x, auto change) {
    change(x);
    return x;
  };
  // A candidate before the chunk is skipped and B after it is still taken, while one past the
  // window ends the loop and B is never reached. That late candidate is moved up by one byte and
  // shortened by one, so its end stays inside the chunk and only its start can be the reason.
  struct {
    const char* name;
    std::vector<TCandidateSI> announced;
    std::vector<int64_t> taken;  // ActualPosition of each record, in order
  } const cases[] = {
      {"three streams, output appended in order", {A, B, C}, {0, 4000, kAvail}},
      {"another precompressor's candidate", {with(A, [](auto& x) { x.ID = 4; })}, {}},
      {"starts before the chunk; the loop goes on",
       {Candidate(kMemPos - 10, 200, 5000, 1), B}, {4000}},
      {"starts just past the window and ends the loop",
       {with(C, [](auto& x) { x.Position += 1; x.OldSize -= 1; }), B}, {}},
      {"runs past the look-ahead",
       {with(C, [&](auto& x) { x.OldSize = total - kAvail + 1; })}, {}},
      {"does not expand", {N}, {}},
      {"decompresses to fewer bytes than announced",
       {with(A, [](auto& x) { x.NewSize += 1; })}, {}},
      {"decompresses to more bytes than announced",
       {with(A, [](auto& x) { x.NewSize -= 1; })}, {}},
      {"compressed size cut short", {with(A, [](auto& x) { x.OldSize -= 1; })}, {}},
      {"absurd decompressed size", {with(A, [](auto& x) { x.NewSize = 0xFFFFFFF0u; })}, {}},
      {"rejected candidates leave room for the next", {with(A, [](auto& x) { x.NewSize += 1; }), B},
       {4000}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TOodlePrecompressor p("");
    TSlot slot(chunk);
    slot.Announce(tc.announced);
    // Not sorted here: the "ends the loop" case depends on the given order.
    p.Scan2(kOodleID, slot.input, kMemPos, kAvail, total, slot.output, slot.temp, slot.info1,
            slot.info2);
    const std::vector<TEncodeSI> records = slot.Records();
    ASSERT_EQ(records.size(), tc.taken.size());
    // Where the next record's data must begin. For A, B and C it runs 0, 5000, 8000 and ends at
    // 11000.
    uint32_t store = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const TEncodeSI& r = records[i];
      EXPECT_EQ(r.ActualPosition, tc.taken[i]);
      EXPECT_EQ(r.StorePosition, store);
      EXPECT_EQ(r.Checksum, CRC32(chunk.data() + r.ActualPosition, r.OriginalSize));
      const std::vector<uint8_t> packed(chunk.begin() + r.ActualPosition,
                                        chunk.begin() + r.ActualPosition + r.OriginalSize);
      // Decompresses the range named by the record itself, so a wrong position or size shows up as
      // different bytes.
      const std::vector<uint8_t> expect = codec_.Unpack(packed, r.UnpackedSize);
      ASSERT_EQ(expect.size(), r.UnpackedSize);
      EXPECT_EQ(std::memcmp(slot.output.Memory() + store, expect.data(), expect.size()), 0);
      store += r.UnpackedSize;
    }
    // A rejected candidate must not move the output position, even if decompression was attempted;
    // otherwise the next stream would be stored after a gap.
    EXPECT_EQ(slot.output.Position(), store);
    EXPECT_LE(slot.output.Size(), 1 << 20);  // no room made for an absurd size
  }
  // The last case again in the order the driver gives, and through the
  // whole path.
  TOodlePrecompressor p("kraken");
  TSlot slot(chunk);
  // Given in reverse; sorting restores A, B, C, which is the order raws and packs are indexed in.
  // B and C are mermaid and selkie, yet they verify although only kraken was named to the
  // constructor.
  slot.Announce({C, B, A});
  Scan2(p, slot, kAvail, total);
  const TStatStores stats = MakeStatStores(p);
  const std::vector<std::vector<uint8_t>> raws{raw_a, raw_b, raw_c}, packs{a, b, c};
  const std::vector<TEncodeSI> records = slot.Records();
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    TEncodeSI si = records[i];
    p.Process(stats, slot.input, slot.output, slot.temp, si);
    ASSERT_EQ(si.Status, ZARNU_STATUS_REPRODUCED);
    ExpectRestores(p, raws[i], packs[i], si);
  }
}

// ---------------------------------------------------------------------------
// Availability, and what happens without the library.

TEST_F(OodlePrecompressorTest, AvailabilityFollowsTheLibrary) {
  const std::vector<std::string> names{"lzna", "kraken", "mermaid", "selkie", "leviathan"};
  {
    // Names match without regard to case but only in full: KRAKEN counts, while the unknown lz4
    // and the cut-off leviath are ignored without an error.
    TOodlePrecompressor p("KRAKEN,selkie,lz4,leviath");
    EXPECT_EQ(p.Codecs(), names);
    EXPECT_EQ(p.Available, std::vector<bool>(5, true));
    EXPECT_EQ(p.Enabled, (std::vector<bool>{false, true, false, true, false}));
    for (const auto& options : p.Options)
      EXPECT_EQ(options, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  const std::vector<uint8_t> raw = TextData(6000, 21);
  const std::vector<uint8_t> packed = codec_.Pack(8, 6, raw);

  ReleaseOodleLibrary();
  TOodlePrecompressor p("kraken,selkie");
  EXPECT_EQ(p.Codecs(), names);
  EXPECT_EQ(p.Available, std::vector<bool>(5, false));
  // Naming a codec does not enable it while the library is missing.
  EXPECT_EQ(p.Enabled, std::vector<bool>(5, false));

  TSlot slot(packed);
  slot.Announce({Candidate(kMemPos, packed.size(), raw.size(), 1)});
  Scan2(p, slot, 1, static_cast<uint32_t>(packed.size()));
  // Without the library Scan2 does not fail; it takes nothing and leaves the output where it was.
  EXPECT_EQ(slot.info1.Count(), 0);
  EXPECT_EQ(slot.output.Position(), 0);

  // A container made while the library was there cannot be decoded now.
  TMemoryStream stored, out, temp;
  stored.WriteBuffer(raw.data(), raw.size());
  TDecodeSI si{0, static_cast<uint32_t>(raw.size()), kOodleID, 1, 6, 0};
  // A try block instead of EXPECT_THROW, because the message is checked too. It is matched in
  // pieces since the directory in the middle differs from run to run.
  try {
    p.Restore(&out, stored, temp, si);
    FAIL() << "restored without the library";
  } catch (const ERestoreError& e) {
    EXPECT_NE(e.Message().find("cannot restore a \"kraken\" stream"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("the Oodle library (liboo2core*.so in "), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find(") is not loaded"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(out.Size(), 0);
  // A failed Restore leaves Size at the decompressed length, 6000.
  EXPECT_EQ(si.Size, raw.size());
}

TEST_F(OodlePrecompressorTest, DecoratedExportsOnly) {
  Load(ZARNU_STANDIN_OODLE_DECORATED, "oo2core_9_linux64.so");
  const std::vector<uint8_t> raw = TextData(9000, 31);
  const std::vector<uint8_t> packed = codec_.Pack(9, 8, raw);
  TOodlePrecompressor p("");
  TSlot slot(packed);
  slot.Announce({Candidate(kMemPos, packed.size(), raw.size(), 2)});
  Scan2(p, slot, 1, static_cast<uint32_t>(packed.size()));
  ASSERT_EQ(slot.info1.Count(), 1);
  TEncodeSI si = slot.Records()[0];
  const TStatStores stats = MakeStatStores(p);
  p.Process(stats, slot.input, slot.output, slot.temp, si);
  ASSERT_EQ(si.Status, ZARNU_STATUS_REPRODUCED);
  EXPECT_EQ(si.Option, 8);
  ExpectRestores(p, raw, packed, si);
}

// ---------------------------------------------------------------------------
// Results that cannot be right are never used.

TEST_F(OodlePrecompressorTest, ImpossibleLengthsFromTheLibraryAreFailures) {
  const std::vector<uint8_t> raw = TextData(7000, 41);
  const std::vector<uint8_t> packed = codec_.Pack(8, 5, raw);
  Load(ZARNU_STANDIN_OODLE_BAD_LENGTHS, "liboo2corelinux64.so.9");
  TOodlePrecompressor p("");

  TSlot slot(packed);
  slot.Announce({Candidate(kMemPos, packed.size(), raw.size(), 1)});
  Scan2(p, slot, 1, static_cast<uint32_t>(packed.size()));
  EXPECT_EQ(slot.info1.Count(), 0);
  EXPECT_EQ(slot.output.Position(), 0);

  // A record as a good scan would have made it.
  slot.output.WriteBuffer(raw.data(), raw.size());
  // Value initialisation leaves both positions at 0, where the stream lies in the input and its
  // data in the output. With the sizes and checksum also correct, only the library's answers can
  // make Process fail.
  TEncodeSI si{};
  si.OriginalSize = static_cast<uint32_t>(packed.size());
  si.UnpackedSize = static_cast<uint32_t>(raw.size());
  si.Checksum = CRC32(packed.data(), packed.size());
  si.ID = kOodleID;
  si.Codec = 1;
  const TStatStores stats = MakeStatStores(p);
  p.Process(stats, slot.input, slot.output, slot.temp, si);
  // The record stays merely found, so it is not taken for one that can be restored.
  EXPECT_EQ(si.Status, ZARNU_STATUS_FOUND);

  TMemoryStream stored, out, temp;
  stored.WriteBuffer(raw.data(), raw.size());
  TDecodeSI entry{0, static_cast<uint32_t>(raw.size()), kOodleID, 1, 5, 0};
  TDecodeSI e1 = entry;
  EXPECT_THROW(p.Restore(&out, stored, temp, e1), ERestoreError);
  EXPECT_EQ(out.Size(), 0);
  TDecodeSI e2 = entry;
  EXPECT_THROW(p.Restore(nullptr, stored, temp, e2), ERestoreError);
  // The in-place attempt must fail before it overwrites anything, or the decompressed bytes would
  // be lost.
  EXPECT_EQ(std::memcmp(stored.Memory(), raw.data(), raw.size()), 0);
}

TEST_F(OodlePrecompressorTest, RestoreErrors) {
  const std::vector<uint8_t> raw = TextData(5000, 51);
  const std::vector<uint8_t> noise = NoiseData(3000, 52);
  // The entries lie just outside the limits: codecs end at 4, levels run from 1 to 9, and offset 1
  // plus 5000 bytes needs 5001 of a 5000-byte block. The noise row is valid in itself but rebuilds
  // to more than its 3000 bytes, which leaves no room in place.
  struct {
    const char* name;
    const std::vector<uint8_t>& stored;
    TDecodeSI si;
    bool in_place;
  } const cases[] = {
      {"unknown codec", raw, {0, 5000, kOodleID, 5, 6, 0}, false},
      {"level 0", raw, {0, 5000, kOodleID, 1, 0, 0}, false},
      {"level 10", raw, {0, 5000, kOodleID, 1, 10, 0}, false},
      {"stored bytes beyond the block", raw, {1, 5000, kOodleID, 1, 6, 0}, false},
      {"rebuilt stream larger than the stored bytes, in place", noise, {0, 3000, kOodleID, 1, 6, 0},
       true},
  };
  TOodlePrecompressor p("");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TMemoryStream stored, out, temp;
    stored.WriteBuffer(tc.stored.data(), tc.stored.size());
    TDecodeSI si = tc.si;
    EXPECT_THROW(p.Restore(tc.in_place ? nullptr : &out, stored, temp, si), ERestoreError);
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(std::memcmp(stored.Memory(), tc.stored.data(), tc.stored.size()), 0);
  }
  // The same noise restores fine to a stream (it is only larger).
  TMemoryStream stored, out, temp;
  stored.WriteBuffer(noise.data(), noise.size());
  TDecodeSI si{0, 3000, kOodleID, 1, 6, 0};
  p.Restore(&out, stored, temp, si);
  EXPECT_GT(si.Size, 3000u);
  // The noise never had a compressed original to compare with, so the rebuilt stream is checked by
  // decompressing it again.
  EXPECT_EQ(codec_.Unpack(std::vector<uint8_t>(out.Memory(), out.Memory() + out.Size()), 3000), noise);
}

}  // namespace
}  // namespace zarnu
