/*
 * Carries calls between the host's precompressor interface and a plug-in library reached through C
 * function pointers. Each outgoing call wraps the host's streams and stores in small stack handles
 * and passes them to the entry point, and the plug-in works on them through the function table
 * kHost. Exceptions become result codes on the way in and out, and what comes back is checked
 * before the host relies on it. An instance must pass Zarnu_Init before its other calls reach the
 * plug-in. The connected entry points and the published codec table are shared by all instances,
 * while the last error text is kept per thread.
 */
#include "precompressors/external_precompressor.h"

#include <zarnu/plugin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "precompressors/builtin_precompressors.h"
#include "precompressors/precompressor_errors.h"
#include "support/checksum.h"

// The handles behind the opaque types of <zarnu/plugin.h>. Each lives on the
// host's stack for the duration of one plug-in call.
struct ZarnuStream {
  // HostSize, HostPosition and HostWrite use this without a null check, so a handle given out must
  // have it set. Restore passes a null handle instead when it has no output stream.
  zarnu::TStream* stream = nullptr;
  zarnu::TCustomMemoryStream* mem = nullptr;  // null: not a memory stream
  zarnu::TSyncMemoryStream* sync = nullptr;   // null: no lock
  bool read_only = false;                     // the chunk being scanned or verified
  int64_t written = 0;                        // bytes accepted by write()
};

// One wrapper serves both stores of a scan. The store's own record size tells the functions below
// which record type to expect.
struct ZarnuInfoStore {
  zarnu::TInfoStore* store = nullptr;
};

struct ZarnuCodecList {
  std::vector<std::string>* names = nullptr;
};

