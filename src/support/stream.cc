/*
 * Builds whole-buffer transfers, copying and size measurement on the virtual Read, Write and Seek,
 * and carries those three to POSIX calls for a file descriptor. Control runs from the loops in the
 * base class into the derived stream, which may deliver less than asked; the loops call again
 * until the count is met. Failed reads, writes, seeks, resizes and opens become exceptions with
 * the strerror text, so errno has to be read before another call can change it. Opening a file
 * yields a descriptor that the stream owns and closes.
 */
#include "support/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zarnu {

int64_t TStream::Seek(int64_t, SeekOrigin) {
  throw EStreamError("Stream does not support seeking");
}

// Measures by moving to the end and back, so a stream without seeking raises here, and another
// user of the same descriptor would see the position move.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, SeekOrigin::Current);
  const int64_t end = Seek(0, SeekOrigin::End);
  Seek(pos, SeekOrigin::Beginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream does not support resizing"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Read(p, count);
    // Zero counts as failure too: a stream that keeps returning 0 would otherwise hold this loop
    // forever.
    if (n <= 0) throw EReadError(kStreamReadError);
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Write(p, count);
    if (n <= 0) throw EWriteError(kStreamWriteError);
    p += n;
    count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  std::vector<uint8_t> buf(65536);
  int64_t done = 0;
  // A negative count leaves only the end of the source to stop the loop. With count 100000 and
  // full reads, the requests are 65536 and then 34464 bytes.
  while (count < 0 || done < count) {
    int64_t want = static_cast<int64_t>(buf.size());
    if (count >= 0 && count - done < want) want = count - done;
    const int64_t n = source.Read(buf.data(), want);
    if (n <= 0) break;
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

THandleStream::THandleStream(int fd, bool owns) : fd_(fd), owns_(owns) {}

THandleStream::~THandleStream() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

int64_t THandleStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError(std::string(kStreamReadError) + ": " + std::strerror(errno));
    return n;
  }
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(fd_, buffer, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EWriteError(std::string(kStreamWriteError) + ": " + std::strerror(errno));
    return n;
  }
}

int64_t THandleStream::Seek(int64_t offset, SeekOrigin origin) {
  const int whence = origin == SeekOrigin::Beginning ? SEEK_SET
                     : origin == SeekOrigin::Current ? SEEK_CUR
                                                     : SEEK_END;
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) throw EStreamError(std::string("Stream seek error: ") + std::strerror(errno));
  return r;
}

void THandleStream::SetSize(int64_t size) {
  if (::ftruncate(fd_, size) != 0)
    throw EStreamError(std::string("Stream resize error: ") + std::strerror(errno));
}

namespace {
int OpenFile(const std::string& path, FileMode mode) {
  int fd = -1;
  switch (mode) {
    case FileMode::OpenRead: fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); break;
    case FileMode::OpenReadWrite: fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC); break;
    case FileMode::Create:
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      break;
  }
  if (fd < 0) {
    const std::string reason = std::strerror(errno);
    if (mode == FileMode::Create)
      throw EFCreateError("Cannot create file \"" + path + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + path + "\". " + reason);
  }
  // On Linux open(2) accepts a directory for reading, so without this test the failure would first
  // appear at a read.
  if (mode != FileMode::Create) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw EFOpenError("Cannot open file \"" + path + "\". Is a directory");
    }
  }
  return fd;
}
}  // namespace

TFileStream::TFileStream(const std::string& path, FileMode mode)
    : THandleStream(OpenFile(path, mode), true), path_(path) {}

}  // namespace zarnu
