// The stream precompressors on crafted records. The first byte picks the
// mode and the family (deflate, LZ4, LZO, Zstandard):
//   Restore: a decode record with fuzzed codec and option over fuzzed
//     stored bytes, rebuilt to a stream and in place. Either raises or
//     succeeds; in place it never touches bytes outside the record, never
//     claims more than the stored size, and gives what the stream form gave.
//   Scan: a chunk of fuzzed bytes, searched by deflate's own scan or handed
//     to an LZ family as a fuzzed candidate. Every stream verified by
//     Process must then restore to exactly its original bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "precompressors/lz4_precompressor.h"
#include "precompressors/lzo_precompressor.h"
#include "precompressors/zlib_precompressor.h"
#include "precompressors/zstd_precompressor.h"
#include "support/errors.h"

namespace {

using zarnu::fuzz::Bytes;
using namespace zarnu;

constexpr uint8_t kIds[] = {kZlibID, kLZ4ID, kLZOID, kZSTDID};

std::unique_ptr<TPrecompressor> Make(uint8_t id) {
  static const std::string methods = fuzz::AllMethods();
  switch (id) {
    case kZlibID: return std::make_unique<TZlibPrecompressor>(methods);
    case kLZ4ID: return std::make_unique<TLZ4Precompressor>(methods);
    case kLZOID: return std::make_unique<TLZOPrecompressor>(methods);
    default: return std::make_unique<TZSTDPrecompressor>(methods);
  }
}

TStatStores Stats(const TPrecompressor& p, uint8_t id) {
  TStatStores stats(id + 1);
  for (const auto& values : p.Options) stats[id].push_back(std::make_unique<TStatStore>(values, kStatRange));
  return stats;
}

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xC5;

// Restores `rec` in place inside a block laid out like the decoder's:
// `prefix` bytes, the stored bytes, then guard bytes the view ends before.
// Returns false when Restore raised.
bool RestoreInPlace(TPrecompressor& p, TDecodeSI rec, const Bytes& stored, uint32_t prefix, Bytes& out) {
  Bytes block(prefix, 0x5A);
  block.insert(block.end(), stored.begin(), stored.end());
  block.insert(block.end(), kGuard, kGuardByte);
  TMemoryStreamEx view(block.data(), int64_t{prefix} + static_cast<int64_t>(stored.size()));
  view.SetSize(int64_t{prefix} + static_cast<int64_t>(stored.size()));
  rec.Position = prefix;
  rec.Size = static_cast<uint32_t>(stored.size());
  TMemoryStream temp;
  bool ok = true;
  try {
    p.Restore(nullptr, view, temp, rec);
  } catch (const Exception&) {
    ok = false;
  }
  for (size_t i = 0; i < prefix; ++i)
    if (block[i] != 0x5A) std::abort();
  for (size_t i = 0; i < kGuard; ++i)
    if (block[prefix + stored.size() + i] != kGuardByte) std::abort();
  if (!ok) return false;
  if (rec.Size > stored.size()) std::abort();
  out.assign(block.begin() + prefix, block.begin() + prefix + rec.Size);
  return true;
}

bool RestoreToStream(TPrecompressor& p, TDecodeSI rec, const Bytes& stored, uint32_t prefix, Bytes& out) {
  Bytes block(prefix, 0x5A);
  block.insert(block.end(), stored.begin(), stored.end());
  TMemoryStreamEx view(block.data(), static_cast<int64_t>(block.size()));
  view.SetSize(static_cast<int64_t>(block.size()));
  rec.Position = prefix;
  rec.Size = static_cast<uint32_t>(stored.size());
  TMemoryStream output, temp;
  try {
    p.Restore(&output, view, temp, rec);
  } catch (const Exception&) {
    return false;
  }
  if (rec.Size != output.Size()) std::abort();
  out = fuzz::ToBytes(output);
  return true;
}

void FuzzRestore(uint8_t id, fuzz::TFuzzReader& r) {
  auto p = Make(id);
  TDecodeSI rec{};
  rec.ID = id;
  rec.Codec = r.U8() % 16;
  rec.Option = r.U8();
  const uint32_t prefix = r.U8() % 8;
  const Bytes stored = r.Take(r.RestSize());
  Bytes a, b;
  const bool to_stream = RestoreToStream(*p, rec, stored, prefix, a);
  const bool in_place = RestoreInPlace(*p, rec, stored, prefix, b);
  // In place may refuse a result that would not fit; otherwise both agree.
  if (in_place && (!to_stream || a != b)) std::abort();
  if (to_stream && a.size() <= stored.size() && !in_place) std::abort();
}

void FuzzScan(uint8_t id, fuzz::TFuzzReader& r) {
  auto p = Make(id);
  TCandidateSI c{};
  c.Position = r.U32();
  c.OldSize = r.U32();
  c.NewSize = r.U32() % (1 << 20);
  c.ID = id;
  c.Codec = r.U8() % 16;
  c.Option = r.U8();
  c.Status = r.U8() % 4;
  TMemoryStream chunk;
  const Bytes data = r.Take(r.RestSize());
  fuzz::Fill(chunk, data.data(), data.size());
  const uint32_t total = static_cast<uint32_t>(data.size());
  if (total == 0) return;
  c.Position %= total;
  c.OldSize = c.OldSize % (total - static_cast<uint32_t>(c.Position)) + 1;
  TInfoStore info1(sizeof(TEncodeSI)), info2(sizeof(TCandidateSI));
  if (id != kZlibID) info2.Add(&c);
  TSyncMemoryStream output(int64_t{64} << 20);
  TMemoryStream temp;
  try {
    if (id == kZlibID)
      p->Scan1(id, chunk, 0, total, total, output, temp, info1, info2);
    else
      p->Scan2(id, chunk, 0, total, total, output, temp, info1, info2);
  } catch (const Exception&) {
    // A failing scan keeps the records added so far; they are checked below.
  }
  const TStatStores stats = Stats(*p, id);
  for (int i = 0; i < info1.Count() && i < 8; ++i) {
    TEncodeSI e{};
    if (!info1.Get(&e, i)) std::abort();
    if (int64_t{e.ActualPosition} + e.OriginalSize > total) std::abort();
    p->Process(stats, chunk, output, temp, e);
    if (e.Status != ZARNU_STATUS_REPRODUCED) continue;
    // The stored form, as the encoder writes it.
    Bytes stored;
    const uint8_t* out = output.Memory();
    if (e.InfoSize != 0) stored.insert(stored.end(), reinterpret_cast<uint8_t*>(&e.UnpackedSize),
                                       reinterpret_cast<uint8_t*>(&e.UnpackedSize) + 4);
    stored.insert(stored.end(), out + e.StorePosition, out + e.StorePosition + e.UnpackedSize);
    stored.insert(stored.end(), out + e.InfoPosition, out + e.InfoPosition + e.InfoSize);
    TDecodeSI rec{};
    rec.ID = id;
    rec.Codec = e.Codec;
    rec.Option = e.Option;
    Bytes back;
    if (!RestoreToStream(*p, rec, stored, 3, back)) std::abort();
    if (back.size() != e.OriginalSize ||
        std::memcmp(back.data(), data.data() + e.ActualPosition, back.size()) != 0)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnu::fuzz::LoadCodecsOnce();
  zarnu::fuzz::TFuzzReader r(data, size);
  const uint8_t mode = r.U8();
  const uint8_t id = kIds[(mode >> 1) % 4];
  if (mode & 1)
    FuzzScan(id, r);
  else
    FuzzRestore(id, r);
  return 0;
}
