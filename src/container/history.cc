/*
 * Remembers how verified streams turned out, so that a later stream with the same lengths and
 * checksum can reuse the result. The encoder sets the bucket count and loads an earlier file
 * first; its workers then look streams up and record the misses, and the driver saves before it
 * clears. One mutex guards the bucket count and the map, while a file is parsed outside it.
 */
#include "container/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/buffered_stream.h"
#include "support/stream.h"

namespace zarnu {

namespace {

int32_t ReadI32(TStream& in) {
  int32_t v;
  in.ReadBuffer(&v, 4);
  return v;
}

// Entries are read in batches so that a count no file backs allocates
// nothing ahead of the bytes.
constexpr int32_t kEntryBatch = 4096;

}  // namespace

int64_t HistoryTag(const TEncodeSI& info) {
  // The size is widened before the shift because a 32-bit value cannot be shifted by 32. Checksum
  // 0x11223344 with unpacked size 5 gives 0x0000000511223344.
  return static_cast<int64_t>(uint64_t{info.Checksum} | uint64_t{info.UnpackedSize} << 32);
}

void THistoryDatabase::Resize(uint32_t buckets) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buckets > buckets_) buckets_ = buckets;
}

uint32_t THistoryDatabase::Buckets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_;
}

bool THistoryDatabase::Lookup(const TEncodeSI& info, THistoryData& found) const {
  std::lock_guard<std::mutex> lock(mu_);
  // With a bucket count of zero, as at the start and after Clear, every lookup misses.
  if (info.OriginalSize >= buckets_) return false;
  const auto it = data_.find(info.OriginalSize);
  if (it == data_.end()) return false;
  const int64_t tag = HistoryTag(info);
  for (const THistoryData& h : it->second) {
    if (h.Tag == tag) {
      found = h;
      return true;
    }
  }
  return false;
}

void THistoryDatabase::Record(const TEncodeSI& info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (info.OriginalSize >= buckets_) return;
  THistoryData h{};
  h.Tag = HistoryTag(info);
  h.ID = info.ID;
  h.Codec = info.Codec;
  h.Option = info.Option;
  // The encoder retries a remembered stream only if its status is 3, so an outcome below 2 is kept
  // as 2, a settled failure.
  h.Status = info.Status < 2 ? 2 : info.Status;
  // Two workers can miss the same stream and both append it; Lookup stops at the first entry, so
  // the later one goes unused.
  data_[info.OriginalSize].push_back(h);
}

void THistoryDatabase::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  data_.clear();
  buckets_ = 0;
}

std::vector<THistoryData> THistoryDatabase::Bucket(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = data_.find(index);
  return it == data_.end() ? std::vector<THistoryData>{} : it->second;
}

void THistoryDatabase::Load(const std::string& file_name) {
  TBufferedRead in(std::make_unique<TFileStream>(file_name, FileMode::OpenRead));
  const int32_t count = ReadI32(in);
  if (count < 0 || count > kMaxHistoryBuckets)
    throw EHistoryError("damaged history file \"" + file_name + "\": bucket count " +
                        std::to_string(count) + " is out of range");
  // Read everything first so that a damaged file changes nothing.
  std::map<uint32_t, std::vector<THistoryData>> loaded;
  for (;;) {
    int32_t index;
    int64_t got = 0;
    // Running out of data here is the normal end of the file, so the index is gathered with Read;
    // ReadBuffer would throw.
    while (got < 4) {
      const int64_t n = in.Read(reinterpret_cast<uint8_t*>(&index) + got, 4 - got);
      if (n <= 0) break;
      got += n;
    }
    if (got < 4) break;
    const int32_t n = ReadI32(in);
    if (index < 0 || index >= count)
      throw EHistoryError("damaged history file \"" + file_name + "\": bucket index " +
                          std::to_string(index) + " is outside 0.." + std::to_string(count - 1));
    if (n < 1)
      throw EHistoryError("damaged history file \"" + file_name + "\": bucket " +
                          std::to_string(index) + " has " + std::to_string(n) + " entries");
    std::vector<THistoryData>& bucket = loaded[static_cast<uint32_t>(index)];
    // If an index appears twice in the file, its last list wins.
    bucket.clear();
    for (int32_t done = 0; done < n;) {
      // For n = 10000 the steps are 4096, 4096 and 1808.
      const int32_t m = std::min(kEntryBatch, n - done);
      const size_t old = bucket.size();
      bucket.resize(old + static_cast<size_t>(m));
      in.ReadBuffer(bucket.data() + old, int64_t{m} * 16);
      done += m;
    }
  }
  // Locking only after parsing keeps file reads from blocking other callers. A loaded bucket
  // replaces the one in memory whole; buckets the file lacks stay.
  std::lock_guard<std::mutex> lock(mu_);
  if (static_cast<uint32_t>(count) > buckets_) buckets_ = static_cast<uint32_t>(count);
  for (auto& [index, bucket] : loaded) data_[index] = std::move(bucket);
}

void THistoryDatabase::Save(const std::string& file_name) const {
  // The temporary name shares the target's directory, so the rename stays on one file system.
  std::string temp = file_name + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0)
    throw EFCreateError("Cannot create file \"" + file_name + "\". " + std::strerror(errno));
  try {
    {
      TBufferedWrite out(std::make_unique<THandleStream>(fd, false));
      std::lock_guard<std::mutex> lock(mu_);
      const int32_t count = static_cast<int32_t>(buckets_);
      out.WriteBuffer(&count, 4);
      for (const auto& [index, bucket] : data_) {
        if (bucket.empty()) continue;
        const int32_t head[2] = {static_cast<int32_t>(index), static_cast<int32_t>(bucket.size())};
        out.WriteBuffer(head, 8);
        for (THistoryData h : bucket) {
          // The loop works on a copy, so clearing the field leaves the stored entry alone.
          h.Reserved = 0;
          out.WriteBuffer(&h, 16);
        }
      }
      out.Flush();
    }
    // The mask can only be read by setting it, so it is put straight back. mkstemp creates the
    // file as 0600; a mask of 022 makes it 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    const int closed = ::close(fd);
    // Cleared before the result is checked, so the handler below cannot close the descriptor
    // twice.
    fd = -1;
    if (closed != 0) throw EWriteError(std::string(kStreamWriteError) + ": " + std::strerror(errno));
    if (::rename(temp.c_str(), file_name.c_str()) != 0)
      throw EFCreateError("Cannot create file \"" + file_name + "\". " + std::strerror(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace zarnu