namespace zarnu {
namespace {

// ---------------------------------------------------------------------------
// Host function table. No function lets an exception escape into the plug-in.

thread_local std::string t_plugin_error;

// Ignores read_only, which blocks only HostWrite and HostResize. Gives null for the output handle
// of Restore, which sets no mem.
uint8_t* HostMemory(ZarnuStream* s) { return s && s->mem ? s->mem->Memory() : nullptr; }

// The size and the error share one return value, so errors come back negated.
int64_t HostSize(ZarnuStream* s) {
  if (!s) return -ZARNU_E_ARGUMENT;
  try {
    return s->stream->Size();
  } catch (...) {
    return -ZARNU_E_STREAM;
  }
}

int64_t HostPosition(ZarnuStream* s) {
  if (!s) return -ZARNU_E_ARGUMENT;
  try {
    return s->stream->Position();
  } catch (...) {
    return -ZARNU_E_STREAM;
  }
}

// A position equal to the size is accepted, so that the next write appends; anything past it is
// refused rather than leaving a gap.
int HostSetPosition(ZarnuStream* s, int64_t position) {
  if (!s || position < 0) return ZARNU_E_ARGUMENT;
  try {
    if (position > s->stream->Size()) return ZARNU_E_ARGUMENT;
    s->stream->SetPosition(position);
    return ZARNU_OK;
  } catch (...) {
    return ZARNU_E_STREAM;
  }
}

// Runs a stream operation that may grow memory; errors become result codes.
template <typename Op>
int GrowingOp(Op&& op) {
  try {
    return op();
  } catch (const EOutOfMemory&) {
    return ZARNU_E_MEMORY;
  } catch (const std::bad_alloc&) {
    return ZARNU_E_MEMORY;
  } catch (...) {
    return ZARNU_E_STREAM;
  }
}

int HostWrite(ZarnuStream* s, const void* data, int64_t count) {
  // A null data pointer is accepted only together with a count of 0.
  if (!s || s->read_only || count < 0 || (count > 0 && !data)) return ZARNU_E_ARGUMENT;
  return GrowingOp([&] {
    s->stream->WriteBuffer(data, count);
    // Counted only once WriteBuffer has returned, so a write that throws adds nothing. Restore
    // compares this total with the size the plug-in reports.
    s->written += count;
    return ZARNU_OK;
  });
}

int HostResize(ZarnuStream* s, int64_t size) {
  if (!s || s->read_only || size < 0) return ZARNU_E_ARGUMENT;
  return GrowingOp([&] {
    const int64_t position = s->stream->Position();
    s->stream->SetSize(size);
    // SetSize may return without having reached the size, so the result is read back and a
    // shortfall is reported as lack of memory.
    if (s->stream->Size() != size) return int{ZARNU_E_MEMORY};
    // Keeps the position inside a shrunken stream: at position 100, a resize to 60 moves it to 60,
    // while a resize to 200 leaves it at 100.
    if (position > size) s->stream->SetPosition(size);
    return int{ZARNU_OK};
  });
}

// Does nothing for handles made without a lock; only SyncHandle sets one. The host does not
// release a lock the plug-in still holds, so each acquire needs its release before the plug-in
// call returns.
void HostAcquire(ZarnuStream* s) {
  if (s && s->sync) s->sync->Acquire();
}

void HostRelease(ZarnuStream* s) {
  if (s && s->sync) s->sync->Release();
}

// Checks only that both sides agree on the record's size. The contents are judged after the scan,
// in CheckScanRecords.
int HostAddRecord(ZarnuInfoStore* store, const void* record, uint32_t record_size) {
  if (!store || !record || static_cast<int>(record_size) != store->store->RecordSize())
    return ZARNU_E_ARGUMENT;
  try {
    store->store->Add(record);
    return ZARNU_OK;
  } catch (...) {
    return ZARNU_E_MEMORY;
  }
}

int HostGetRecord(ZarnuInfoStore* store, int32_t index, void* record, uint32_t record_size) {
  if (!store || !record || static_cast<int>(record_size) != store->store->RecordSize())
    return ZARNU_E_ARGUMENT;
  return store->store->Get(record, index) ? ZARNU_OK : ZARNU_E_ARGUMENT;
}

// Counts the whole store, including records that were there before the current scan.
int32_t HostRecordCount(ZarnuInfoStore* store) { return store ? store->store->Count() : 0; }

int HostAddCodec(ZarnuCodecList* list, const char* name) {
  if (!list || !list->names || !name) return ZARNU_E_ARGUMENT;
  try {
    list->names->emplace_back(name);
    return ZARNU_OK;
  } catch (...) {
    return ZARNU_E_MEMORY;
  }
}

// The text is copied, so the plug-in's buffer need only last for this call. It lands in the
// calling thread's variable: a plug-in that reports from a thread of its own leaves nothing for
// TakeError to find. If the copy fails, the result code still tells of the error.
void HostReportError(const char* message) {
  try {
    t_plugin_error = message ? message : "";
  } catch (...) {
  }
}

// Filled by position, so the entries must follow the field order of ZarnuHost. The table has
// static lifetime, so its address stays good after Zarnu_Init returns.
const ZarnuHost kHost = {
    ZARNU_PLUGIN_ABI_VERSION, sizeof(ZarnuHost), HostMemory,     HostSize,
    HostPosition,             HostSetPosition,   HostWrite,      HostResize,
    HostAcquire,              HostRelease,       HostAddRecord,  HostGetRecord,
    HostRecordCount,          HostAddCodec,      HostReportError};

// ---------------------------------------------------------------------------
// Connected entry points and the published codec table.

bool g_connected = false;
// Used only while g_connected is true. It is a copy, so the caller's structure need not outlive
// Connect.
TPluginEntryPoints g_connected_entry;

const TPluginEntryPoints& EntryPoints() { return g_connected ? g_connected_entry : PluginEntryPoints(); }

// The C view of a codec table with the storage behind it: table points into lists, lists into
// pointers, and pointers into the strings of names. Changing an inner level after the outer ones
// are filled could leave them dangling.
struct TCodecTableCopy {
  std::vector<std::vector<std::string>> names;
  std::vector<std::vector<const char*>> pointers;
  std::vector<ZarnuNameList> lists;
  ZarnuCodecTable table{0, nullptr};
};

// Every table ever published stays alive: a plug-in may keep the pointer.
std::vector<std::unique_ptr<TCodecTableCopy>>& PublishedTables() {
  static std::vector<std::unique_ptr<TCodecTableCopy>> tables;
  return tables;
}

const ZarnuCodecTable kEmptyTable{0, nullptr};
// What the constructor hands to Zarnu_Init: the empty table until SetCodecTable publishes one, and
// again after Connect.
const ZarnuCodecTable* g_table = &kEmptyTable;
bool g_table_published = false;
// Keeps an instance created while the table is being built from starting a second build; it goes
// on with the empty table instead.
bool g_building_table = false;

template <typename F>
F Entry(void* p) {
  // Entry points are kept as untyped pointers, so F must be the exact function type declared for
  // that entry; nothing checks it here.
  return reinterpret_cast<F>(p);
}

ZarnuStream MemoryHandle(TCustomMemoryStream& s, bool read_only) {
  ZarnuStream h;
  h.stream = &s;
  h.mem = &s;
  h.read_only = read_only;
  return h;
}

ZarnuStream SyncHandle(TSyncMemoryStream& s) {
  ZarnuStream h;
  h.stream = &s;
  h.mem = &s;
  h.sync = &s;
  return h;
}

// Clears the text as it reads it, so that a later failure on this thread does not show an old
// message. Without a text the code stands in: rc 3 in a restore gives "plug-in restore failed:
// error 3".
std::string TakeError(const char* what, int rc) {
  std::string message = t_plugin_error;
  t_plugin_error.clear();
  if (message.empty()) message = "error " + std::to_string(rc);
  return std::string("plug-in ") + what + " failed: " + message;
}

// Runs a plug-in call; anything thrown through the C boundary counts as a
// failure.
template <typename Call>
int Guarded(Call&& call) {
  try {
    return call();
  } catch (...) {
    return ZARNU_E_FAILED;
  }
}

// Compares size with the room left instead of adding start and size, which could wrap. With lo 0
// and hi 100, start 90 and size 20 fail because only 10 are left. The test start <= hi must come
// first, or hi - start would wrap too. An empty range at hi passes.
bool InRange(uint64_t start, uint64_t size, uint64_t lo, uint64_t hi) {
  return start >= lo && start <= hi && size <= hi - start;
}

// Drops the records that a scan added and that do not fit the chunk or the
// output; returns the end of the output data that the kept records use.
int64_t CheckScanRecords(uint8_t ID, const uint8_t* chunk, int64_t MemPos, uint32_t AvailSize,
                         uint32_t TotalSize, int64_t out_start, int64_t out_end, TInfoStore& Info1,
                         int info1_start, TInfoStore& Info2, int info2_start) {
  int64_t used_end = out_start;
  // Walks down from the last record, so a Delete that moves later records touches only ones
  // already checked. Records below info1_start belong to earlier work and are left alone.
  for (int i = Info1.Count() - 1; i >= info1_start; --i) {
    TEncodeSI r;
    if (!Info1.Get(&r, i)) continue;
    // A stream must start within AvailSize but may run on to TotalSize. With 100 and 150, a stream
    // at 90 of 60 bytes is kept, and one starting at 100 is dropped. Its unpacked data must lie in
    // what the output gained since out_start.
    bool ok = r.ID == ID && r.Codec < 16 && r.Status <= ZARNU_STATUS_OPTION_KNOWN &&
              r.ActualPosition < AvailSize && r.OriginalSize > 0 &&
              InRange(r.ActualPosition, r.OriginalSize, 0, TotalSize) &&
              InRange(r.StorePosition, r.UnpackedSize, static_cast<uint64_t>(out_start),
                      static_cast<uint64_t>(out_end));
    if (ok && r.InfoSize > 0)
      ok = InRange(r.InfoPosition, r.InfoSize, static_cast<uint64_t>(out_start),
                   static_cast<uint64_t>(out_end));
    // Runs only after the range check, as it reads the chunk at the position and length the
    // plug-in gave.
    if (ok) ok = CRC32(chunk + r.ActualPosition, r.OriginalSize) == r.Checksum;
    if (!ok) {
      Info1.Delete(i);
      continue;
    }
    // Without extra info the position was not checked above, so it is cleared rather than passed
    // on.
    if (r.InfoSize == 0) r.InfoPosition = 0;
    Info1.Update(&r, i);
    // Ends at the furthest byte a kept record needs. From out_start 1000, records ending at 1500
    // and 1800 give 1800; with none kept it stays 1000.
    used_end = std::max<int64_t>(used_end, int64_t{r.StorePosition} + r.UnpackedSize);
    if (r.InfoSize > 0) used_end = std::max<int64_t>(used_end, int64_t{r.InfoPosition} + r.InfoSize);
  }
  for (int i = Info2.Count() - 1; i >= info2_start; --i) {
    TCandidateSI c;
    if (!Info2.Get(&c, i)) continue;
    // Candidate positions count from the start of the input, not of the chunk, so MemPos is taken
    // off first. With MemPos 1000 and TotalSize 100, a candidate at 1040 of 60 bytes just fits.
    // The ID need not be the plug-in's own, only below 16.
    const bool ok = c.ID < 16 && c.Codec < 16 && c.Status <= ZARNU_STATUS_OPTION_KNOWN &&
                    c.OldSize > 0 && c.Position >= MemPos && c.Position - MemPos < AvailSize &&
                    c.Position - MemPos + c.OldSize <= TotalSize;
    if (!ok) Info2.Delete(i);
  }
  return used_end;
}

}  // namespace

// ---------------------------------------------------------------------------

TExtPrecompressor::TExtPrecompressor(const std::string& Methods) : TPrecompressor(0) {
  if (!EntryPoints().Init) return;
  // The first instance builds the program's codec table (which lets an
  // instance with the empty table see Init, Codecs and Free: the start-up
  // sequence) and publishes it for every later Zarnu_Init.
  if (!g_table_published && !g_building_table) {
    g_building_table = true;
    std::vector<std::vector<std::string>> table;
    try {
      table = BuildCodecNameTable();
    } catch (...) {
      // Cleared before the exception leaves, so that a later instance can try the build again.
      g_building_table = false;
      throw;
    }
    g_building_table = false;
    SetCodecTable(table);
  }
  const int rc = Guarded([&] {
    return Entry<Zarnu_Init_t>(EntryPoints().Init)(&kHost, ZARNU_PLUGIN_ABI_VERSION, Methods.c_str(), g_table);
  });
  active_ = rc == ZARNU_OK;
}

TExtPrecompressor::~TExtPrecompressor() {
  // Guarded matters here because an exception leaving a destructor would end the program.
  if (active_ && EntryPoints().Free) Guarded([] {
    Entry<Zarnu_Free_t>(EntryPoints().Free)();
    return 0;
  });
}

bool TExtPrecompressor::LibraryLoaded() { return EntryPoints().Init != nullptr; }

void TExtPrecompressor::Connect(const TPluginEntryPoints* Entries) {
  // Tables published earlier stay in PublishedTables; only g_table stops pointing at them. The
  // next instance then builds a new one.
  g_connected = Entries != nullptr;
  g_connected_entry = Entries ? *Entries : TPluginEntryPoints{};
  // Another plug-in: its codec table is built anew.
  g_table = &kEmptyTable;
  g_table_published = false;
}

void TExtPrecompressor::SetCodecTable(const std::vector<std::vector<std::string>>& Table) {
  auto copy = std::make_unique<TCodecTableCopy>();
  copy->names = Table;
  copy->pointers.resize(copy->names.size());
  for (size_t i = 0; i < copy->names.size(); ++i) {
    // Pointers are taken from the copied strings, not from Table, whose strings may be gone once
    // this call returns.
    for (const auto& n : copy->names[i]) copy->pointers[i].push_back(n.c_str());
    // Takes data() only after the inner vector is full, since a push_back may move its elements.
    // The outer table below waits for all the lists for the same reason.
    copy->lists.push_back(ZarnuNameList{static_cast<uint32_t>(copy->pointers[i].size()),
                                        copy->pointers[i].data()});
  }
  copy->table = ZarnuCodecTable{static_cast<uint32_t>(copy->lists.size()), copy->lists.data()};
  g_table = &copy->table;
  g_table_published = true;
  // Moves only the owning pointer; the copy stays where it is on the heap, so g_table remains
  // valid.
  PublishedTables().push_back(std::move(copy));
}

std::vector<std::string> TExtPrecompressor::Codecs() const {
  std::vector<std::string> names;
  if (!active_ || !EntryPoints().Codecs) return names;
  ZarnuCodecList list;
  list.names = &names;
  const int rc = Guarded([&] { return Entry<Zarnu_Codecs_t>(EntryPoints().Codecs)(&list); });
  // Names added before the failure are thrown away too, so a failed call never yields a partial
  // list.
  if (rc != ZARNU_OK) return {};
  // Codec indices share a nibble with the ID in the container.
  if (names.size() > 16) names.resize(16);
  return names;
}

void TExtPrecompressor::Scan(void* entry, uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos,
                             uint32_t AvailSize, uint32_t TotalSize, TSyncMemoryStream& Output,
                             TMemoryStream& Temp, TInfoStore& Info1, TInfoStore& Info2) {
  if (!active_ || !entry) return;
  // Limits both sizes to what the input really holds, keeping AvailSize <= TotalSize, which the
  // record checks build on.
  TotalSize = static_cast<uint32_t>(std::min<int64_t>(TotalSize, MemInput.Size()));
  AvailSize = std::min(AvailSize, TotalSize);
  // Marks where this scan's records and output begin, so that the check afterwards covers only
  // what this call added.
  const int info1_start = Info1.Count();
  const int info2_start = Info2.Count();
  const int64_t out_start = Output.Position();

  ZarnuStream in = MemoryHandle(MemInput, true);
  ZarnuStream out = SyncHandle(Output);
  ZarnuStream temp = MemoryHandle(Temp, false);
  ZarnuInfoStore i1{&Info1};
  ZarnuInfoStore i2{&Info2};
  const int rc = Guarded([&] {
    return Entry<Zarnu_Scan_t>(entry)(ID, &in, MemPos, AvailSize, TotalSize, &out, &temp, &i1, &i2);
  });
  // The exception below carries only the code, so the text is dropped here; otherwise a later
  // TakeError on this thread could report it.
  t_plugin_error.clear();

  const int64_t out_end = Output.Size();
  // Runs after a failed scan as well: valid records added before the failure stay in the stores,
  // and the output position is set to match them before the exception is thrown.
  const int64_t used_end = CheckScanRecords(ID, MemInput.Memory(), MemPos, AvailSize, TotalSize,
                                            out_start, out_end, Info1, info1_start, Info2, info2_start);
  // Output written past the last byte in use is given up: the next write at this position goes
  // over it.
  Output.SetPosition(used_end);
  // A failed scan ends this precompressor's part of the chunk; the driver
  // swallows the error and skips Scan2.
  if (rc != ZARNU_OK) throw EPluginError("plug-in scan failed (error " + std::to_string(rc) + ")");
}

void TExtPrecompressor::Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos,
                              uint32_t AvailSize, uint32_t TotalSize, TSyncMemoryStream& Output,
                              TMemoryStream& Temp, TInfoStore& Info1, TInfoStore& Info2) {
  Scan(EntryPoints().Scan1, ID, MemInput, MemPos, AvailSize, TotalSize, Output, Temp, Info1, Info2);
}

