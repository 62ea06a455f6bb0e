// TDataStore: the chunked input reader of the encoder. It owns the memory of
// all slot chunks and refills them from the input. In dynamic (look-ahead)
// mode each slot's view is its chunk followed by up to one chunk of the next
// slot's data, so a stream that starts in a chunk can be decoded whole.
// See Load/LoadEx for the refill protocol. Input is read straight into the
// area, at most kReadPiece bytes per Read. Driver thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/memory_stream.h"

namespace zarnu {

class TDataStore {
 public:
  static constexpr int64_t kReadPiece = 65536;

  // `input` is not owned and must outlive the store. The area is
  // (slots + 1) x size bytes in dynamic mode, slots x size otherwise; the
  // caller checks that it fits (64-bit arithmetic is used here).
  TDataStore(TStream& input, bool dynamic, int slots, int64_t size);
  ~TDataStore();
  TDataStore(const TDataStore&) = delete;
  TDataStore& operator=(const TDataStore&) = delete;

  void Load();    // fills every slot for the first batch
  void LoadEx();  // refills slot Index() for the next batch, then moves on

  TMemoryStreamEx& Slot(int i) { return *views_[i]; }
  int64_t Position(int i) const { return positions_[i]; }
  int Slots() const { return slots_; }
  bool Done() const { return done_; }
  int64_t Size() const { return size_; }
  int Index() const { return index_; }

 private:
  void Fill(int64_t target);
  void Carry();
  void SetView(int i, int64_t max);

  TStream& input_;
  bool dynamic_;
  int index_ = 0;
  int slots_;
  int64_t size_;
  std::unique_ptr<uint8_t[]> mem_;
  std::unique_ptr<TMemoryStreamEx> mem_stm_;
  std::vector<std::unique_ptr<TMemoryStreamEx>> views_;
  std::vector<int64_t> positions_;
  bool done_ = false;
  bool first_read_ = true;
  bool last_read_ = false;  // the input has ended; it is not read again
};

}  // namespace zarnu
