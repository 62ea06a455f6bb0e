// Buffered adapters: a fixed buffer in front of another stream so that the
// container code's many small reads and writes become large ones.
// Both adapters own the wrapped stream. Neither seeks.
#pragma once

#include <memory>
#include <vector>

#include "support/stream.h"

namespace zarnu {

inline constexpr int kBufferSize = 65536;

// Sequential reader. The constructor already fills the buffer once.
class TBufferedRead : public TStream {
 public:
  TBufferedRead(std::unique_ptr<TStream> stream, int buffer_size = kBufferSize);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }

 private:
  void Refill();
  std::unique_ptr<TStream> stream_;
  std::vector<uint8_t> memory_;
  int64_t buf_pos_ = 0;
  int64_t buf_size_ = 0;
};

// Sequential writer. Flush() pushes the waiting bytes out (raising
// EWriteError on failure); the destructor flushes too but swallows errors,
// so callers that must know call Flush() first.
class TBufferedWrite : public TStream {
 public:
  TBufferedWrite(std::unique_ptr<TStream> stream, int buffer_size = kBufferSize);
  ~TBufferedWrite() override;
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  void Flush();
  TStream& Wrapped() { return *stream_; }

 private:
  std::unique_ptr<TStream> stream_;
  std::vector<uint8_t> memory_;
  int64_t buf_size_ = 0;
};

}  // namespace zarnu