void TExtPrecompressor::Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos,
                              uint32_t AvailSize, uint32_t TotalSize, TSyncMemoryStream& Output,
                              TMemoryStream& Temp, TInfoStore& Info1, TInfoStore& Info2) {
  Scan(EntryPoints().Scan2, ID, MemInput, MemPos, AvailSize, TotalSize, Output, Temp, Info1, Info2);
}

void TExtPrecompressor::Process(const TStatStores&, TCustomMemoryStream& MemInput1,
                                TSyncMemoryStream& MemInput2, TMemoryStream& Temp,
                                TEncodeSI& StreamInfo) {
  if (!active_ || !EntryPoints().Process) return;
  // The plug-in edits StreamInfo directly, so this copy serves both to undo its changes and to see
  // which fields it touched.
  const TEncodeSI before = StreamInfo;
  ZarnuStream in1 = MemoryHandle(MemInput1, true);
  ZarnuStream in2 = SyncHandle(MemInput2);
  ZarnuStream temp = MemoryHandle(Temp, false);
  const int rc = Guarded([&] {
    return Entry<Zarnu_Process_t>(EntryPoints().Process)(&in1, &in2, &temp, &StreamInfo);
  });
  if (rc != ZARNU_OK) {
    StreamInfo = before;
    throw EPluginError(TakeError("verification", rc));
  }
  const TEncodeSI& r = StreamInfo;
  // The stream's place, sizes, checksum and ID must come back unchanged, because they describe
  // data the host already holds. The codec may change, but must stay below 16.
  bool ok = r.ActualPosition == before.ActualPosition && r.StorePosition == before.StorePosition &&
            r.OriginalSize == before.OriginalSize && r.UnpackedSize == before.UnpackedSize &&
            r.Checksum == before.Checksum && r.ID == before.ID && r.Codec < 16 &&
            r.Status <= ZARNU_STATUS_REPRODUCED;
  if (ok && r.Status == ZARNU_STATUS_REPRODUCED && r.InfoSize > 0) {
    int64_t size;
    {
      // The lock covers only the reading of the size, as the slot output is shared; the range
      // check then works on the local copy.
      TSyncLock lock(MemInput2);
      size = MemInput2.Size();
    }
    ok = InRange(r.InfoPosition, r.InfoSize, 0, static_cast<uint64_t>(size));
  }
  if (!ok) {
    StreamInfo = before;
    // A bad result costs only this stream: the record is marked failed and no exception is thrown,
    // unlike a call that itself returns an error.
    StreamInfo.Status = ZARNU_STATUS_FAILED;
    return;
  }
  if (StreamInfo.InfoSize == 0) StreamInfo.InfoPosition = 0;
}

