// The container byte layout, in one place. Everything is little-endian and
// strictly sequential (both ends may be pipes):
//
//   "ZRN0"
//   block*            one per worker slot per batch, in input order
//   0x80000000        terminator: a negative block count
//   trailer?          "ZRNT", u64 input length, u64 XXH3-64 of the input
//
// Block:
//   i32 count
//   count > 0:  i64 total, count x entry, total payload bytes,
//               count x (u32 n, n raw bytes)      gap before each stream
//   u32 n, n raw bytes                            tail gap
// Entry (8 bytes): u32 payload size, u8 ID | Codec << 4, u8 Option, 2 zero.
//
// A slot that found streams but kept none is written as count 0 followed by
// an 8-byte zero total. A reader that follows the table sees an empty tail
// gap and another empty block there, so it restores the same bytes.
//
// Readers ignore anything after the terminator except a trailer, which lets
// older readers accept files that carry one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/checksum.h"
#include "support/stream.h"

namespace zarnu {

inline constexpr char kContainerMagic[4] = {'Z', 'R', 'N', '0'};
inline constexpr char kTrailerTag[4] = {'Z', 'R', 'N', 'T'};
inline constexpr int32_t kTerminator = INT32_MIN;
// Payload offsets of a block are 32-bit.
inline constexpr int64_t kMaxBlockTotal = int64_t{1} << 32;

struct TBlockEntry {
  uint32_t PayloadSize = 0;
  uint8_t ID = 0;
  uint8_t Codec = 0;
  uint8_t Option = 0;
};

struct TTrailer {
  uint64_t Length = 0;
  uint64_t Hash = 0;
};

// Assembles a block's count, total and entries, then writes them at once.
class TBlockHeader {
 public:
  void Reset();
  // False, and nothing added, when the entry would take the block total to
  // 4 GiB or more.
  bool Add(const TBlockEntry& entry);
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  int64_t Total() const { return total_; }
  // `found_streams`: the slot had records, even if none was kept; then an
  // empty block still carries its 8-byte zero total.
  void WriteTo(TStream& out, bool found_streams) const;

 private:
  std::vector<TBlockEntry> entries_;
  int64_t total_ = 0;
};

void WriteMagic(TStream& out);
// A gap or tail gap: the length, then the bytes.
void WriteGap(TStream& out, const uint8_t* data, uint32_t size);
void WriteTerminator(TStream& out);
void WriteTrailer(TStream& out, const TTrailer& trailer);

// Reads 4 bytes; true when they are the magic. Fewer than 4 bytes raise
// EReadError.
bool ReadMagic(TStream& in);

// The reading side of the layout. Every damaged or implausible field raises
// EContainerError (or EReadError when the input ends early); nothing is
// allocated ahead of the bytes that back it.
class TContainerReader {
 public:
  explicit TContainerReader(TStream& in) : in_(in) {}
  int32_t ReadCount();  // negative: the terminator
  int64_t ReadTotal();  // 0 .. 4 GiB - 1
  // Reads `count` entries; their payload sizes must add up to `total`.
  void ReadEntries(int32_t count, int64_t total, std::vector<TBlockEntry>& entries);
  uint32_t ReadGapLength();
  // After the terminator: the trailer when one follows; other data is
  // ignored. A trailer cut short raises EContainerError.
  std::optional<TTrailer> ReadTrailer();

 private:
  TStream& in_;
};

// Copies up to `count` bytes in pieces of at most 64 KiB, calling `progress`
// (when set) with the bytes copied so far after each piece. Stops early when
// the source ends; returns the number copied.
int64_t CopyBytes(TStream& source, TStream& dest, int64_t count,
                  const std::function<void(int64_t)>& progress = nullptr);
// Copies exactly `count` bytes or raises EReadError.
void CopyExactly(TStream& source, TStream& dest, int64_t count);


// Pass-through streams that count and hash the bytes of a whole input
// (reading) or a whole restored output (writing). They do not own `inner`.
class TDigestReader : public TStream {
 public:
  explicit TDigestReader(TStream& inner) : inner_(inner) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Length() const { return length_; }
  uint64_t Digest() const { return hash_.Digest(); }

 private:
  TStream& inner_;
  Hash64 hash_;
  int64_t length_ = 0;
};

class TDigestWriter : public TStream {
 public:
  explicit TDigestWriter(TStream& inner) : inner_(inner) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Length() const { return length_; }
  uint64_t Digest() const { return hash_.Digest(); }

 private:
  TStream& inner_;
  Hash64 hash_;
  int64_t length_ = 0;
};

}  // namespace zarnu
