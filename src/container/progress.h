// A progress line on the console, rewritten in place at most a few times a
// second. Draws nothing unless the console is a terminal. Driver thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/console_output.h"

namespace zarnu {

class TProgressLine {
 public:
  TProgressLine(TConsoleOutput* console, std::string verb, int64_t total);
  // `done`: bytes of input handled so far; `detail`: extra text.
  void Update(int64_t done, const std::string& detail, bool force = false);
  double Elapsed() const;

 private:
  TConsoleOutput* console_;
  std::string verb_;
  int64_t total_;
  int line_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace zarnu