void TExtPrecompressor::Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream& Temp,
                                TDecodeSI& StreamInfo) {
  if (!active_ || !EntryPoints().Restore)
    throw ERestoreError("cannot restore a plug-in stream (codec " + std::to_string(StreamInfo.Codec) +
                        "): " + (LibraryLoaded() ? "the plug-in cannot restore streams"
                                                 : "no plug-in library is loaded"));
  const TDecodeSI before = StreamInfo;
  // The sum is made in 64 bits, so large values cannot wrap around and pass. It is checked before
  // the plug-in is called, as the plug-in works on the raw buffer.
  if (int64_t{before.Position} + before.Size > MemInput.Size())
    throw ERestoreError("plug-in stream lies outside its block");
  // The output is reached only through write(): what was written before this
  // stream is not the plug-in's to see or change. The block buffer is
  // written through memory() (in place) and never resized.
  ZarnuStream out;
  out.stream = Output;
  ZarnuStream in = MemoryHandle(MemInput, true);
  ZarnuStream temp = MemoryHandle(Temp, false);
  const int rc = Guarded([&] {
    // A null output handle tells the plug-in to rebuild the stream in place, in the input buffer.
    return Entry<Zarnu_Restore_t>(EntryPoints().Restore)(Output ? &out : nullptr, &in, &temp, &StreamInfo);
  });
  if (rc != ZARNU_OK) {
    StreamInfo = before;
    throw ERestoreError(TakeError("restore", rc));
  }
  const TDecodeSI& r = StreamInfo;
  const bool same = r.Position == before.Position && r.ID == before.ID && r.Codec == before.Codec &&
                    r.Option == before.Option;
  // With an output, the reported size must equal the bytes accepted by HostWrite during this call.
  // In place, the result may only be as long as the stored stream: for 500 bytes, 480 fit and 520
  // do not.
  const bool fits = Output ? int64_t{r.Size} == out.written : r.Size <= before.Size;
  if (!same || !fits) {
    StreamInfo = before;
    throw ERestoreError("plug-in restore of codec " + std::to_string(before.Codec) +
                        " gave a result that does not fit its buffers");
  }
}

}  // namespace zarnu
