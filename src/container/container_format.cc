/*
 * Turns block tables, gaps and the trailer into little-endian bytes and back, over streams that
 * are used strictly forwards. On the writing side a block header collects entries, refuses those
 * beyond its limits and then emits the whole table in one write. The reader does not track which
 * field comes next, so its calls must follow the byte order of the layout. The copy helpers and
 * digest streams move the raw bytes around those fields and count or hash them.
 */
#include "container/container_format.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace zarnu {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} | uint64_t{GetU32(p + 4)} << 32; }

void WriteU32(TStream& out, uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  out.WriteBuffer(b, 4);
}

uint32_t ReadU32(TStream& in) {
  uint8_t b[4];
  in.ReadBuffer(b, 4);
  return GetU32(b);
}

// Entries are read in batches of this many, so a count that no input backs
// costs no more memory than the bytes that actually arrived.
constexpr int32_t kEntryBatch = 8192;
constexpr int kEntrySize = 8;

}  // namespace

void TBlockHeader::Reset() {
  entries_.clear();
  total_ = 0;
}

bool TBlockHeader::Add(const TBlockEntry& entry) {
  // Both limits are tested before anything changes, so a refused entry leaves the header usable. A
  // total of exactly 4 GiB is refused too: at 4294967290, adding 5 passes and adding 6 does not.
  if (total_ + entry.PayloadSize >= kMaxBlockTotal || entries_.size() >= INT32_MAX) return false;
  entries_.push_back(entry);
  total_ += entry.PayloadSize;
  return true;
}

void TBlockHeader::WriteTo(TStream& out, bool found_streams) const {
  if (entries_.empty() && !found_streams) {
    WriteU32(out, 0);
    return;
  }
  std::vector<uint8_t> buf(12 + kEntrySize * entries_.size());
  PutU32(buf.data(), static_cast<uint32_t>(entries_.size()));
  PutU64(buf.data() + 4, static_cast<uint64_t>(total_));
  uint8_t* p = buf.data() + 12;
  for (const TBlockEntry& e : entries_) {
    PutU32(p, e.PayloadSize);
    // ID takes the low four bits and Codec the high four, so ID 2 with Codec 3 gives 0x32. A value
    // above 15 would lose its upper bits here.
    p[4] = static_cast<uint8_t>((e.ID & 0x0F) | (e.Codec & 0x0F) << 4);
    p[5] = e.Option;
    p[6] = 0;
    p[7] = 0;
    p += kEntrySize;
  }
  out.WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
}

void WriteMagic(TStream& out) { out.WriteBuffer(kContainerMagic, 4); }

void WriteGap(TStream& out, const uint8_t* data, uint32_t size) {
  WriteU32(out, size);
  if (size != 0) out.WriteBuffer(data, size);
}

void WriteTerminator(TStream& out) { WriteU32(out, static_cast<uint32_t>(kTerminator)); }

void WriteTrailer(TStream& out, const TTrailer& trailer) {
  uint8_t b[20];
  std::memcpy(b, kTrailerTag, 4);
  PutU64(b + 4, trailer.Length);
  PutU64(b + 12, trailer.Hash);
  out.WriteBuffer(b, sizeof(b));
}

bool ReadMagic(TStream& in) {
  char b[4];
  in.ReadBuffer(b, 4);
  return std::memcmp(b, kContainerMagic, 4) == 0;
}

int32_t TContainerReader::ReadCount() { return static_cast<int32_t>(ReadU32(in_)); }

int64_t TContainerReader::ReadTotal() {
  uint8_t b[8];
  in_.ReadBuffer(b, 8);
  const int64_t total = static_cast<int64_t>(GetU64(b));
  // The field is stored unsigned but judged as signed, so a value with the top bit set turns
  // negative and is refused as well.
  if (total < 0 || total >= kMaxBlockTotal)
    throw EContainerError("damaged container: block total " + std::to_string(total) +
                          " is out of range");
  return total;
}

void TContainerReader::ReadEntries(int32_t count, int64_t total, std::vector<TBlockEntry>& entries) {
  entries.clear();
  std::vector<uint8_t> buf;
  int64_t sum = 0;
  // A count of 10000 is read as 8192 entries, then 1808. A count of zero skips the loop and then
  // passes only with a zero total.
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(kEntryBatch, count - done);
    buf.resize(static_cast<size_t>(n) * kEntrySize);
    in_.ReadBuffer(buf.data(), static_cast<int64_t>(buf.size()));
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* p = buf.data() + static_cast<size_t>(i) * kEntrySize;
      TBlockEntry e;
      e.PayloadSize = GetU32(p);
      e.ID = p[4] & 0x0F;
      e.Codec = p[4] >> 4;
      e.Option = p[5];
      sum += e.PayloadSize;
      entries.push_back(e);
    }
    done += n;
  }
  if (sum != total)
    throw EContainerError("damaged container: payload sizes add up to " + std::to_string(sum) +
                          ", the block total is " + std::to_string(total));
}

uint32_t TContainerReader::ReadGapLength() { return ReadU32(in_); }

std::optional<TTrailer> TContainerReader::ReadTrailer() {
  uint8_t b[20];
  int64_t got = 0;
  // Read may deliver fewer bytes than asked, so the tag is gathered in a loop. Input that ends
  // here means there is no trailer, not an error.
  while (got < 4) {
    const int64_t n = in_.Read(b + got, 4 - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < 4 || std::memcmp(b, kTrailerTag, 4) != 0) return std::nullopt;
  while (got < 20) {
    const int64_t n = in_.Read(b + got, 20 - got);
    if (n <= 0) throw EContainerError("damaged container: the integrity trailer is cut short");
    got += n;
  }
  return TTrailer{GetU64(b + 4), GetU64(b + 12)};
}

int64_t CopyBytes(TStream& source, TStream& dest, int64_t count,
                  const std::function<void(int64_t)>& progress) {
  constexpr int64_t kPiece = 65536;
  uint8_t buf[kPiece];
  int64_t done = 0;
  while (done < count) {
    const int64_t n = source.Read(buf, std::min(kPiece, count - done));
    if (n <= 0) break;
    dest.WriteBuffer(buf, n);
    done += n;
    // Called after the write, so the reported count never runs ahead of the bytes in dest; the
    // threaded decoder lets its workers use a payload on that basis.
    if (progress) progress(done);
  }
  return done;
}

void CopyExactly(TStream& source, TStream& dest, int64_t count) {
  if (CopyBytes(source, dest, count) != count) throw EReadError(kStreamReadError);
}

int64_t TDigestReader::Read(void* buffer, int64_t count) {
  const int64_t n = inner_.Read(buffer, count);
  if (n > 0) {
    hash_.Update(buffer, static_cast<size_t>(n));
    length_ += n;
  }
  return n;
}

int64_t TDigestWriter::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Written before it is hashed: if the inner write raises, neither the digest nor the length
  // includes this piece.
  inner_.WriteBuffer(buffer, count);
  hash_.Update(buffer, static_cast<size_t>(count));
  length_ += count;
  return count;
}

}  // namespace zarnu
