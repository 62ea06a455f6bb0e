// Faults around the running program: the output's file system full (a
// file-size limit) half-way through, a plug-in that crashes, aborts, exits
// or hangs in the middle of a run, and signals while decoding from a slow
// pipe. Each must end with a non-zero status, a message where the program
// is still in control, and neither the output nor its temporary file left
// behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;

using zarnu::testutil::ReadText;
using zarnu::testutil::RunProgram;
using zarnu::testutil::StartProgram;
using zarnu::testutil::StatusOf;
using zarnu::testutil::TRun;
using zarnu::testutil::WriteText;
using TempDir = zarnu::testutil::TTempDir;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string kExe = ZARNU_EXE;

// Disk full half-way: the output may grow to 256 KiB only. The write that
// crosses the limit fails (EFBIG); the program reports it and removes the
// partial output, for precomp and for decode.
TEST(DiskFull, WriteFailingHalfWayLeavesNoOutput) {
  TempDir work;
  const std::string input = RandomBytes(2 << 20, 1);
  WriteText(work / "in", input);
  ASSERT_EQ(RunProgram({kExe, "precomp:zlib", work / "in", work / "c"}).status, 0);
  struct TCase {
    const char* name;
    std::string command;
  };
  const TCase cases[] = {
      {"precomp", "precomp:zlib,lz4,zstd " + work / "in" + " " + work / "out"},
      {"precomp_threads", "precomp:zlib:t4 " + work / "in" + " " + work / "out"},
      {"decode", "decode " + work / "c" + " " + work / "out"},
      {"decode_threads", "decode:t4 " + work / "c" + " " + work / "out"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file-size limit is set in a shell that then becomes the program.
    const TRun r = RunProgram({"/bin/bash", "-c", "ulimit -f 256; exec " + kExe + " " + c.command});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nEWriteError: Stream write error"), std::string::npos) << r.err;
    EXPECT_EQ(work.Names(), (std::vector<std::string>{"c", "in"}));
  }
}

// A plug-in that fails hard after the run is under way: the process ends
// with the plug-in's signal or status, never 0, and neither the output nor
// the temporary file remains, except where the plug-in ends the process
// itself (then no handler of the program runs; the name of the output
// still never appears).
TEST(PluginFault, CrashAbortExitOrHangLeavesNoOutput) {
  struct TCase {
    const char* mode;
    int status;
    bool temp_removed;
  };
#if defined(__SANITIZE_ADDRESS__)
  // The program's handler removes the temporary file and hands the signal
  // on; AddressSanitizer's handler then reports the crash and ends the
  // process as ASAN_OPTIONS says (exit status 1, or SIGABRT): any failure.
  constexpr int kSegvStatus = -1;
#else
  constexpr int kSegvStatus = 128 + SIGSEGV;
#endif
  const TCase cases[] = {
      {"segv", kSegvStatus, true},
      {"abort", 128 + SIGABRT, true},
      {"exit", 3, false},
      {"hang", 128 + SIGTERM, true},  // stopped by SIGTERM
  };
  TempDir work;
  // The program finds a plug-in beside itself, so both go into one place.
  fs::copy_file(kExe, work / "zarnu");
  fs::copy_file(CRASH_PLUGIN, work / "zarnu-crash.so");
  fs::permissions(work / "zarnu", fs::perms::owner_all);
  // A first chunk without 'K' is written before the second one, which has
  // one, reaches the plug-in.
  std::string input = RandomBytes((16 << 20) + (1 << 20), 2);
  std::replace(input.begin(), input.end(), 'K', 'k');
  input[(16 << 20) + 100] = 'K';
  WriteText(work / "in", input);
  const std::vector<std::string> base{"in", "zarnu", "zarnu-crash.so"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir io;
    const pid_t pid = StartProgram({work / "zarnu", "precomp:crash,zlib:t1", work / "in", work / "out"},
                                   "/dev/null", "", io / "err", {std::string("ZARNU_CRASH_MODE=") + c.mode});
    if (std::string(c.mode) == "hang") {
      // Wait until the plug-in has the second chunk: the output holds the first.
      bool written = false;
      for (int i = 0; i < 500 && !written; ++i) {
        for (const std::string& n : work.Names())
          if (n.find(".out") == 0 && fs::file_size(work / n) >= (16u << 20)) written = true;
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(written);
      ::kill(pid, SIGTERM);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (c.status < 0) {
      EXPECT_NE(StatusOf(st), 0) << ReadText(io / "err");
    } else {
      EXPECT_EQ(StatusOf(st), c.status) << ReadText(io / "err");
    }
    std::vector<std::string> names = work.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "out"), 0);
    if (c.temp_removed) {
      EXPECT_EQ(names, base);
    }
    for (const std::string& n : names)
      if (std::find(base.begin(), base.end(), n) == base.end()) fs::remove(work / n);
  }
  // Without the fault the same run succeeds and round-trips.
  ASSERT_EQ(RunProgram({work / "zarnu", "precomp:crash,zlib:t1", work / "in", work / "c"}).status, 0);
  ASSERT_EQ(RunProgram({work / "zarnu", "decode", work / "c", work / "back"}).status, 0);
  EXPECT_TRUE(ReadText(work / "back") == input);
}

// Signals while decode waits for a slow pipe: the default action ends the
// process after the partial output is removed.
TEST(Interrupt, SignalDuringDecodeFromASlowPipeLeavesNoOutput) {
  TempDir src;
  const std::string input = RandomBytes(3 << 20, 3);
  WriteText(src / "in", input);
  ASSERT_EQ(RunProgram({kExe, "precomp:zlib", src / "in", src / "c"}).status, 0);
  const std::string container = ReadText(src / "c");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir work;
    const std::string fifo = work / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TempDir io;
    const pid_t pid = StartProgram({kExe, "decode:t2", fifo, work / "out"}, "/dev/null", "", io / "err");
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // Half the container, then the pipe stays open and silent.
    const size_t half = container.size() / 2;
    ASSERT_EQ(::write(w, container.data(), half), ssize_t(half));
    bool written = false;
    for (int i = 0; i < 300 && !written; ++i) {
      for (const std::string& n : work.Names())
        if (n.find(".out") == 0 && fs::file_size(work / n) > 0) written = true;
      if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(written);
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(w);
    EXPECT_EQ(StatusOf(st), 128 + sig);
    EXPECT_EQ(work.Names(), std::vector<std::string>{"fifo"});
  }
}

}  // namespace
