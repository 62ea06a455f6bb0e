// The history database: outcomes of verifying streams, remembered across
// runs of precomp so that a stream met again skips the option search.
//
// A stream belongs to the bucket whose index is its compressed length; only
// lengths below the bucket count are remembered. Within a bucket an outcome
// is found by its tag (CRC-32 of the compressed bytes in the low half, the
// unpacked length in the high half); the earliest entry for a tag wins and
// entries are never changed or removed.
//
// File layout (little-endian): i32 bucket count, then for every non-empty
// bucket in ascending order: i32 index, i32 n >= 1, n x 16-byte entries
// (i64 tag, u8 ID, u8 Codec, u8 Option, u8 Status, 4 zero bytes).
//
// Buckets are held sparsely, so a large bucket count costs nothing until
// streams are recorded. All operations are safe to call from several
// workers at once.
#pragma once

#include <zarnu/records.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/errors.h"

namespace zarnu {

ZARNU_DECLARE_EXCEPTION(EHistoryError, Exception);

#pragma pack(push, 1)
struct THistoryData {
  int64_t Tag;
  uint8_t ID;
  uint8_t Codec;
  uint8_t Option;
  uint8_t Status;
  uint32_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(THistoryData) == 16, "THistoryData is 16 bytes");

// The upper limit of a bucket count in a history file.
inline constexpr int32_t kMaxHistoryBuckets = int32_t{1} << 30;

int64_t HistoryTag(const TEncodeSI& info);

class THistoryDatabase {
 public:
  // Grows the bucket count to at least `buckets`; never shrinks it.
  void Resize(uint32_t buckets);
  uint32_t Buckets() const;
  // Copies the first remembered outcome of `info`'s stream into `found`.
  bool Lookup(const TEncodeSI& info, THistoryData& found) const;
  // Appends the outcome of `info` (status raised to at least 2) when its
  // length is below the bucket count.
  void Record(const TEncodeSI& info);
  void Clear();
  // Entries of one bucket, for inspection.
  std::vector<THistoryData> Bucket(uint32_t index) const;

  // Replaces buckets from the file and raises the bucket count to the
  // file's. A damaged file raises EHistoryError, a cut-short one EReadError.
  void Load(const std::string& file_name);
  // Writes the file through a temporary file renamed into place, so an
  // interrupted save leaves the old file intact.
  void Save(const std::string& file_name) const;

 private:
  mutable std::mutex mu_;
  uint32_t buckets_ = 0;
  std::map<uint32_t, std::vector<THistoryData>> data_;
};

}  // namespace zarnu
