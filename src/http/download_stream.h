// TDownloadStream: an HTTP or HTTPS resource read as a stream, through
// byte-range requests, without downloading it first.
#pragma once

#include <memory>
#include <string>

#include "support/errors.h"
#include "support/stream.h"

namespace zarnu {

ZARNU_DECLARE_EXCEPTION(ENetHTTPClientException, Exception);

// Reads ahead in ranges of 1 to 8 MiB and never delivers more than asked.
// A negative position, or one at or after the end, reads 0 bytes. When the
// server announces no length, the resource is read sequentially to its end
// and seeking from the end raises EStreamError until the end was reached.
// Failures raise ENetHTTPClientException naming the URL (without any
// user:password@) and the cause; transient ones are retried first.
class TDownloadStream : public TStream {
 public:
  // Learns the resource's length (a GET stopped at the first body byte);
  // raises ENetHTTPClientException when the resource cannot be had.
  explicit TDownloadStream(const std::string& url);
  ~TDownloadStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu
