#include "support/console_output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zarnu {

namespace {

int Rows(const std::string& s) { return 1 + static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

std::string CursorMove(int delta) {
  if (delta == 0) return {};
  return "\x1b[" + std::to_string(delta < 0 ? -delta : delta) + (delta < 0 ? "A" : "B");
}

}  // namespace

TConsoleOutput::TConsoleOutput(int fd) : fd_(fd), is_terminal_(::isatty(fd) == 1) {}

void TConsoleOutput::Output(const std::string& bytes) {
  // A reader that went away (`zarnu ... 2>&1 | head -1`) must not kill the
  // command through SIGPIPE: the signal is blocked for this thread during
  // the write and a SIGPIPE raised by it is taken back.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;  // nothing to report to: the console is the report
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (broken && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// Writes `text` from the start of `row`, erasing each row before writing on
// it, so a shorter text leaves nothing of a longer one; the cursor ends at
// the start of the row below the text.
void TConsoleOutput::Put(const std::string& text, int row) {
  std::string out = CursorMove(row - cursor_row_);
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    out += "\r\x1b[2K";
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  Output(out);
  cursor_row_ = row + Rows(text);
}

int TConsoleOutput::Write(const std::string& s) {
  const int index = Count();
  if (is_terminal_) {
    Put(s, end_row_);
    start_rows_.push_back(end_row_);
    end_row_ += Rows(s);
  } else {
    Output(s + "\n");
  }
  lines_.push_back(s);
  return index;
}

void TConsoleOutput::Write(const std::string& s, int index) {
  if (index < 0 || index >= Count()) return;
  std::string& line = lines_[static_cast<size_t>(index)];
  if (is_terminal_) {
    if (Rows(s) == Rows(line)) {
      Put(s, start_rows_[static_cast<size_t>(index)]);
    } else {
      // Other lines follow on the rows below: the new text goes after them.
      start_rows_[static_cast<size_t>(index)] = end_row_;
      Put(s, end_row_);
      end_row_ += Rows(s);
    }
  }
  line = s;
}

}  // namespace zarnu
