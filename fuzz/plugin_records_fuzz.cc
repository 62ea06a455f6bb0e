// The checks at the plug-in boundary. An in-process plug-in whose every
// answer comes from the fuzz input adds records to Info1 and Info2 with
// arbitrary fields, writes arbitrary decompressed data and restore
// information, rewrites records in Process and returns arbitrary results
// from Restore. A whole precomp and decode runs over a chunk holding real
// streams (so announced candidates may be genuine) and the fuzz bytes.
// Whatever the plug-in does, the run must raise or decode to exactly the
// input: the host may never crash, write outside its buffers or store a
// stream it cannot give back.
#include <zlib.h>
#include <zarnu/plugin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "precompressors/external_precompressor.h"
#include "support/errors.h"
#include "zlib_bytes.h"

namespace {

using zarnu::fuzz::Bytes;

// The plug-in's script: its answers, read in call order.
const uint8_t* g_script = nullptr;
size_t g_size = 0, g_pos = 0;
const ZarnuHost* g_host = nullptr;

uint8_t Next() { return g_pos < g_size ? g_script[g_pos++] : 0; }
uint32_t Next32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{Next()} << (8 * i);
  return v;
}
// A value near `base`: mostly small offsets, sometimes anything.
uint32_t Near(uint32_t base) {
  const uint8_t k = Next();
  if (k < 200) return base + (k % 50);
  if (k < 240) return base - (k % 50);
  return Next32();
}

extern "C" {

int Init(const ZarnuHost* host, uint32_t, const char*, const ZarnuCodecTable*) {
  g_host = host;
  return ZARNU_OK;
}
void Free() {}
int Codecs(ZarnuCodecList* list) { return g_host->add_codec(list, "fuzzcodec"); }

int Scan(uint8_t id, ZarnuStream* in, int64_t mem_pos, uint32_t avail, uint32_t total, ZarnuStream* output,
         ZarnuStream*, ZarnuInfoStore* info1, ZarnuInfoStore* info2) {
  const uint8_t* chunk = g_host->memory(in);
  const int records = Next() % 4;
  for (int i = 0; i < records; ++i) {
    if (Next() & 1) {
      TCandidateSI c{};
      c.Position = mem_pos + Near(0) % (avail + 8);
      c.OldSize = Near(total / 2);
      c.NewSize = Near(c.OldSize * 3);
      c.ID = Next() % 8;
      c.Codec = Next() % 20;
      c.Option = Next();
      c.Status = Next() % 5;
      g_host->add_record(info2, &c, sizeof c);
    } else {
      TEncodeSI e{};
      const int64_t out_pos = g_host->position(output);
      e.ActualPosition = Near(0) % (avail + 8);
      e.OriginalSize = Near(16);
      const uint32_t n = Next() % 64;
      Bytes data(n);
      for (uint8_t& b : data) b = Next();
      g_host->write(output, data.data(), n);
      e.StorePosition = static_cast<uint32_t>(out_pos) + (Next() % 4 == 0 ? Next() : 0);
      e.UnpackedSize = Next() % 2 ? n : Near(n);
      if (Next() % 2) {
        e.InfoPosition = e.StorePosition + n / 2;
        e.InfoSize = n - n / 2;
      }
      // Mostly the right checksum, so the other checks are reached.
      const bool fits = int64_t{e.ActualPosition} + e.OriginalSize <= total;
      e.Checksum = fits && Next() % 4 ? static_cast<uint32_t>(crc32(0, chunk + e.ActualPosition, e.OriginalSize))
                                     : Next32();
      e.ID = Next() % 4 ? id : Next();
      e.Codec = Next() % 20;
      e.Option = Next();
      e.Status = Next() % 5;
      g_host->add_record(info1, &e, sizeof e);
    }
  }
  return Next() % 8 == 0 ? ZARNU_E_FAILED : ZARNU_OK;
}

int Process(ZarnuStream*, ZarnuStream* mem_input2, ZarnuStream*, TEncodeSI* e) {
  const uint8_t what = Next();
  if (what & 1) e->Status = Next() % 5;
  if (what & 2) e->Codec = Next() % 20;
  if (what & 4) e->Option = Next();
  if (what & 8) e->InfoPosition = Near(e->StorePosition);
  if (what & 16) e->InfoSize = Near(0);
  if (what & 32) e->OriginalSize = Near(e->OriginalSize);
  if (what & 64) {
    g_host->acquire(mem_input2);
    const uint8_t b = Next();
    g_host->write(mem_input2, &b, 1);
    g_host->release(mem_input2);
  }
  return Next() % 16 == 0 ? ZARNU_E_FAILED : ZARNU_OK;
}

int Restore(ZarnuStream* output, ZarnuStream* mem_input, ZarnuStream*, TDecodeSI* d) {
  const uint32_t n = Near(d->Size);
  if (output) {
    Bytes data(n % 4096);
    for (uint8_t& b : data) b = Next();
    g_host->write(output, data.data(), static_cast<int64_t>(data.size()));
  } else {
    uint8_t* mem = g_host->memory(mem_input);
    const int64_t size = g_host->stream_size(mem_input);
    // A well-behaved in-place restore writes only inside its record.
    for (uint32_t i = 0; i < d->Size && int64_t{d->Position} + i < size; ++i) mem[d->Position + i] = Next();
  }
  const uint8_t what = Next();
  d->Size = what & 1 ? n : d->Size;
  if (what & 2) d->Codec = Next();
  if (what & 4) d->Position = Near(d->Position);
  return Next() % 8 == 0 ? ZARNU_E_FAILED : ZARNU_OK;
}

}  // extern "C"

