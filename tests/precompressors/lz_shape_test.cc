// The rules of the candidate-driven shape, shown with real streams: which
// candidates Scan2 takes, the decompression cap, what Process does with each
// status and with records that do not fit, and the errors of Restore.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lzo/lzo1x.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "codecs/lz4_dll.h"
#include "codecs/lzo_dll.h"
#include "codecs/zstd_dll.h"
#include "lz_fixtures.h"
#include "precompressors/builtin_precompressors.h"
#include "precompressors/lz4_precompressor.h"
#include "precompressors/lzo_precompressor.h"
#include "precompressors/precompressor_errors.h"
#include "precompressors/zstd_precompressor.h"
#include "support/checksum.h"
#include "support/info_store.h"

namespace zarnu::lztest {
namespace {

// Produces the stream of LZ4's default compressor, which the tests use both as input and as
// expected output. LZ4_compressBound gives room for the worst case, so LZ4_compress_default cannot
// run out of space, and the buffer is then cut to the bytes written.
Bytes LZ4Fast(const Bytes& d) {
  Bytes out(LZ4_compressBound(static_cast<int>(d.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(d.data()),
                                     reinterpret_cast<char*>(out.data()), static_cast<int>(d.size()),
                                     static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The result is one complete zstd frame at the given level. The call finishes inside the resize
// argument, so the buffer has its full bound while ZSTD_compress writes and shrinks only
// afterwards.
Bytes ZstdOneShot(const Bytes& d, int level) {
  Bytes out(ZSTD_compressBound(d.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), d.data(), d.size(), level));
  return out;
}

// A valid raw LZ4 block that decompresses to exactly as many bytes as it
// holds: 15 literals, a 5-byte match at distance 1, 12 final literals.
Bytes EqualSizeBlock() {
  // The high nibble 15 of the token needs an extension byte, here 0, which gives 15 + 0 literals.
  // The low nibble 1 means a match of 4 + 1 bytes.
  Bytes b = {0xF1, 0x00};
  for (int i = 0; i < 15; ++i) b.push_back(static_cast<uint8_t>('a' + i));
  // The match distance is little-endian, so 0x01 0x00 is 1 and the match repeats the last literal,
  // 'o', five times.
  b.push_back(0x01);
  b.push_back(0x00);
  // Token for 12 literals and no match, as the last sequence of a block must be. In total 2 + 15 +
  // 2 + 1 + 12 = 32 bytes are stored, and 15 + 5 + 12 = 32 come out.
  b.push_back(0xC0);
  for (int i = 0; i < 12; ++i) b.push_back(static_cast<uint8_t>('A' + i));
  return b;
}

// One slot's scan state.
struct Slot {
  // The reservation limits how far the slot output can grow. The default of 64 MiB is ample for
  // the small streams here; the cap test passes smaller values to reach the limit.
  explicit Slot(int64_t reservation = int64_t{64} << 20) : output(reservation) {}
  TMemoryStream chunk;
  TSyncMemoryStream output;
  TMemoryStream temp;
  TInfoStore info1{sizeof(TEncodeSI)};
  TInfoStore info2{sizeof(TCandidateSI)};

  // Writes b at offset at, growing the chunk when needed but never shrinking it, so several
  // streams can be placed in any order.
  void Put(size_t at, const Bytes& b) {
    if (chunk.Size() < static_cast<int64_t>(at + b.size())) {
      const int64_t old = chunk.Size();
      chunk.SetSize(static_cast<int64_t>(at + b.size()));
      // Fills everything between the old and the new end, so a gap before the stream holds a fixed
      // byte instead of undefined memory. The copy below then overwrites the tail.
      std::memset(chunk.Memory() + old, 0x5A, static_cast<size_t>(chunk.Size() - old));
    }
    std::memcpy(chunk.Memory() + at, b.data(), b.size());
  }
  // Queues a candidate for Scan2. pos is absolute, that is, MemPos plus the offset in the chunk,
  // and nothing checks that a stream really lies there, so false claims can be made on purpose.
  void Announce(int64_t pos, uint32_t old_size, uint32_t new_size, uint8_t id, uint8_t codec = 0,
                uint8_t status = 0, uint8_t option = 0) {
    // The record stores option before status, while the parameters take status before option. Keep
    // the swap when editing either list.
    TCandidateSI c{pos, old_size, new_size, id, codec, option, status, 0};
    info2.Add(&c);
  }
  // Copies the records out of info1 in store order, so callers can check the order in which Scan2
  // added them.
  std::vector<TEncodeSI> Records() {
    std::vector<TEncodeSI> v(static_cast<size_t>(info1.Count()));
    for (int i = 0; i < info1.Count(); ++i) info1.Get(&v[static_cast<size_t>(i)], i);
    return v;
  }
};

// ---- Scan2 window rules ---------------------------------------------------

constexpr int64_t kMemPos = 1'000'000;
// AvailSize for the scans. A candidate may start at this offset at the latest; its end is limited
// by TotalSize instead.
constexpr uint32_t kAvail = 8192;

// One announced stream and whether Scan2 should take it. With kMemPos at 1,000,000, a rel of -40
// is announced at 999,960, before the buffer begins.
struct Candidate {
  int64_t rel;       // position relative to MemPos
  uint8_t id;
  bool equal_sizes;  // the block whose NewSize equals its OldSize
  bool taken;
};

struct WindowCase {
  const char* name;
  // Moves the end limit by single bytes. With 0, a stream at kAvail ends exactly at TotalSize;
  // with -1, that same stream ends one byte past it and the last fitting start is kAvail - 1.
  int64_t total_extra;  // TotalSize = kAvail + L + total_extra (L: stream length)
  // False keeps the candidates in the listed order, which lets a case put a later position ahead
  // of an earlier one.
  bool sort;
  std::vector<Candidate> candidates;
};

class WindowRules : public ::testing::TestWithParam<WindowCase> {};

// Places and announces the listed streams, runs Scan2 once and compares the positions of its
// records with the rows marked as taken. Each record must also point to the right unpacked bytes.
TEST_P(WindowRules, TakesExactlyTheCandidatesInside) {
  const WindowCase& c = GetParam();
  const Bytes data = SampleData(3000);
  const Bytes lz = LZ4Fast(data);
  const Bytes eq = EqualSizeBlock();
  const int64_t len = static_cast<int64_t>(lz.size());
  {
    // The equal-size block is valid LZ4, so only the expansion rule drops it.
    char out[64];
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(eq.data()), out, static_cast<int>(eq.size()), 64),
              static_cast<int>(eq.size()));
  }
  const uint32_t total = static_cast<uint32_t>(kAvail + len + c.total_extra);
  Slot s;
  // The buffer holds every stream whole, past TotalSize too, so that only
  // the window rule can reject a candidate.
  s.Put(static_cast<size_t>(total + len + 64), {0});
  for (const Candidate& k : c.candidates) {
    const Bytes& b = k.equal_sizes ? eq : lz;
    const uint32_t u = k.equal_sizes ? static_cast<uint32_t>(eq.size()) : static_cast<uint32_t>(data.size());
    // A stream before MemPos has no place in the chunk, so it is announced without being written.
    if (k.rel >= 0) s.Put(static_cast<size_t>(k.rel), b);
    s.Announce(kMemPos + k.rel, static_cast<uint32_t>(b.size()), u, k.id);
  }
  if (c.sort) s.info2.Sort64();
  TLZ4Precompressor p("");
  p.Scan2(kLZ4ID, s.chunk, kMemPos, kAvail, total, s.output, s.temp, s.info1, s.info2);

  std::vector<uint32_t> expected;
  for (const Candidate& k : c.candidates)
    if (k.taken) expected.push_back(static_cast<uint32_t>(k.rel));
  std::vector<uint32_t> got;
  int64_t end = 0;
  // Unpacked data must lie in the output back to back in record order: the first record starts at
  // 0, and each next one where the previous ended. Any gap left by a rejected candidate would
  // shift StorePosition away from end.
  for (const TEncodeSI& r : s.Records()) {
    got.push_back(r.ActualPosition);
    EXPECT_EQ(r.StorePosition, end);
    EXPECT_EQ(Bytes(s.output.Memory() + r.StorePosition, s.output.Memory() + r.StorePosition + r.UnpackedSize),
              data);
    // The checksum covers the compressed bytes as found in the chunk, not the unpacked data.
    EXPECT_EQ(r.Checksum, CRC32(lz.data(), lz.size()));
    end += r.UnpackedSize;
  }
  // Some cases list their candidates out of order, whereas a sorted store yields records by rising
  // position.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // Rejected candidates leave nothing behind in the slot output.
  EXPECT_EQ(s.output.Position(), end);
  EXPECT_EQ(s.output.Size(), end);
}

// In each row the extra bytes and the sort flag come first, then the candidates as rel, id,
// equal_sizes and taken. Cases about skipping add a second, valid candidate to show that the loop
// carries on.
const WindowCase kWindowCases[] = {
    {"inside_taken", 0, true, {{100, kLZ4ID, false, true}}},
    {"other_id_ignored", 0, true, {{100, kLZOID, false, false}, {2000, kLZ4ID, false, true}}},
    {"before_mempos_skipped_and_loop_goes_on", 0, true, {{-40, kLZ4ID, false, false}, {100, kLZ4ID, false, true}}},
    {"starts_exactly_at_avail_taken", 0, true, {{kAvail, kLZ4ID, false, true}}},
    {"starts_past_avail_not_taken", 0, true, {{kAvail + 1, kLZ4ID, false, false}}},
    {"ends_exactly_at_total_taken", -1, true, {{kAvail - 1, kLZ4ID, false, true}}},
    {"ends_past_total_skipped", -1, true, {{kAvail, kLZ4ID, false, false}, {100, kLZ4ID, false, true}}},
    {"new_size_equal_old_size_skipped", 0, true, {{100, kLZ4ID, true, false}, {3000, kLZ4ID, false, true}}},
    // The store is sorted by Position, so a candidate past the window ends
    // the loop; shown with an unsorted store.
    {"position_beyond_window_ends_loop", 0, false, {{kAvail + 1, kLZ4ID, false, false}, {100, kLZ4ID, false, false}}},
};

// The case names become part of the test names, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scan2, WindowRules, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- decompression cap ----------------------------------------------------

TEST(CandidateCap, AbsurdNewSizeIsRejectedWithoutAllocating) {
  const Bytes data = SampleData(3000);
  const Bytes lz = LZ4Fast(data);
  // One value is close to the top of the 32-bit range, the other is the first size above the
  // limit. The stream itself is valid and unpacks to 3000 bytes, so a failed decompression would
  // also give no record; the Capacity check is what shows that the size was refused beforehand.
  for (uint32_t claimed : {uint32_t{0xFFFFFFF0}, TCandidatePrecompressor::kMaxCandidateSize + 1}) {
    Slot s;
    s.Put(0, lz);
    s.Announce(kMemPos, static_cast<uint32_t>(lz.size()), claimed, kLZ4ID);
    TLZ4Precompressor p("");
    p.Scan2(kLZ4ID, s.chunk, kMemPos, kAvail, kAvail, s.output, s.temp, s.info1, s.info2);
    EXPECT_EQ(s.info1.Count(), 0) << claimed;
    EXPECT_EQ(s.output.Size(), 0);
    EXPECT_EQ(s.output.Capacity(), 0) << "the claimed size was allocated";
  }
}

TEST(CandidateCap, StreamLargerThanTheSlotOutputCanTakeIsSkipped) {
  const Bytes data(2 << 20, 0);  // 2 MiB of zeros: a few KiB compressed
  const Bytes lz = LZ4Fast(data);
  // The same stream is offered to an output of 1 MiB, which cannot hold the 2 MiB result, and to
  // one of 4 MiB, which can. TotalSize equals the stream length, so the window admits it both
  // times and the reservation alone decides.
  for (int64_t reservation : {int64_t{1} << 20, int64_t{4} << 20}) {
    Slot s(reservation);
    s.Put(0, lz);
    s.Announce(kMemPos, static_cast<uint32_t>(lz.size()), static_cast<uint32_t>(data.size()), kLZ4ID);
    TLZ4Precompressor p("");
    p.Scan2(kLZ4ID, s.chunk, kMemPos, kAvail, static_cast<uint32_t>(lz.size()), s.output, s.temp,
            s.info1, s.info2);
    EXPECT_EQ(s.info1.Count(), reservation > static_cast<int64_t>(data.size()) ? 1 : 0) << reservation;
  }
}

// ---- Process: statuses, wrong codecs, unfit records ------------------------

// Scans one candidate and processes the record it yields.
struct OneStream {
  Slot slot;
  TEncodeSI record{};
  bool taken = false;
  // Scans with MemPos 0 and a window exactly as long as the stream, so the window rules never
  // interfere. If Scan2 drops the candidate, taken stays false and record stays zeroed; check
  // taken before calling Process.
  OneStream(TPrecompressor& p, uint8_t id, const Bytes& stream, uint32_t unpacked, uint8_t codec,
            uint8_t status, uint8_t option) {
    slot.Put(0, stream);
    slot.Announce(0, static_cast<uint32_t>(stream.size()), unpacked, id, codec, status, option);
    p.Scan2(id, slot.chunk, 0, static_cast<uint32_t>(stream.size()), static_cast<uint32_t>(stream.size()),
            slot.output, slot.temp, slot.info1, slot.info2);
    taken = slot.info1.Count() == 1;
    if (taken) slot.info1.Get(&record, 0);
  }
  // Updates record in place and leaves the copy in info1 unchanged. It needs the slot's chunk and
  // output as the scan left them, because the record refers to offsets in both.
  void Process(TPrecompressor& p, uint8_t id) {
    p.Process(MakeStats(p, id), slot.chunk, slot.output, slot.temp, record);
  }
};

// Follows one candidate through both stages. Status 0 means that the option is unknown, 1 that an
// option is given but unproven, 2 that it failed, and 3 that recompression reproduced the stream.
struct StatusCase {
  const char* name;
  uint8_t status;
  uint8_t option;
  uint8_t scanned_status;  // status of the record Scan2 makes
  uint8_t final_status;
  uint8_t final_option;
};

class ZstdStatus : public ::testing::TestWithParam<StatusCase> {};

// The stream is always made at level 3, so the announced status and option are all that differ
// between cases. The status is checked after Scan2 and again after Process, which shows which
// stage changed it.
TEST_P(ZstdStatus, ProcessHonoursTheStatus) {
  const StatusCase& c = GetParam();
  const Bytes data = SampleData(20000);
  const Bytes z = ZstdOneShot(data, 3);
  TZSTDPrecompressor p("");
  OneStream s(p, kZSTDID, z, static_cast<uint32_t>(data.size()), 0, c.status, c.option);
  ASSERT_TRUE(s.taken);
  EXPECT_EQ(s.record.Status, c.scanned_status);
  s.Process(p, kZSTDID);
  EXPECT_EQ(s.record.Status, c.final_status);
  EXPECT_EQ(s.record.Option, c.final_option);
}

// The numbers are announced status and option, status after Scan2, then final status and option.
// In the last row a claim of 3 with option 7 is lowered to 1 by the scan; level 7 does not
// reproduce the stream, so it ends at 1 with option 7 kept.
const StatusCase kStatusCases[] = {
    {"unknown_level_is_searched", 0, 0, 0, 3, 3},
    {"known_option_that_matches", 1, 3, 1, 3, 3},
    // Level 3 would match, but a known option is the only one tried.
    {"known_option_tries_only_itself", 1, 5, 1, 1, 5},
    {"known_option_not_defined", 1, 0, 1, 1, 0},
    {"failed_stays_failed", 2, 0, 2, 2, 0},
    // A candidate cannot claim a verified stream: it is checked like a known
    // option, and a wrong claim is not believed.
    {"claimed_reproduced_is_verified", 3, 3, 1, 3, 3},
    {"claimed_reproduced_wrong_option", 3, 7, 1, 1, 7},
};

INSTANTIATE_TEST_SUITE_P(Process, ZstdStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each block first requires that Scan2 takes the candidate, so the final status 0 is the result of
// Process and not of a dropped stream. An unsuccessful search leaves the status at 0; it does not
// turn it into 2.
TEST(WrongCandidates, DecompressButNeverVerify) {
  const Bytes data = SampleData(20000);
  {
    // Fast LZ4 output announced as high-compression data.
    TLZ4Precompressor p("");
    OneStream s(p, kLZ4ID, LZ4Fast(data), static_cast<uint32_t>(data.size()), 1, 0, 0);
    ASSERT_TRUE(s.taken);
    s.Process(p, kLZ4ID);
    EXPECT_EQ(s.record.Status, 0);
  }
  {
    // A codec the family does not have: taken (decompression does not
    // depend on it), never verified.
    TLZ4Precompressor p("");
    OneStream s(p, kLZ4ID, LZ4Fast(data), static_cast<uint32_t>(data.size()), 7, 0, 0);
    ASSERT_TRUE(s.taken);
    s.Process(p, kLZ4ID);
    EXPECT_EQ(s.record.Status, 0);
  }
  {
    // Two zstd frames in one candidate decompress jointly; the compressor
    // writes one frame.
    const Bytes a(data.begin(), data.begin() + 8000), b(data.begin() + 8000, data.end());
    Bytes z = ZstdOneShot(a, 3);
    const Bytes zb = ZstdOneShot(b, 3);
    z.insert(z.end(), zb.begin(), zb.end());
    TZSTDPrecompressor p("");
    OneStream s(p, kZSTDID, z, static_cast<uint32_t>(data.size()), 0, 0, 0);
    ASSERT_TRUE(s.taken);
    s.Process(p, kZSTDID);
    EXPECT_EQ(s.record.Status, 0);
  }
  {
    // LZO data followed by unrelated bytes inside OldSize.
    Bytes lzo(data.size() + data.size() / 16 + 67);
    std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
    lzo_uint n = 0;
    ASSERT_EQ(lzo1x_1_compress(data.data(), data.size(), lzo.data(), &n, wrk.data()), LZO_E_OK);
    lzo.resize(n);
    // LZO data carries its own end marker, so the full 20000 bytes are still recovered.
    // Recompression yields n bytes, though, and the candidate spans n + 5, so they cannot match.
    for (int i = 0; i < 5; ++i) lzo.push_back(0x77);
    TLZOPrecompressor p("");
    OneStream s(p, kLZOID, lzo, static_cast<uint32_t>(data.size()), 1, 0, 0);
    ASSERT_TRUE(s.taken);
    s.Process(p, kLZOID);
    EXPECT_EQ(s.record.Status, 0);
  }
}

// The unpacked size must be met exactly: for 20000 bytes of data, claims of 19999 and 20001 both
// lose the candidate, as does a stream missing its last 100 bytes. The output position must be
// back at 0 afterwards, even if decompression had begun.
TEST(WrongCandidates, DroppedByScan2) {
  const Bytes data = SampleData(20000);
  const Bytes z = ZstdOneShot(data, 3);
  struct Row {
    const char* what;
    Bytes stream;
    uint32_t unpacked;
    uint8_t codec;
  };
  const Bytes cut(z.begin(), z.end() - 100);
  const Row rows[] = {
      {"size claimed one byte short", z, static_cast<uint32_t>(data.size() - 1), 0},
      {"size claimed one byte long", z, static_cast<uint32_t>(data.size() + 1), 0},
      {"stream cut short by OldSize", cut, static_cast<uint32_t>(data.size()), 0},
  };
  for (const Row& r : rows) {
    TZSTDPrecompressor p("");
    OneStream s(p, kZSTDID, r.stream, r.unpacked, r.codec, 0, 0);
    EXPECT_FALSE(s.taken) << r.what;
    EXPECT_EQ(s.slot.output.Position(), 0) << r.what;
  }
  // An LZO candidate with a codec the family lacks is not decompressed.
  TLZOPrecompressor p("");
  Bytes lzo(data.size() * 2);
  std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  lzo1x_1_compress(data.data(), data.size(), lzo.data(), &n, wrk.data());
  lzo.resize(n);
  // Codec 3 is refused at the scan, unlike the unknown LZ4 codec above, because for LZO the codec
  // decides how the stream is decompressed.
  OneStream s(p, kLZOID, lzo, static_cast<uint32_t>(data.size()), 3, 0, 0);
  EXPECT_FALSE(s.taken);
}

TEST(ProcessRecords, RecordOutsideItsBuffersIsLeftAlone) {
  const Bytes data = SampleData(20000);
  TZSTDPrecompressor p("");
  OneStream s(p, kZSTDID, ZstdOneShot(data, 3), static_cast<uint32_t>(data.size()), 0, 0, 0);
  ASSERT_TRUE(s.taken);
  const TEncodeSI good = s.record;
  // Field 0 moves the compressed range to start at the very end of the chunk. Field 1 asks for
  // 20001 unpacked bytes where the output holds 20000. Each pass starts from the good copy, so one
  // field is wrong at a time.
  for (int field = 0; field < 2; ++field) {
    s.record = good;
    if (field == 0) s.record.ActualPosition = static_cast<uint32_t>(s.slot.chunk.Size());
    if (field == 1) s.record.UnpackedSize += 1;
    s.Process(p, kZSTDID);
    EXPECT_EQ(s.record.Status, 0) << field;
  }
  // The untouched record must still verify with the same buffers, which shows that the changed
  // field alone stopped Process before.
  s.record = good;
  s.Process(p, kZSTDID);
  EXPECT_EQ(s.record.Status, 3);
}

// ---- Restore errors ---------------------------------------------------------

struct RestoreErrorCase {
  const char* name;
  TDecodeSI record;
  // True passes a null destination to Restore, which then has to put the result back into the
  // block itself.
  bool in_place;
  const char* message_part;
};

class ZstdRestoreErrors : public ::testing::TestWithParam<RestoreErrorCase> {};

// Each record must raise ERestoreError with the expected text, before a byte of the block or of
// the output stream changes.
TEST_P(ZstdRestoreErrors, RaiseAndLeaveTheBlockAlone) {
  const RestoreErrorCase& c = GetParam();
  // 64 random-looking bytes: level 1 output is larger than them.
  TMemoryStream block;
  uint32_t x = 12345;
  for (int i = 0; i < 64; ++i) {
    // The unsigned product wraps modulo 2^32, so the sequence is the same on every run. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    const uint8_t b = static_cast<uint8_t>(x >> 24);
    block.WriteBuffer(&b, 1);
  }
  const Bytes before(block.Memory(), block.Memory() + block.Size());
  TZSTDPrecompressor p("");
  TMemoryStream temp, out;
  // Restore takes the record by reference and may update it, so it works on a copy and the shared
  // case stays constant.
  TDecodeSI d = c.record;
  try {
    p.Restore(c.in_place ? nullptr : &out, block, temp, d);
    FAIL() << "no error";
  } catch (const ERestoreError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
  EXPECT_EQ(Bytes(block.Memory(), block.Memory() + block.Size()), before);
  EXPECT_EQ(out.Size(), 0);
}

// The records give position, size, id, codec and option in that order. In the last row 10 + 55 =
// 65 exceeds the 64 bytes of the block by one.
const RestoreErrorCase kRestoreErrors[] = {
    {"in_place_larger_than_stored", {0, 64, kZSTDID, 0, 1, 0}, true, "larger than its stored data"},
    {"unknown_codec", {0, 64, kZSTDID, 1, 1, 0}, false, "codec 1"},
    {"option_not_defined", {0, 64, kZSTDID, 0, 23, 0}, false, "option 23"},
    {"option_zero", {0, 64, kZSTDID, 0, 0, 0}, false, "option 0"},
    {"outside_the_block", {10, 55, kZSTDID, 0, 1, 0}, false, "outside the block"},
};

INSTANTIATE_TEST_SUITE_P(Restore, ZstdRestoreErrors, ::testing::ValuesIn(kRestoreErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Restore, LargerResultIsFineWhenWrittenToAStream) {
  // The same incompressible bytes as above, rebuilt to a stream: no limit.
  const Bytes data = SampleData(64);
  TMemoryStream block;
  block.WriteBuffer(data.data(), 64);
  TZSTDPrecompressor p("");
  TMemoryStream temp, out;
  TDecodeSI d{0, 64, kZSTDID, 0, 1, 0};
  p.Restore(&out, block, temp, d);
  const Bytes expect = ZstdOneShot(data, 1);
  // Restore replaces the unpacked size of 64 in the record with the length of the rebuilt stream.
  EXPECT_EQ(d.Size, expect.size());
  EXPECT_EQ(Bytes(out.Memory(), out.Memory() + out.Size()), expect);
  Bytes back(64);
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), out.Memory(), static_cast<size_t>(out.Size())), 64u);
  EXPECT_EQ(back, data);
}

// The input is 4,194,305 bytes, one more than a single 4 MiB block. The refused call must leave
// out empty, as the second Restore writes to the same stream and its whole content is compared.
TEST(Restore, FrameLevelsRefuseInputOfSeveralBlocks) {
  // Above 4 MiB the frame compressor writes several blocks, which no raw
  // block equals: such a record can only come from a damaged container.
  const Bytes data = SampleData((4 << 20) + 1);
  TMemoryStream block;
  block.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  TLZ4Precompressor p("");
  TMemoryStream temp, out;
  TDecodeSI frame{0, static_cast<uint32_t>(data.size()), kLZ4ID, 0, 9, 0};
  EXPECT_THROW(p.Restore(&out, block, temp, frame), ERestoreError);
  EXPECT_EQ(out.Size(), 0);
  // The whole-block option takes any size.
  TDecodeSI whole{0, static_cast<uint32_t>(data.size()), kLZ4ID, 0, TLZ4Precompressor::kLegacyFastOption, 0};
  p.Restore(&out, block, temp, whole);
  EXPECT_EQ(Bytes(out.Memory(), out.Memory() + out.Size()), LZ4Fast(data));
}

// A precompressor fixes which codecs it has when it is constructed. Built while the library is
// released, it stays without them after the library is loaded again, and Restore must then name
// both codec and library.
TEST(Restore, MissingLibraryIsAnErrorNamingTheCodec) {
  struct Row {
    const char* codec;
    const char* library;
    void (*release)();
    void (*load)();
    // Stored as a callable so that construction happens inside the loop, between release and load,
    // and not when the table is built.
    std::function<std::unique_ptr<TPrecompressor>()> make;
    uint8_t codec_index;
    uint8_t id;
  };
  const Row rows[] = {
      {"\"lz4hc\"", "LZ4 library", ReleaseLZ4Library, LoadLZ4Library,
       [] { return std::make_unique<TLZ4Precompressor>("lz4,lz4hc"); }, 1, kLZ4ID},
      {"\"lzo2a\"", "LZO library", ReleaseLZOLibrary, LoadLZOLibrary,
       [] { return std::make_unique<TLZOPrecompressor>("lzo2a"); }, 2, kLZOID},
      {"\"zstd\"", "Zstandard library", ReleaseZSTDLibrary, LoadZSTDLibrary,
       [] { return std::make_unique<TZSTDPrecompressor>("zstd"); }, 0, kZSTDID},
  };
  const Bytes data = SampleData(1000);
  for (const Row& r : rows) {
    r.release();
    auto p = r.make();
    // Loading again at once keeps the released state from reaching the next row or a later test,
    // since the library is shared.
    r.load();
    EXPECT_FALSE(p->AnyAvailable()) << r.codec;
    EXPECT_FALSE(p->AnyEnabled()) << r.codec;
    TMemoryStream block, temp, out;
    block.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    // The codec index counts within the whole family, not among the enabled names: "lzo2a" is the
    // sole name passed in its row, yet its index is 2.
    TDecodeSI d{0, 1000, 0, r.codec_index, 1, 0};
    try {
      p->Restore(&out, block, temp, d);
      ADD_FAILURE() << "no error for " << r.codec;
    } catch (const ERestoreError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(r.codec), std::string::npos) << m;
      EXPECT_NE(m.find(r.library), std::string::npos) << m;
    }
    if (r.id == kLZ4ID) {
      // With no codec available Scan2 takes nothing, not even a valid stream.
      Slot s;
      const Bytes lz = LZ4Fast(data);
      s.Put(0, lz);
      s.Announce(0, static_cast<uint32_t>(lz.size()), 1000, kLZ4ID);
      p->Scan2(kLZ4ID, s.chunk, 0, 100, static_cast<uint32_t>(lz.size()), s.output, s.temp, s.info1, s.info2);
      EXPECT_EQ(s.info1.Count(), 0);
      // A new object built after loading scans the same slot. The first scan took nothing and left
      // the candidate in info2, so exactly one record now appears.
      auto q = r.make();
      q->Scan2(kLZ4ID, s.chunk, 0, 100, static_cast<uint32_t>(lz.size()), s.output, s.temp, s.info1, s.info2);
      EXPECT_EQ(s.info1.Count(), 1) << "the library is back";
    }
  }
}

}  // namespace
}  // namespace zarnu::lztest
