/*
 * Reads and writes bytes in one block of memory, tracked by a shared position, size and capacity.
 * Writes and size changes ask Grow for room only when they pass the capacity, and a refusal
 * becomes EOutOfMemory. The variants differ in where the block comes from: a heap block that
 * realloc may move, a caller's block with a fixed maximum, or a reserved address range made
 * accessible step by step.
 */
#include "support/memory_stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarnu {

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  const int64_t avail = size_ - position_;
  if (avail <= 0) return 0;
  const int64_t n = std::min(avail, count);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TCustomMemoryStream::Write(const void* buffer, int64_t count) {
  if (position_ < 0 || count <= 0) return 0;
  if (count > INT64_MAX - position_) throw EOutOfMemory("Out of memory");
  const int64_t end = position_ + count;
  if (end > capacity_ && !Grow(end)) throw EOutOfMemory("Out of memory");
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  if (end > size_) size_ = end;
  return count;
}

namespace {
// Positions are not limited, but they saturate instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which end was
  // passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
}  // namespace

int64_t TCustomMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::Beginning: position_ = offset; break;
    case SeekOrigin::Current: position_ = SaturatingAdd(position_, offset); break;
    case SeekOrigin::End: position_ = SaturatingAdd(size_, offset); break;
  }
  return position_;
}

// Shrinking keeps the capacity and pulls a position beyond the new end back to it.
void TCustomMemoryStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  if (size > capacity_ && !Grow(size)) throw EOutOfMemory("Out of memory");
  size_ = size;
  if (position_ > size_) position_ = size_;
}

TMemoryStream::~TMemoryStream() { std::free(memory_); }

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity > capacity_ && !Grow(capacity)) throw EOutOfMemory("Out of memory");
}

bool TMemoryStream::Grow(int64_t capacity) {
  if (capacity <= capacity_) return true;
  // Grow geometrically so that appends cost amortised O(1).
  int64_t target = std::max<int64_t>(capacity, capacity_ + capacity_ / 2);
  // Rounds up to a multiple of 64 KiB: with a capacity of 65536, a request for 65537 gives 98304
  // from the growth step, then 131072 here.
  target = (target + 65535) & ~int64_t{65535};
  // realloc may move the block, so pointers into it are stale after growth. When it fails the old
  // block stays valid, and the members still describe it.
  void* p = std::realloc(memory_, static_cast<size_t>(target));
  if (p == nullptr) return false;
  memory_ = static_cast<uint8_t*>(p);
  capacity_ = target;
  return true;
}

TMemoryStreamEx::TMemoryStreamEx(uint8_t* memory, int64_t max_size) {
  memory_ = memory;
  capacity_ = max_size;
}

int64_t TMemoryStreamEx::Write(const void* buffer, int64_t count) {
  // Cut to the room left below the maximum; compared without forming
  // position + count, which could overflow for a far-off position.
  if (position_ < 0 || count <= 0 || position_ >= capacity_) return 0;
  if (count > capacity_ - position_) count = capacity_ - position_;
  return TCustomMemoryStream::Write(buffer, count);
}

int64_t TMemoryStreamEx::Seek(int64_t offset, SeekOrigin origin) {
  return std::min(TCustomMemoryStream::Seek(offset, origin), capacity_);
}

void TMemoryStreamEx::SetSize(int64_t size) {
  // A size above the maximum leaves size_ as it was instead of throwing as the base version does.
  if (size < 0) size = 0;
  if (size <= capacity_) size_ = size;
  if (position_ > size) position_ = size_;
}

TSyncMemoryStream::TSyncMemoryStream(int64_t reservation) : reservation_(reservation) {
  // Reserve address space only; pages are committed by Grow. PROT_NONE
  // mappings are not charged against the commit limit.
  void* p = ::mmap(nullptr, static_cast<size_t>(reservation_), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw EOutOfMemory("Out of memory: cannot reserve address space");
  memory_ = static_cast<uint8_t*>(p);
}

TSyncMemoryStream::~TSyncMemoryStream() {
  ::munmap(memory_, static_cast<size_t>(reservation_));
}

void TSyncMemoryStream::Reserve(int64_t capacity) {
  if (capacity > capacity_ && !Grow(capacity)) throw EOutOfMemory("Out of memory");
}

// The block never moves, so pointers into it stay valid across growth.
bool TSyncMemoryStream::Grow(int64_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > reservation_) return false;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  int64_t target = std::max<int64_t>(capacity, capacity_ + capacity_ / 2);
  target = std::min(reservation_, (target + (int64_t{1} << 20) - 1) & ~((int64_t{1} << 20) - 1));
  target = (target + page - 1) / page * page;
  // mprotect needs a page-aligned start, which the next growth takes from capacity_. Only this cap
  // can leave a capacity off a page boundary, and then the reservation is used up and no later
  // call gets past the checks above.
  if (target > reservation_) target = reservation_;
  if (::mprotect(memory_ + capacity_, static_cast<size_t>(target - capacity_),
                 PROT_READ | PROT_WRITE) != 0)
    return false;
  capacity_ = target;
  return true;
}

}  // namespace zarnu
