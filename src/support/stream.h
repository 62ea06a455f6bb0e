// Byte streams.
//
// TStream is the one stream abstraction of the program: files, pipes, memory,
// buffered adapters and HTTP resources all derive from it. Counts and
// positions are 64-bit. Read returns the number of bytes delivered (0 at the
// end, never negative for a healthy stream); Write returns the number of bytes
// accepted. ReadBuffer/WriteBuffer are the all-or-error forms.
//
// Thread safety: a stream object is used by one thread at a time unless its
// class says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "support/errors.h"

namespace zarnu {

enum class SeekOrigin { Beginning, Current, End };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. Streams that cannot seek raise EStreamError.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin);

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::Beginning); }
  // Size of a seekable stream; the position is left where it was.
  virtual int64_t Size();
  virtual void SetSize(int64_t size);

  // Reads exactly `count` bytes or raises EReadError("Stream read error").
  void ReadBuffer(void* buffer, int64_t count);
  // Writes exactly `count` bytes or raises EWriteError("Stream write error").
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies up to `count` bytes from `source` (to its end when count < 0);
  // returns the number copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over a file descriptor. Used for files, standard input and output.
class THandleStream : public TStream {
 public:
  // `owns` closes the descriptor on destruction.
  THandleStream(int fd, bool owns);
  ~THandleStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int Handle() const { return fd_; }

 protected:
  int fd_;
  bool owns_;
};

enum class FileMode { OpenRead, OpenReadWrite, Create };

class TFileStream : public THandleStream {
 public:
  // OpenRead/OpenReadWrite raise EFOpenError, Create raises EFCreateError
  // (message names the file and the system's reason).
  TFileStream(const std::string& path, FileMode mode);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zarnu
