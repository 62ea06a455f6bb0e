// Opening a command's input and output.
//
// Input: "-" is standard input, a name containing "://" an HTTP or HTTPS
// URL, anything else a file.
//
// Output: "-" is standard output. A file is written under a temporary name
// in the same directory and renamed into place by Commit(); if the command
// fails, or the process receives SIGINT, SIGTERM or SIGHUP, the temporary
// file is removed, so no half-written output is ever left under the real
// name. A name that exists and is not a regular file (a device, a FIFO) is
// written directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/stream.h"

namespace zarnu {

struct TInput {
  std::unique_ptr<TStream> Stream;
  int64_t Size = -1;  // -1 when unknown (a pipe)
};

TInput OpenInput(const std::string& name);

class TOutputTarget {
 public:
  explicit TOutputTarget(const std::string& name);
  ~TOutputTarget();
  TOutputTarget(const TOutputTarget&) = delete;
  TOutputTarget& operator=(const TOutputTarget&) = delete;

  // The raw output; not owned by the caller. Wrap it in TBufferedWrite and
  // flush that before Commit().
  THandleStream& Stream() { return *stream_; }
  // Closes the file and gives it its real name. Raises on failure (and then
  // removes the temporary file).
  void Commit();

 private:
  void Discard();

  std::string name_;
  std::string final_path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
  int mode_ = 0666;
  std::unique_ptr<THandleStream> stream_;
};

// Installs the signal handlers that remove a pending temporary output.
void InstallOutputCleanup();

}  // namespace zarnu
