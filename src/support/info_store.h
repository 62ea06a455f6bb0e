// TInfoStore: a growable array of fixed-size records in one memory stream,
// with a cursor, deletion and two lazy selection sorts (by the unsigned
// 32-bit or 64-bit little-endian key at the start of each record). The sort
// order for equal keys is part of the behaviour (records 5a, 5b, 3 sort to
// 3, 5b, 5a) because the encoder keeps the first of overlapping records.
//
// Thread safety: appends, sorts and deletions from one thread at a time;
// Update(data, index) may run concurrently on distinct indices when the keys
// stay unchanged: the key bytes are then not rewritten, so the order checks
// of other threads read stable neighbours.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/memory_stream.h"

namespace zarnu {

class TInfoStore {
 public:
  // `own_stream`, when given, must outlive the store and is not freed by it.
  explicit TInfoStore(int size, TMemoryStream* own_stream = nullptr);
  ~TInfoStore();
  TInfoStore(const TInfoStore&) = delete;
  TInfoStore& operator=(const TInfoStore&) = delete;

  uint8_t* Memory() const;
  void Add();                    // a zero record
  void Add(const void* data);
  int Get(void* data);           // cursor read: index read, or -1
  bool Get(void* data, int index) const;
  int Update(const void* data);  // cursor write: index written, or -1
  bool Update(const void* data, int index);
  bool Delete();                 // removes the last record
  bool Delete(int index);
  void Sort(bool force = false);
  void Sort64(bool force = false);

  int Index() const { return index_; }
  void SetIndex(int index) { index_ = index; }
  int Count() const { return count_; }
  void SetCount(int count);
  int RecordSize() const { return size_; }
  bool NeedSort() const { return need_sort_.load(std::memory_order_relaxed); }
  bool NeedSort64() const { return need_sort64_.load(std::memory_order_relaxed); }

 private:
  void CheckOrder(int index);
  bool Valid(int index) const { return index >= 0 && index < count_; }

  std::unique_ptr<TMemoryStream> owned_;
  TMemoryStream* info_;
  std::vector<uint8_t> buff_;
  int size_;
  int index_ = -1;
  int count_ = 0;
  // Atomic because concurrent Update(data, index) calls may set them.
  std::atomic<bool> need_sort_{false};
  std::atomic<bool> need_sort64_{false};
};

}  // namespace zarnu
