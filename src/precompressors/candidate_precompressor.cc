/*
 * Turns announced candidates into verified streams at encode time and rebuilds them at decode
 * time, leaving the library calls to the derived class. Scan2 decompresses a candidate into the
 * slot output and adds a TEncodeSI record that points at both forms. Process later takes that
 * record, recompresses the unpacked bytes with one option after another and stores the first that
 * matches. Restore runs the same compression with the stored option. Both go through
 * CompressToTemp, so they share its buffer sizing, and both call NewStream before compressing.
 */
#include "precompressors/candidate_precompressor.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <utility>
#include <vector>

#include "precompressors/precompressor_errors.h"
#include "support/checksum.h"

namespace zarnu {

namespace {

// Stored positions are 32-bit, so no stream's data may end beyond this.
constexpr int64_t kMaxStorePosition = int64_t{0xFFFFFFFF};

// An index past the names still gives a usable text, such as "codec 9", so an error message can be
// built from a bad record.
std::string CodecName(const std::vector<std::string>& names, uint8_t codec) {
  return codec < names.size() ? names[codec] : "codec " + std::to_string(codec);
}

}  // namespace

bool TCandidatePrecompressor::ValidOption(uint8_t codec, uint8_t option) const {
  if (codec >= Options.size()) return false;
  const std::vector<uint8_t>& values = Options[codec];
  return std::find(values.begin(), values.end(), option) != values.end();
}

bool TCandidatePrecompressor::OptionFits(uint8_t, uint8_t, const uint8_t*, size_t, size_t) const {
  return true;
}

bool TCandidatePrecompressor::ScanCodec(uint8_t) const { return true; }

// -1 ends the chain in Process at once, so a family without base options has each value tried on
// its own.
int TCandidatePrecompressor::BaseOption(uint8_t, uint8_t) const { return -1; }

bool TCandidatePrecompressor::QuickReject(uint8_t, uint8_t, const uint8_t*, size_t, const uint8_t*,
                                          size_t) {
  return false;
}

void TCandidatePrecompressor::Scan1(uint8_t, TCustomMemoryStream&, int64_t, uint32_t, uint32_t,
                                    TSyncMemoryStream&, TMemoryStream&, TInfoStore&, TInfoStore&) {}

void TCandidatePrecompressor::Scan2(uint8_t ID, TCustomMemoryStream& MemInput, int64_t MemPos,
                                    uint32_t AvailSize, uint32_t TotalSize,
                                    TSyncMemoryStream& Output, TMemoryStream&, TInfoStore& Info1,
                                    TInfoStore& Info2) {
  if (!AnyAvailable()) return;
  // Records are copied to and from the local structs by address, so a store with another record
  // size cannot be used and nothing is scanned.
  if (Info2.RecordSize() != static_cast<int>(sizeof(TCandidateSI)) ||
      Info1.RecordSize() != static_cast<int>(sizeof(TEncodeSI)))
    return;
  // Streams start at offsets up to AvailSize and end by TotalSize, both
  // inclusive; neither may pass the bytes the chunk buffer really holds.
  const int64_t buffer_size = MemInput.Size();
  // With MemPos 1000, AvailSize 100, TotalSize 150 and a buffer of 120 bytes, streams may start up
  // to 1100 and must end by 1120; one of 30 bytes at 1100 is skipped.
  const int64_t last_start = MemPos + AvailSize;
  const int64_t last_end = MemPos + std::min<int64_t>(TotalSize, buffer_size);
  const int64_t output_limit = std::min<int64_t>(Output.Reservation(), kMaxStorePosition);

  TCandidateSI c;
  // The store is read from its first record on each call, so records before MemPos turn up again
  // and are skipped below.
  Info2.SetIndex(0);
  while (Info2.Get(&c) != -1) {
    // The store is sorted by Position: nothing later can start in this chunk.
    if (c.Position > last_start) break;
    if (c.ID != ID || c.Position < MemPos) continue;
    if (c.Position + int64_t{c.OldSize} > last_end) continue;
    // Only streams that expand are taken, which also rules out a NewSize of 0.
    if (c.NewSize <= c.OldSize || c.NewSize > kMaxCandidateSize) continue;
    if (!ScanCodec(c.Codec)) continue;

    const int64_t rel = c.Position - MemPos;
    const int64_t start = Output.Position();
    if (start < 0 || start + int64_t{c.NewSize} > output_limit) continue;
    const int64_t old_size = Output.Size();
    // The output grows only by what is lacking; bytes already present after start are overwritten.
    if (old_size - start < int64_t{c.NewSize}) {
      try {
        Output.SetSize(start + c.NewSize);
      } catch (const EOutOfMemory&) {
        // Running out of memory costs this candidate only, as a later and smaller one may still
        // fit.
        continue;
      }
    }
    const uint8_t* src = MemInput.Memory() + rel;
    const int64_t r = Decompress(c.Codec, src, c.OldSize, Output.Memory() + start, c.NewSize);
    // An error or a short result undoes the growth and the position, so the next candidate is
    // unpacked at the same start and no gap is left.
    if (r != int64_t{c.NewSize}) {
      if (Output.Size() != old_size) Output.SetSize(old_size);
      Output.SetPosition(start);
      continue;
    }
    TEncodeSI si{};
    si.ActualPosition = static_cast<uint32_t>(rel);
    si.StorePosition = static_cast<uint32_t>(start);
    si.OriginalSize = c.OldSize;
    si.UnpackedSize = c.NewSize;
    si.InfoPosition = 0;
    si.InfoSize = 0;
    // The checksum covers the original compressed bytes, not the unpacked ones.
    si.Checksum = CRC32(src, c.OldSize);
    si.ID = c.ID;
    si.Codec = c.Codec;
    si.Option = c.Option;
    // A candidate cannot vouch for a stream: "reproduced" is only ever set
    // by Process after an exact comparison, so a claimed 3 is tried like a
    // known option.
    si.Status = c.Status == ZARNU_STATUS_REPRODUCED ? uint8_t{ZARNU_STATUS_OPTION_KNOWN} : c.Status;
    Info1.Add(&si);
    // Streams lie end to end: after one of 300 bytes at 0, the next starts at 300.
    Output.SetPosition(start + r);
  }
}

int64_t TCandidatePrecompressor::CompressToTemp(uint8_t codec, uint8_t option, const uint8_t* src,
                                                size_t n, TMemoryStream& Temp) {
  // A bound of 0 counts as a failure, reported like one of the compressor itself.
  const size_t need = Bound(codec, option, n);
  if (need == 0) return -1;
  // Temp never shrinks here, so it can hold old bytes behind the new ones; callers may use only
  // the returned number of bytes.
  if (Temp.Size() < static_cast<int64_t>(need)) Temp.SetSize(static_cast<int64_t>(need));
  return Compress(codec, option, src, n, Temp.Memory(), static_cast<size_t>(Temp.Size()));
}

bool TCandidatePrecompressor::Reproduces(uint8_t codec, uint8_t option, const uint8_t* unpacked,
                                         size_t unpacked_size, const uint8_t* original,
                                         size_t original_size, TMemoryStream& Temp) {
  // The checks run from cheapest to dearest, and the full compression comes last.
  if (!ValidOption(codec, option)) return false;
  if (!OptionFits(codec, option, original, original_size, unpacked_size)) return false;
  if (QuickReject(codec, option, unpacked, unpacked_size, original, original_size)) return false;
  const int64_t r = CompressToTemp(codec, option, unpacked, unpacked_size, Temp);
  // The lengths are compared first, so memcmp never reads past the bytes just produced.
  return r == static_cast<int64_t>(original_size) &&
         std::memcmp(Temp.Memory(), original, original_size) == 0;
}

void TCandidatePrecompressor::RankByPrefix(uint8_t codec, std::vector<uint8_t>& values,
                                           const uint8_t* unpacked, size_t unpacked_size,
                                           const uint8_t* original, size_t original_size,
                                           TMemoryStream& Temp) {
  // Worth it only when a full compression costs many prefix compressions.
  constexpr size_t kRankFrom = size_t{512} << 10;
  const size_t prefix = RankPrefix(codec);
  if (values.size() < 2 || unpacked_size < kRankFrom || unpacked_size <= prefix) return;
  std::vector<std::pair<size_t, uint8_t>> scored;
  scored.reserve(values.size());
  for (const uint8_t v : values) {
    size_t agree = 0;
    // An option that is not valid or fails to compress scores 0 and moves back, but stays in the
    // list; Reproduces decides about it later.
    if (ValidOption(codec, v)) {
      const int64_t r = CompressToTemp(codec, v, unpacked, prefix, Temp);
      if (r > 0) {
        const size_t n = std::min(static_cast<size_t>(r), original_size);
        while (agree < n && Temp.Memory()[agree] == original[agree]) ++agree;
      }
    }
    scored.emplace_back(agree, v);
  }
  // Ties keep their earlier order: options 3, 5 and 9 agreeing on 10, 40 and 40 bytes become 5, 9,
  // 3.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < values.size(); ++i) values[i] = scored[i].second;
}

// Success is reported through Option and Status. On every other way out the record stays as it
// was.
void TCandidatePrecompressor::Process(const TStatStores& StatStore, TCustomMemoryStream& MemInput1,
                                      TSyncMemoryStream& MemInput2, TMemoryStream& Temp,
                                      TEncodeSI& StreamInfo) {
  if (!AnyAvailable()) return;
  if (StreamInfo.Status >= ZARNU_STATUS_FAILED) return;
  const uint8_t codec = StreamInfo.Codec;
  if (codec >= Options.size() || !Available[codec]) return;

  // The record must lie inside both buffers. The slot output may be growing
  // on another worker, so its size is read under its lock.
  int64_t output_size;
  {
    TSyncLock lock(MemInput2);
    output_size = MemInput2.Size();
  }
  // The sums are made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass the
  // check below.
  const int64_t original_end = int64_t{StreamInfo.ActualPosition} + StreamInfo.OriginalSize;
  const int64_t unpacked_end = int64_t{StreamInfo.StorePosition} + StreamInfo.UnpackedSize;
  if (StreamInfo.OriginalSize == 0 || StreamInfo.UnpackedSize == 0 ||
      original_end > MemInput1.Size() || unpacked_end > output_size)
    return;
  const uint8_t* original = MemInput1.Memory() + StreamInfo.ActualPosition;
  const uint8_t* unpacked = MemInput2.Memory() + StreamInfo.StorePosition;
  const size_t original_size = StreamInfo.OriginalSize;
  const size_t unpacked_size = StreamInfo.UnpackedSize;

  std::vector<uint8_t> values;
  // A known option is the only one tried. Otherwise the statistics for this ID and codec give the
  // values and their order, and without statistics all defined options are tried as listed.
  if (StreamInfo.Status == ZARNU_STATUS_OPTION_KNOWN) {
    if (!ValidOption(codec, StreamInfo.Option)) return;
    values.push_back(StreamInfo.Option);
  } else if (StreamInfo.ID < StatStore.size() && codec < StatStore[StreamInfo.ID].size() &&
             StatStore[StreamInfo.ID][codec]) {
    values = StatStore[StreamInfo.ID][codec]->Mode();
  } else {
    values = Options[codec];
  }

  if (StreamInfo.Status != ZARNU_STATUS_OPTION_KNOWN && RankPrefix(codec) != 0) {
    NewStream();
    RankByPrefix(codec, values, unpacked, unpacked_size, original, original_size, Temp);
  }
  // Ranking has compressed a prefix from the same address, so whatever a family keeps per stream
  // must be dropped again before the full trials.
  NewStream();
  // One bit per possible option value, since several values may share a base and need only one
  // trial.
  std::bitset<256> tried;
  for (const uint8_t v : values) {
    // The options that may make the same bytes as v with a more basic
    // setting go first, the most basic one first, so that the stream is
    // recorded with it (a known option is taken as given).
    std::vector<int> chain{v};
    if (StreamInfo.Status != ZARNU_STATUS_OPTION_KNOWN) {
      // If 12 has base 7 and 7 has base 2, the chain is 12, 7, 2 and is tried as 2, 7, 12. The
      // limit of 8 entries also stops a chain that runs in a circle.
      for (int b = BaseOption(codec, v); b >= 0 && b <= 0xFF && chain.size() < 8;
           b = BaseOption(codec, static_cast<uint8_t>(b)))
        chain.push_back(b);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const int u = *it;
      if (tried[static_cast<size_t>(u)]) continue;
      tried[static_cast<size_t>(u)] = true;
      if (Reproduces(codec, static_cast<uint8_t>(u), unpacked, unpacked_size, original,
                     original_size, Temp)) {
        StreamInfo.Option = static_cast<uint8_t>(u);
        StreamInfo.Status = ZARNU_STATUS_REPRODUCED;
        return;
      }
    }
  }
}

// Unlike Process, which returns quietly, this raises an error for whatever stops it, because the
// original bytes cannot be had otherwise.
void TCandidatePrecompressor::Restore(TStream* Output, TCustomMemoryStream& MemInput,
                                      TMemoryStream& Temp, TDecodeSI& StreamInfo) {
  const std::vector<std::string> names = Codecs();
  const uint8_t codec = StreamInfo.Codec;
  if (codec >= names.size() || codec >= Options.size())
    throw ERestoreError(UnsupportedCodecMessage(names, codec));
  const std::string what = "cannot restore a \"" + CodecName(names, codec) + "\" stream: ";
  if (!Available[codec]) throw ERestoreError(what + LibraryName(codec) + " is not loaded");
  if (!ValidOption(codec, StreamInfo.Option))
    throw ERestoreError(what + "option " + std::to_string(StreamInfo.Option) +
                        " is not one of its settings");
  if (StreamInfo.Size == 0 ||
      int64_t{StreamInfo.Position} + StreamInfo.Size > MemInput.Size())
    throw ERestoreError(what + "its data lies outside the block");

  uint8_t* data = MemInput.Memory() + StreamInfo.Position;
  NewStream();
  // The result is built in Temp, so the stored data stays whole while it is read and is unchanged
  // if an error is raised.
  const int64_t n = CompressToTemp(codec, StreamInfo.Option, data, StreamInfo.Size, Temp);
  if (n < 0) throw ERestoreError(what + "the compressor failed");
  if (Output != nullptr) {
    Output->WriteBuffer(Temp.Memory(), n);
  } else {
    // In place the rebuilt bytes replace the stored ones and must not run
    // into whatever follows them in the block.
    if (n > int64_t{StreamInfo.Size})
      throw ERestoreError(what + "the rebuilt stream is larger than its stored data");
    std::memcpy(data, Temp.Memory(), static_cast<size_t>(n));
  }
  // Size now tells the caller the rebuilt length. In place, 1000 stored bytes rebuilt to 400 leave
  // 600 old bytes behind them.
  StreamInfo.Size = static_cast<uint32_t>(n);
}

}  // namespace zarnu
