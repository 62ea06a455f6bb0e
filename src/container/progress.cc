/*
 * Builds a status text from the byte count, average rate and optional total, and rewrites it on
 * one console line. A null or non-terminal console is stored as null, which turns Update into a
 * no-op while Elapsed keeps working.
 */
#include "container/progress.h"

#include <cstdio>

#include "container/pipeline.h"

namespace zarnu {

TProgressLine::TProgressLine(TConsoleOutput* console, std::string verb, int64_t total)
    : console_(console != nullptr && console->IsTerminal() ? console : nullptr),
      verb_(std::move(verb)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

double TProgressLine::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TProgressLine::Update(int64_t done, const std::string& detail, bool force) {
  if (console_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  // last_ starts at construction time, so unforced calls in the first 200 ms draw nothing.
  if (!force && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  const double secs = std::chrono::duration<double>(now - start_).count();
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.1f MB/s", secs > 0 ? static_cast<double>(done) / 1e6 / secs : 0.0);
  std::string text = verb_ + " " + FormatBytes(done);
  if (total_ >= 0) {
    char pct[16];
    // A total of 0 shows 100%, avoiding a division by zero.
    std::snprintf(pct, sizeof(pct), " (%.0f%%)",
                  total_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0);
    text += " of " + FormatBytes(total_) + pct;
  }
  text += ", " + std::string(rate);
  if (!detail.empty()) text += ", " + detail;
  // The first Write returns the line number that later calls overwrite.
  if (line_ < 0)
    line_ = console_->Write(text);
  else
    console_->Write(text, line_);
}

}  // namespace zarnu
