// TConsoleOutput: the program's own screen texts on standard error, one line
// at a time. Each line keeps an index and can be rewritten in place later
// (progress lines). On a terminal this uses ANSI cursor movement relative to
// the last line written; otherwise lines are written once as plain text and
// rewrites are dropped (a log file gets no progress noise).
// Main thread only.
#pragma once

#include <string>
#include <vector>

namespace zarnu {

class TConsoleOutput {
 public:
  // fd: the descriptor to write to (standard error by default).
  explicit TConsoleOutput(int fd = 2);
  int Count() const { return static_cast<int>(lines_.size()); }
  int Write(const std::string& s);           // appends a line; returns its index
  void Write(const std::string& s, int index);  // replaces line `index`
  bool IsTerminal() const { return is_terminal_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  void Put(const std::string& text, int index);
  int fd_;
  bool is_terminal_;
  int cursor_line_ = 0;  // the line index the cursor stands on (terminal only)
  std::vector<std::string> lines_;
};

}  // namespace zarnu