Bytes Gzip(const Bytes& in) { return zarnu::testutil::ZlibCompress(in, 6, 8, 31); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool connected = [] {
    zarnu::fuzz::LoadCodecsOnce();
    static zarnu::TPluginEntryPoints entry;
    entry.Init = reinterpret_cast<void*>(&Init);
    entry.Free = reinterpret_cast<void*>(&Free);
    entry.Codecs = reinterpret_cast<void*>(&Codecs);
    entry.Scan1 = reinterpret_cast<void*>(&Scan);
    entry.Scan2 = reinterpret_cast<void*>(&Scan);
    entry.Process = reinterpret_cast<void*>(&Process);
    entry.Restore = reinterpret_cast<void*>(&Restore);
    zarnu::TExtPrecompressor::Connect(&entry);
    return true;
  }();
  (void)connected;
  static const Bytes stream = [] {
    Bytes text;
    for (int i = 0; text.size() < 3000; ++i)
      for (const char* c = i % 3 ? "plug-in record " : "check\n"; *c; ++c) text.push_back(static_cast<uint8_t>(*c));
    return Gzip(text);
  }();
  // Split the input: the plug-in's script, then bytes of the chunk.
  zarnu::fuzz::TFuzzReader r(data, size);
  const size_t script = r.U8() | size_t{r.U8()} << 8;
  const Bytes answers = r.Take(script);
  Bytes input = r.Take(r.RestSize());
  input.insert(input.begin() + static_cast<ptrdiff_t>(input.size() / 2), stream.begin(), stream.end());
  g_script = answers.data();
  g_size = answers.size();
  g_pos = 0;
  zarnu::TEncodeOptions options;
  options.Method = "fuzzcodec," + zarnu::fuzz::AllMethods();
  options.ChunkSize = 4096;
  options.Threads = 1;
  Bytes container;
  try {
    container = zarnu::fuzz::EncodeBytes(input, options);
  } catch (const zarnu::Exception&) {
    return 0;
  }
  try {
    const Bytes back = zarnu::fuzz::DecodeBytes(container.data(), container.size(), 1);
    if (back != input) std::abort();
  } catch (const zarnu::Exception&) {
  }
  return 0;
}
