/*
 * Finds marker streams in the input, proves which option reproduces them and turns the stored form
 * back into the original text. Scan1 writes the doubled payload to the slot output and adds a
 * record pointing at it; Process later reads both through that record and marks it with status 3
 * once a rebuilt stream equals the input. Restore reverses the doubling, taking the header from
 * the option for codec 0 and from the saved text for codec 1. The parsing and building helpers
 * must agree on the header format, since a single differing byte makes a trial fail. Counters and
 * failure switches sit in one control object shared by all instances and threads.
 */
#include "mark_precompressor.h"

#include <cstring>
#include <memory>

#include "support/checksum.h"

namespace zarnu::test {

namespace {

struct THeader {
  uint32_t size = 0;      // header bytes
  uint32_t length = 0;    // payload bytes
  char kind = 0;          // 'S' or 'I'
  char digit = 0;
};

// Parses "<<Kd:len>>" at p (at most `avail` bytes readable).
bool ParseHeader(const uint8_t* p, uint32_t avail, THeader& h) {
  // The length test comes first so that the fixed positions p[0] to p[4] can be read. The
  // terminator is checked against avail separately below.
  if (avail < 7 || p[0] != '<' || p[1] != '<' || (p[2] != 'S' && p[2] != 'I')) return false;
  h.kind = static_cast<char>(p[2]);
  h.digit = static_cast<char>(p[3]);
  if (p[4] != ':') return false;
  uint64_t len = 0;
  uint32_t i = 5;
  // Takes at most ten digits, which fit easily in 64 bits; an eleventh would then fail the test
  // for '>'.
  for (; i < avail && p[i] >= '0' && p[i] <= '9' && i < 15; ++i) len = len * 10 + (p[i] - '0');
  // i == 5 means there was no digit. For "<<S5:20>>" the loop stops at i = 7 and the header size
  // becomes 9.
  if (i == 5 || i + 2 > avail || p[i] != '>' || p[i + 1] != '>') return false;
  h.size = i + 2;
  h.length = static_cast<uint32_t>(len);
  return true;
}

// Writes the length without leading zeros. A marker with length "030" is parsed but never rebuilt
// identically, so it stays raw.
std::string HeaderText(char kind, int option, uint32_t length) {
  return std::string("<<") + kind + static_cast<char>('0' + option) + ":" + std::to_string(length) +
         ">>";
}

// The compressed form for a trial option, from the decompressed bytes.
std::string Rebuild(char kind, int option, const uint8_t* unpacked, uint32_t unpacked_size) {
  // Each payload byte takes two bytes in the unpacked form, so half the size is the payload length
  // and the even offsets hold the payload itself.
  const uint32_t length = unpacked_size / 2;
  std::string s = HeaderText(kind, option, length);
  for (uint32_t i = 0; i < length; ++i) s.push_back(static_cast<char>(unpacked[2 * i]));
  return s;
}

}  // namespace

TMarkControl& MarkControl() {
  static TMarkControl control;
  return control;
}

std::string Marker(char digit, const std::string& payload, bool with_info) {
  return std::string("<<") + (with_info ? 'I' : 'S') + digit + ":" +
         std::to_string(payload.size()) + ">>" + payload;
}

TMarkPrecompressor::TMarkPrecompressor(const std::string& methods, std::vector<std::string> names)
    : TPrecompressor(0), names_(std::move(names)) {
  // Option 0 is missing on purpose of the format: a stream with digit 0 fails every trial.
  const std::vector<uint8_t> options = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  InitCodecs(methods, {options, options}, {true, true});
}

void TMarkPrecompressor::Scan1(uint8_t ID, TCustomMemoryStream& MemInput, int64_t, uint32_t AvailSize,
                               uint32_t TotalSize, TSyncMemoryStream& Output, TMemoryStream&,
                               TInfoStore& Info1, TInfoStore&) {
  const uint8_t* mem = MemInput.Memory();
  static const char kScanFail[] = "<<SCANFAIL>>";
  // Bytes from AvailSize to TotalSize are look-ahead: a stream may extend into them, but normally
  // may not start there.
  const uint32_t limit = MarkControl().scan_whole_view ? TotalSize : AvailSize;
  for (uint32_t pos = 0; pos < limit; ++pos) {
    if (mem[pos] != '<') continue;
    // The remaining length is compared before memcmp so the 12-byte pattern is not read past the
    // view.
    if (TotalSize - pos >= sizeof(kScanFail) - 1 &&
        std::memcmp(mem + pos, kScanFail, sizeof(kScanFail) - 1) == 0)
      throw EMarkError("scan failure requested");
    THeader h;
    if (!ParseHeader(mem + pos, TotalSize - pos, h)) continue;
    const uint8_t codec = h.kind == 'S' ? 0 : 1;
    if (!Enabled[codec]) continue;
    // Added in 64 bits so a large length cannot wrap. A stream that runs past the view is skipped,
    // not shortened.
    if (uint64_t{pos} + h.size + h.length > TotalSize) continue;
    TEncodeSI rec{};
    rec.ActualPosition = pos;
    rec.OriginalSize = h.size + h.length;
    rec.UnpackedSize = 2 * h.length;
    // Must be read before the writes below, which move the position.
    rec.StorePosition = static_cast<uint32_t>(Output.Position());
    for (uint32_t i = 0; i < h.length; ++i) {
      const uint8_t b[2] = {mem[pos + h.size + i], static_cast<uint8_t>(~mem[pos + h.size + i])};
      Output.WriteBuffer(b, 2);
    }
    rec.Checksum = CRC32(mem + pos, rec.OriginalSize);
    rec.ID = ID;
    rec.Codec = codec;
    // Added after its bytes are written, so records found before a scan failure are complete.
    Info1.Add(&rec);
  }
}

void TMarkPrecompressor::Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                                 TSyncMemoryStream& MemInput2, TMemoryStream&, TEncodeSI& StreamInfo) {
  // Counted before the early return, so calls that do no trial count too.
  ++MarkControl().process_calls;
  if (StreamInfo.Status >= 2) return;
  const uint8_t* original = MemInput1.Memory() + StreamInfo.ActualPosition;
  if (StreamInfo.OriginalSize > 3 && original[3] == 'X') throw EMarkError("process failure requested");
  const char kind = StreamInfo.Codec == 0 ? 'S' : 'I';
  std::vector<uint8_t> trials;
  // Status 1 means the option is already known and only needs proof. If that one trial fails, no
  // other option is tried and the status stays as it was.
  if (StreamInfo.Status == 1)
    trials.push_back(StreamInfo.Option);
  else
    trials = StatStore[StreamInfo.ID][StreamInfo.Codec]->Mode();
  for (uint8_t option : trials) {
    ++MarkControl().trials;
    const std::string rebuilt =
        Rebuild(kind, option, MemInput2.Memory() + StreamInfo.StorePosition, StreamInfo.UnpackedSize);
    // The size test keeps memcmp within the stream and rejects a header of another length.
    if (rebuilt.size() != StreamInfo.OriginalSize ||
        std::memcmp(rebuilt.data(), original, rebuilt.size()) != 0)
      continue;
    StreamInfo.Option = option;
    StreamInfo.Status = 3;
    if (StreamInfo.Codec == 1) {
      const std::string info = HeaderText(kind, option, StreamInfo.UnpackedSize / 2);
      // The lock covers both reading the position and writing, otherwise another worker's append
      // could land between them and InfoPosition would point at the wrong bytes.
      TSyncLock lock(MemInput2);
      StreamInfo.InfoPosition = static_cast<uint32_t>(MemInput2.Position());
      MemInput2.WriteBuffer(info.data(), static_cast<int64_t>(info.size()));
      StreamInfo.InfoSize = static_cast<uint32_t>(info.size());
    }
    return;
  }
}

