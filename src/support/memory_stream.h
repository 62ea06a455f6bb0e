// Memory streams.
//
// TCustomMemoryStream: a stream over one contiguous block exposed by
//   Memory(); the base of the three kinds below.
// TMemoryStream: owns growable memory; growth may move Memory().
// TMemoryStreamEx: a window over memory somebody else owns, with a fixed
//   maximum size; never allocates. Writes past the maximum are cut short,
//   SetSize beyond it is ignored, Seek reports at most the maximum.
// TSyncMemoryStream: owns growable memory whose address never changes
//   (address space is reserved once and committed as the stream grows), plus
//   a lock. Other threads may keep reading Memory() while one thread appends
//   under Acquire()/Release(); growth past the reservation raises
//   EOutOfMemory.
#pragma once

#include <cstdint>
#include <mutex>

#include "support/stream.h"

namespace zarnu {

class TCustomMemoryStream : public TStream {
 public:
  uint8_t* Memory() const { return memory_; }
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override;
  // Capacity currently usable without moving (or, for Ex, the maximum).
  int64_t Capacity() const { return capacity_; }

 protected:
  // Makes at least `capacity` bytes usable; returns false when it cannot.
  virtual bool Grow(int64_t capacity) = 0;

  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
};

class TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  // Makes room for `capacity` bytes without changing the size.
  void Reserve(int64_t capacity);
  // Size and position 0; memory kept.
  void Clear() { size_ = 0; position_ = 0; }

 protected:
  bool Grow(int64_t capacity) override;
};

class TMemoryStreamEx : public TCustomMemoryStream {
 public:
  // `memory` must remain live while the stream is in use.
  TMemoryStreamEx(uint8_t* memory, int64_t max_size);
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t MaxSize() const { return capacity_; }

 protected:
  bool Grow(int64_t capacity) override { return capacity <= capacity_; }
};

class TSyncMemoryStream : public TCustomMemoryStream {
 public:
  // Default reservation: 4 GiB plus a margin, since stored positions are
  // 32-bit.
  static constexpr int64_t kDefaultReservation = (int64_t{4} << 30) + (int64_t{64} << 20);
  explicit TSyncMemoryStream(int64_t reservation = kDefaultReservation);
  ~TSyncMemoryStream() override;
  void Reserve(int64_t capacity);
  void Acquire() { sync_.lock(); }
  void Release() { sync_.unlock(); }
  int64_t Reservation() const { return reservation_; }

 protected:
  bool Grow(int64_t capacity) override;

 private:
  std::mutex sync_;
  int64_t reservation_;
};

// RAII form of Acquire/Release.
class TSyncLock {
 public:
  explicit TSyncLock(TSyncMemoryStream& s) : s_(s) { s_.Acquire(); }
  ~TSyncLock() { s_.Release(); }
  TSyncLock(const TSyncLock&) = delete;
  TSyncLock& operator=(const TSyncLock&) = delete;

 private:
  TSyncMemoryStream& s_;
};

}  // namespace zarnu
