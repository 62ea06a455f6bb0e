// TDownloadStream: an HTTP or HTTPS resource read as a stream, through
// byte-range requests, without downloading it first.
#pragma once

#include <memory>
#include <string>

#include "support/errors.h"
#include "support/stream.h"

namespace zarnu {

ZARNU_DECLARE_EXCEPTION(ENetHTTPClientException, Exception);

class TDownloadStream : public TStream {
 public:
  // Learns the resource's length; raises ENetHTTPClientException naming the
  // URL and the cause when the resource cannot be reached.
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
