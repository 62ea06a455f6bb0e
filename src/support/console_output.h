// TConsoleOutput: the program's own screen texts on standard error, one line
// at a time. Each line keeps an index and can be rewritten in place later
// (progress lines). On a terminal this uses ANSI cursor movement relative to
// the row the cursor stands on; otherwise lines are written once as plain
// text and rewrites are dropped (a log file gets no progress noise).
// A line may hold line breaks; it then covers several rows, and a rewrite
// with a different number of rows is written below the last line instead of
// in place. Rows are not adjusted for text wider than the terminal.
// Write errors are ignored: screen texts must never end a command.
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
  void Put(const std::string& text, int row);
  void Output(const std::string& bytes);
  int fd_;
  bool is_terminal_;
  // Terminal only: rows counted from the row of line 0.
  int cursor_row_ = 0;              // the row the cursor stands on
  int end_row_ = 0;                 // the row below everything written
  std::vector<int> start_rows_;     // first row of each line
  std::vector<std::string> lines_;
};

}  // namespace zarnu