void TMarkPrecompressor::Restore(TStream* Output, TCustomMemoryStream& MemInput, TMemoryStream&,
                                 TDecodeSI& StreamInfo) {
  if (MarkControl().on_restore)
    MarkControl().on_restore(std::string(
        reinterpret_cast<const char*>(MemInput.Memory() + StreamInfo.Position), StreamInfo.Size));
  if (MarkControl().fail_restore) throw EMarkError("restore failure requested");
  const uint8_t* stored = MemInput.Memory() + StreamInfo.Position;
  uint32_t unpacked = StreamInfo.Size;
  std::string header;
  if (StreamInfo.Codec == 1) {
    // Codec 1 payloads are laid out as a 4-byte unpacked length, the unpacked bytes, then the
    // header text.
    std::memcpy(&unpacked, stored, 4);
    if (uint64_t{unpacked} + 4 > StreamInfo.Size) throw EMarkError("damaged payload");
    header.assign(reinterpret_cast<const char*>(stored + 4 + unpacked), StreamInfo.Size - 4 - unpacked);
    stored += 4;
  } else {
    header = HeaderText('S', StreamInfo.Option, unpacked / 2);
  }
  // Built in a separate string because an in-place restore writes over the bytes being read.
  std::string original = header;
  for (uint32_t i = 0; i < unpacked / 2; ++i) original.push_back(static_cast<char>(stored[2 * i]));
  // Without Output the result replaces the stored bytes. A 20-byte payload gives 29 bytes for 40
  // stored and fits; a 5-byte one gives 13 for 10 and does not.
  if (Output != nullptr) {
    Output->WriteBuffer(original.data(), static_cast<int64_t>(original.size()));
  } else if (original.size() <= StreamInfo.Size) {
    std::memcpy(MemInput.Memory() + StreamInfo.Position, original.data(), original.size());
  }
  // An in-place result that does not fit is reported, not written: the
  // decoder must refuse it.
  StreamInfo.Size = static_cast<uint32_t>(original.size());
}

// The two marker entries differ only in codec names, so enabling "mark,twin" yields two records
// for the same stream.
TPrecompressorSet CreateMarkSet(const std::string& methods) {
  TPrecompressorSet set;
  set.push_back(std::make_unique<TNullPrecompressor>());
  set.push_back(std::make_unique<TMarkPrecompressor>(methods, std::vector<std::string>{"mark", "markinfo"}));
  set.push_back(std::make_unique<TMarkPrecompressor>(methods, std::vector<std::string>{"twin", "twininfo"}));
  return set;
}

}  // namespace zarnu::test
