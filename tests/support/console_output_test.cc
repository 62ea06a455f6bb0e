#include "support/console_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>

namespace zarnu {
namespace {

std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return out;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(ConsoleOutputTest, PipeGetsPlainLinesAndNoRewrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    TConsoleOutput c(fds[1]);
    EXPECT_FALSE(c.IsTerminal());
    EXPECT_EQ(c.Write("zarnu 0.1"), 0);
    EXPECT_EQ(c.Write(""), 1);
    EXPECT_EQ(c.Write("progress 10%"), 2);
    c.Write("progress 99%", 2);
    c.Write("ignored", 7);   // not a line: nothing happens
    c.Write("ignored", -1);
    EXPECT_EQ(c.Count(), 3);
    EXPECT_EQ(c.Lines()[2], "progress 99%");
    EXPECT_EQ(c.Write("done"), 3);
  }
  ::close(fds[1]);
  EXPECT_EQ(ReadAvailable(fds[0]), "zarnu 0.1\n\nprogress 10%\ndone\n");
  ::close(fds[0]);
}

TEST(ConsoleOutputTest, FileOrClosedDescriptorRaisesNothing) {
  char path[] = "/tmp/zarnu-console-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    TConsoleOutput c(fd);
    c.Write("line");
    c.Write("again", 0);
  }
  char buf[32] = {};
  ASSERT_EQ(::pread(fd, buf, sizeof(buf), 0), 5);
  EXPECT_EQ(std::string(buf), "line\n");
  ::close(fd);
  ::unlink(path);

  TConsoleOutput closed(fd);  // a descriptor that is no longer open
  EXPECT_EQ(closed.Write("lost"), 0);
  EXPECT_EQ(closed.Write("lost too"), 1);
}

TEST(ConsoleOutputTest, ReaderGoneDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  TConsoleOutput c(fds[1]);
  EXPECT_EQ(c.Write("nobody reads this"), 0);  // would end the process by SIGPIPE
  EXPECT_EQ(c.Write("nor this"), 1);
  ::close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // no signal left behind
}

// A pseudo-terminal in raw mode, so that the master sees exactly the bytes
// that were written.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
  }
  // Everything written so far: a sentinel marks the end, since the terminal
  // may pass data on with a delay.
  std::string Drain() {
    const char sentinel = '\x01';
    EXPECT_EQ(::write(slave_, &sentinel, 1), 1);
    std::string out;
    char buf[4096];
    while (out.empty() || out.back() != sentinel) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        ADD_FAILURE() << "terminal output incomplete";
        return out;
      }
      const ssize_t n = ::read(master_, buf, sizeof(buf));
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    out.pop_back();
    return out;
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, RewriteMovesUpErasesAndComesBack) {
  TConsoleOutput c(slave_);
  ASSERT_TRUE(c.IsTerminal());
  EXPECT_EQ(c.Write("first"), 0);
  EXPECT_EQ(c.Write("second line"), 1);
  EXPECT_EQ(c.Write("third"), 2);
  EXPECT_EQ(Drain(), "\r\x1b[2Kfirst\n\r\x1b[2Ksecond line\n\r\x1b[2Kthird\n");
  c.Write("2nd", 1);
  EXPECT_EQ(Drain(), "\x1b[2A\r\x1b[2K2nd\n");
  EXPECT_EQ(c.Count(), 3);
  // The next new line goes below the last one, not below the rewritten one.
  EXPECT_EQ(c.Write("fourth"), 3);
  EXPECT_EQ(Drain(), "\x1b[1B\r\x1b[2Kfourth\n");
  c.Write("last", 3);
  EXPECT_EQ(Drain(), "\x1b[1A\r\x1b[2Klast\n");
}

// Replays the control sequences that the console writes onto a grid of rows,
// as a terminal would.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    if (ch == '\r') {
      col = 0;
    } else if (ch == '\n') {
      ++row;
      if (row == rows.size()) rows.emplace_back();
    } else if (ch == '\x1b') {
      EXPECT_EQ(bytes[i + 1], '[');
      size_t j = i + 2, n = 0;
      while (std::isdigit(static_cast<unsigned char>(bytes[j]))) n = n * 10 + static_cast<size_t>(bytes[j++] - '0');
      switch (bytes[j]) {
        case 'A': row -= std::min(row, n); break;
        case 'B': row = std::min(row + n, rows.size() - 1); break;  // no scrolling
        case 'K': EXPECT_EQ(n, 2u); rows[row].clear(); break;
        default: ADD_FAILURE() << "unexpected sequence " << bytes[j];
      }
      i = j;
    } else {
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = ch;
    }
  }
  rows.pop_back();  // the row the cursor rests on below the last line
  return rows;
}

TEST_F(PtyTest, RandomRewritesShowTheStoredLines) {
  std::mt19937 rng(5);
  TConsoleOutput c(slave_);
  std::string all;
  for (int step = 0; step < 200; ++step) {
    const std::string text(rng() % 30, static_cast<char>('a' + rng() % 26));
    if (c.Count() == 0 || rng() % 3 == 0) {
      c.Write(text);
    } else {
      c.Write(text, static_cast<int>(rng() % static_cast<unsigned>(c.Count())));
    }
    all += Drain();
  }
  EXPECT_EQ(Screen(all), c.Lines());
}

TEST_F(PtyTest, MultiRowLines) {
  TConsoleOutput c(slave_);
  c.Write("usage:\n  precomp\n  decode");
  c.Write("status");
  c.Write("USAGE:\n  PRECOMP\n  DECODE", 0);  // same rows: in place
  c.Write("status: ok", 1);
  std::string all = Drain();
  EXPECT_EQ(Screen(all), (std::vector<std::string>{"USAGE:", "  PRECOMP", "  DECODE", "status: ok"}));
  c.Write("one row now", 0);  // fewer rows: shown below the rest
  all += Drain();
  EXPECT_EQ(Screen(all).back(), "one row now");
  EXPECT_EQ(c.Write("next"), 2);
  all += Drain();
  EXPECT_EQ(Screen(all).back(), "next");
}

}  // namespace
}  // namespace zarnu
