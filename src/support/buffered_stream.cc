#include "support/buffered_stream.h"

#include <algorithm>
#include <cstring>

namespace zarnu {

namespace {

// The container code moves many 1-, 2-, 4- and 8-byte fields; fixed-size
// copies of those compile to single moves.
inline void Copy(uint8_t* dst, const uint8_t* src, int64_t n) {
  switch (n) {
    case 1: *dst = *src; break;
    case 2: std::memcpy(dst, src, 2); break;
    case 4: std::memcpy(dst, src, 4); break;
    case 8: std::memcpy(dst, src, 8); break;
    default: std::memcpy(dst, src, static_cast<size_t>(n)); break;
  }
}

std::vector<uint8_t> AllocateBuffer(int buffer_size) {
  if (buffer_size <= 0) throw EArgumentError("Buffer size must be positive");
  try {
    return std::vector<uint8_t>(static_cast<size_t>(buffer_size));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory");
  }
}

}  // namespace

TBufferedRead::TBufferedRead(std::unique_ptr<TStream> stream, int buffer_size)
    : stream_(std::move(stream)), memory_(AllocateBuffer(buffer_size)) {
  Refill();
}

void TBufferedRead::Refill() {
  buf_pos_ = 0;
  buf_size_ = stream_->Read(memory_.data(), static_cast<int64_t>(memory_.size()));
  if (buf_size_ < 0) buf_size_ = 0;
}

int64_t TBufferedRead::Read(void* buffer, int64_t count) {
  if (count <= 0 || buf_size_ <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t remaining = count;
  while (remaining > 0 && buf_size_ - buf_pos_ > 0) {
    const int64_t n = std::min(buf_size_ - buf_pos_, remaining);
    Copy(out + (count - remaining), memory_.data() + buf_pos_, n);
    buf_pos_ += n;
    remaining -= n;
    // Refill as soon as the buffer drains, so the next call finds data (or
    // the end) without a further check.
    if (buf_pos_ == buf_size_) Refill();
  }
  return count - remaining;
}

TBufferedWrite::TBufferedWrite(std::unique_ptr<TStream> stream, int buffer_size)
    : stream_(std::move(stream)), memory_(AllocateBuffer(buffer_size)) {}

TBufferedWrite::~TBufferedWrite() {
  try {
    Flush();
  } catch (...) {
    // A destructor must not throw; callers that need to know call Flush().
  }
}

void TBufferedWrite::Flush() {
  if (buf_size_ <= 0) return;
  // Cleared first: after a failed write the destructor must not send a
  // partly written buffer a second time.
  const int64_t n = buf_size_;
  buf_size_ = 0;
  stream_->WriteBuffer(memory_.data(), n);
}

int64_t TBufferedWrite::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  const auto capacity = static_cast<int64_t>(memory_.size());
  int64_t remaining = count;
  while (remaining > 0) {
    if (buf_size_ == 0 && remaining >= capacity) {
      stream_->WriteBuffer(in + (count - remaining), capacity);
      remaining -= capacity;
    } else if (buf_size_ == capacity) {
      buf_size_ = 0;
      stream_->WriteBuffer(memory_.data(), capacity);
    } else {
      const int64_t n = std::min(capacity - buf_size_, remaining);
      Copy(memory_.data() + buf_size_, in + (count - remaining), n);
      buf_size_ += n;
      remaining -= n;
    }
  }
  return count;
}

}  // namespace zarnu
