// End-to-end runs of the built executable over files and pipes, with
// fixtures made by real compression tools at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "process.h"

namespace {

// Path of the executable under test, fixed at build time. The pipeline tests paste it into shell
// commands without quotes, so it must hold no blanks.
const std::string kExe = ZARNU_EXE;

using zarnu::testutil::ReadText;
using zarnu::testutil::TRun;
using zarnu::testutil::WriteText;
using TempDir = zarnu::testutil::TTempDir;

// Runs the executable with `args`; standard input from `in` (or /dev/null).
TRun RunZarnu(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
  std::vector<std::string> argv{kExe};
  argv.insert(argv.end(), args.begin(), args.end());
  return zarnu::testutil::RunProgram(argv, in);
}

// Runs a shell pipeline; returns its exit status.
int Shell(const std::string& command) {
  // The command is wrapped in single quotes, so it must contain none itself. With pipefail a
  // failure in an earlier stage of a pipeline reaches the exit status instead of being hidden by
  // the last stage.
  const int st = std::system(("bash -o pipefail -c '" + command + "'").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Repetitive words that compress well, the opposite of RandomBytes. The last word is not cut, so
// the result can be up to 9 bytes longer than n.
std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"stream ", "chunk ", "deflate ", "container ", "zarnu ", "block\n",
                                "payload ", "history "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  return s;
}

// The fixtures, made once by real tools.
class EndToEnd : public ::testing::Test {
 protected:
  // GoogleTest runs this before and TearDownTestSuite after each suite that derives from this
  // class, so RoundTrip and Failure make and delete fixtures of their own. dir_ can be shared
  // because suites run one after another. A failing tool stops the setup at its ASSERT.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const TempDir& d = *dir_;
    WriteText(d / "text", Text(300000, 1));
    WriteText(d / "random", RandomBytes(1500000, 2));
    WriteText(d / "empty", "");
    ASSERT_EQ(Shell("gzip -9 -c " + d / "text" + " > " + d / "text.gz"), 0);
    ASSERT_EQ(Shell("cd " + d.Path() + " && zip -q -6 files.zip text random"), 0);
    ASSERT_EQ(Shell("zstd -q -5 -c " + d / "text" + " > " + d / "text.zst"), 0);
    ASSERT_EQ(Shell("lz4 -q -9 -c " + d / "text" + " > " + d / "text.lz4"), 0);
    // Streams embedded in other data: random bytes around several members.
    ASSERT_EQ(Shell("cat " + d / "random" + " " + d / "text.gz" + " " + d / "text.zst" + " " +
                    d / "random" + " " + d / "text.lz4" + " > " + d / "mixed"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* EndToEnd::dir_ = nullptr;

const char* kMethods = "zlib,reflate,lz4,lz4hc,lzo1x,zstd";

class RoundTrip : public EndToEnd, public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(RoundTrip, FileToFileIsByteExact) {
  const auto& [name, threads] = GetParam();
  TempDir work;
  const std::string in = *dir_ / name, zrn = work / "c.zrn", back = work / "back";
  const std::string t = "t" + std::to_string(threads);
  TRun r = RunZarnu({std::string("precomp:") + kMethods + ":" + t, in, zrn});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(ReadText(zrn).substr(0, 4), "ZRN0");
  r = RunZarnu({"decode:" + t, zrn, back});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both contents, up to several
  // megabytes of binary data, on a mismatch.
  EXPECT_TRUE(ReadText(back) == ReadText(in)) << name << " differs after the round trip";
  // Decoding with another thread count gives the same bytes.
  r = RunZarnu({threads == 1 ? "decode:t8" : "decode:t1", zrn, back});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadText(back) == ReadText(in));
  EXPECT_EQ(work.Names(), (std::vector<std::string>{"back", "c.zrn"}));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTrip,
                         ::testing::Combine(::testing::Values("empty", "text", "random", "text.gz",
                                                              "files.zip", "text.zst", "text.lz4",
                                                              "mixed"),
                                            ::testing::Values(1, 8)),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in parameter
                           // names, so text.gz with 8 threads becomes text_gz_t8.
                           std::string n = std::get<0>(info.param);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n + "_t" + std::to_string(std::get<1>(info.param));
                         });

// A dash stands for standard input or output. Pipes cannot seek, so both commands must work
// without seeking in their input or output.
TEST_F(EndToEnd, PipesInBothDirections) {
  TempDir work;
  for (const char* t : {"t1", "t8"}) {
    const std::string cmd = "cat " + *dir_ / "mixed" + " | " + kExe + " precomp:" + kMethods + ":" + t +
                            " - - 2>/dev/null | " + kExe + " decode:" + t + " - - 2>/dev/null > " +
                            work / "back";
    ASSERT_EQ(Shell(cmd), 0) << t;
    EXPECT_TRUE(ReadText(work / "back") == ReadText(*dir_ / "mixed")) << t;
  }
  // The README's example shape: an archive stream through zarnu and xz.
  const std::string cmd = "tar c -C " + dir_->Path() + " text random | " + kExe + " precomp:" + kMethods +
                          " - - 2>/dev/null | xz -1 | xz -d | " + kExe + " decode - - 2>/dev/null | tar x -O -C " +
                          work.Path() + " text > " + work / "text";
  ASSERT_EQ(Shell(cmd), 0);
  EXPECT_TRUE(ReadText(work / "text") == ReadText(*dir_ / "text"));
}

TEST(Dispatch, CommandsUsageAndExitStatus) {
  struct TCase {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err_has;
  };
  // A known command without further arguments prints its help and exits with 0, while an unknown
  // command or missing file names exit with 2 and list the commands. Names ignore case, and
  // precompx:zlib still reaches the help of precomp.
  const TCase cases[] = {
      {{}, 0, {"Zarnu is created by Tavrin\n\nAvailable commands:\n\n  decode\n  precomp\n"}},
      {{"PRECOMP"}, 0, {"precomp - data precompressor", "Methods:\n  zlib,reflate\n  lz4,lz4hc\n", "  c#  - scanning range"}},
      {{"precompx:zlib"}, 0, {"precomp - data precompressor"}},
      {{"Decode"}, 0, {"decode - restores data processed by zarnu", "  t# - number of working threads"}},
      {{"frobnicate", "a", "b"}, 2, {"EArgumentError: unknown command \"frobnicate\"", "Available commands:"}},
      {{"precomp:zlib", "in"}, 2, {"EArgumentError: ", "Available commands:"}},
      {{"decode", "in"}, 2, {"EArgumentError: ", "Available commands:"}},
  };
  for (const TCase& c : cases) {
    const TRun r = RunZarnu(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
    EXPECT_EQ(r.err.rfind("Zarnu is created by Tavrin\n\n", 0), 0u) << label;
    for (const std::string& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << label << ": " << s;
  }
}

TEST(Dispatch, HelpAndVersion) {
  TRun r = RunZarnu({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("precomp - data precompressor"), std::string::npos);
  EXPECT_NE(r.out.find("decode - restores data processed by zarnu"), std::string::npos);
  r = RunZarnu({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("zarnu ", 0), 0u);
}

// Failing commands: the error line, a non-zero status, and no output file.
struct TFailure {
  const char* name;
  std::vector<std::string> args;  // "@IN" and "@OUT" are replaced by paths
  std::string input;              // written to IN (unless empty name)
  std::string error;              // start of the error line
};
// GoogleTest finds this by argument-dependent lookup and shows the case name; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const TFailure& f, std::ostream* os) { *os << f.name; }

class Failure : public EndToEnd, public ::testing::WithParamInterface<TFailure> {};

TEST_P(Failure, ReportsAndLeavesNoOutput) {
  const TFailure& f = GetParam();
  TempDir work;
  WriteText(work / "IN", f.input);
  std::vector<std::string> args;
  for (std::string a : f.args) {
    for (const char* name : {"IN", "OUT"}) {
      const auto at = a.find(std::string("@") + name);
      if (at != std::string::npos) a.replace(at, std::string(name).size() + 1, work / name);
    }
    args.push_back(a);
  }
  const TRun r = RunZarnu(args);
  EXPECT_NE(r.status, 0);
  // The newline in front ties the match to the start of a line, after the banner.
  EXPECT_NE(r.err.find("\n" + f.error), std::string::npos) << r.err;
  // Only the input may remain, so a partial output, a temporary file or a history file fails the
  // test.
  EXPECT_EQ(work.Names(), std::vector<std::string>{"IN"});
}

std::string Container(const std::string& path) {
  TempDir work;
  RunZarnu({std::string("precomp:") + kMethods + ":t1", path, work / "c"});
  return ReadText(work / "c");
}

// Runs while GoogleTest registers the parameterized tests, before SetUpTestSuite, so dir_ is still
// null here; the container comes from a directory of its own. The executable is therefore started
// even when the cases are only listed.
std::vector<TFailure> Failures() {
  const std::string text = Text(5000, 3);
  TempDir src;
  WriteText(src / "t", text);
  const std::string good = Container(src / "t");
  std::string flipped = good;
  // One changed bit is expected to leave the container readable to its end, so only the checksum
  // can reveal it; the cut containers run out of data first.
  flipped[flipped.size() - 30] ^= 0x20;  // a raw byte of the tail gap
  // With t256 and c2047mb, 257 chunks come to about 514 GiB, so that case relies on the machine
  // having less memory. In damaged_history the file IN serves both as input and as history.
  return {
      {"not_a_container", {"decode", "@IN", "@OUT"}, "hello world", "EContainerError: "},
      {"shorter_than_the_magic", {"decode", "@IN", "@OUT"}, "ZR", "EReadError: Stream read error"},
      {"cut_short", {"decode:t1", "@IN", "@OUT"}, good.substr(0, good.size() / 2), "EReadError: Stream read error"},
      {"cut_short_threaded", {"decode:t8", "@IN", "@OUT"}, good.substr(0, good.size() / 2), "EReadError: "},
      {"checksum_mismatch", {"decode", "@IN", "@OUT"}, flipped, "EIntegrityError: "},
      {"chunk_of_2gb", {"precomp:zlib:c2gb", "@IN", "@OUT"}, text, "EArgumentError: "},
      {"chunk_memory_beyond_the_machine", {"precomp:zlib:t256,c2047mb", "@IN", "@OUT"}, text, "EArgumentError: "},
      {"bad_number", {"precomp:zlib:tq", "@IN", "@OUT"}, text, "EConvertError: "},
      {"missing_input", {"precomp:zlib", "@IN-missing", "@OUT"}, text, "EFOpenError: "},
      {"history_in_a_missing_directory", {"precomp:zlib:hf@IN.d/h", "@IN", "@OUT"}, text, "EFCreateError: "},
      {"damaged_history", {"precomp:zlib:hf@IN", "@IN", "@OUT"}, std::string("\xff\xff\xff\xff", 4), "EHistoryError: "},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(Failures()),
                         [](const auto& info) { return std::string(info.param.name); });

// The old content must survive, so the output may not be opened with truncation before the run has
// succeeded.
TEST_F(EndToEnd, FailedCommandKeepsAnExistingOutputUnchanged) {
  TempDir work;
  WriteText(work / "in", "not a container");
  WriteText(work / "out", "precious");
  const TRun r = RunZarnu({"decode", work / "in", work / "out"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(ReadText(work / "out"), "precious");
}

TEST_F(EndToEnd, OutputThroughALinkOrToADeviceKeepsTheirKind) {
  TempDir work;
  const std::string in = *dir_ / "text.gz";
  // A link: the file it points to gets the output; the link stays a link.
  WriteText(work / "target", "old");
  ASSERT_EQ(::symlink((work / "target").c_str(), (work / "link").c_str()), 0);
  ASSERT_EQ(RunZarnu({"precomp:zlib", in, work / "link"}).status, 0);
  struct stat st {};
  // lstat examines the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat((work / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(RunZarnu({"decode", work / "target", work / "back"}).status, 0);
  EXPECT_TRUE(ReadText(work / "back") == ReadText(in));
  // A device is written, never replaced.
  ASSERT_EQ(RunZarnu({"precomp:zlib", in, "/dev/null"}).status, 0);
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(EndToEnd, TerminalShowsProgressAndSummaryPipesDoNot) {
  if (Shell("command -v script >/dev/null") != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir work;
  // script(1) runs the command on a pseudo-terminal and records what it shows.
  const std::string cmd = "script -qec \"" + kExe + " precomp:zlib " + *dir_ / "mixed" + " " + work / "c" +
                          "\" " + work / "screen" + " >/dev/null";
  // script is run with -e, so it returns the exit status of the command and a failing run is
  // caught here as well.
  ASSERT_EQ(Shell(cmd), 0);
  const std::string screen = ReadText(work / "screen");
  EXPECT_NE(screen.find("precomp "), std::string::npos) << screen;
  EXPECT_NE(screen.find("MB/s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("precomp: "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" in, "), std::string::npos) << screen;
  ASSERT_EQ(RunZarnu({"decode", work / "c", work / "back"}).status, 0);
  EXPECT_TRUE(ReadText(work / "back") == ReadText(*dir_ / "mixed"));
  // Redirected standard error: banner only, no progress or summary.
  const TRun r = RunZarnu({"precomp:zlib", *dir_ / "mixed", work / "c2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Zarnu is created by Tavrin\n\n");
}

TEST_F(EndToEnd, WriteErrorIsReported) {
  // /dev/full fails each write with ENOSPC, which gives a write error without filling a disk.
  const TRun r = RunZarnu({"precomp:zlib", *dir_ / "random", "/dev/full"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("EWriteError: "), std::string::npos) << r.err;
}

TEST_F(EndToEnd, InterruptedRunLeavesNoOutput) {
  for (const int sig : {SIGTERM, SIGINT}) {
    TempDir work;
    const std::string fifo = work / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int n = ::open("/dev/null", O_WRONLY);
      ::dup2(n, 2);
      ::execl(kExe.c_str(), kExe.c_str(), "precomp:zlib:t2", fifo.c_str(), (work / "out").c_str(), nullptr);
      ::_exit(127);
    }
    // Feed some input and keep the pipe open, so the run is in progress.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    // Opening a FIFO for writing waits for a reader, so from here on the child has been started
    // and has opened its input.
    ASSERT_GE(w, 0);
    const std::string chunk = RandomBytes(1 << 16, 5);
    // 400 writes of 64 KiB are 25 MiB, more than the default chunk of 16 MiB. A pipe holds far
    // less, so when the loop ends the child has taken in most of the data.
    for (int i = 0; i < 400; ++i) ASSERT_EQ(::write(w, chunk.data(), chunk.size()), ssize_t(chunk.size()));
    bool temp_seen = false;
    for (int i = 0; i < 200 && !temp_seen; ++i) {
      temp_seen = work.Names().size() == 2;  // fifo and the temporary output
      if (!temp_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without this check the clean directory below could also mean that no temporary file was ever
    // made.
    EXPECT_TRUE(temp_seen);
    ::kill(pid, sig);
    // w stays open until the child is gone; closing it earlier would signal the end of input and
    // let the run finish normally.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(w);
    // The process has to die from the signal itself, not exit with a status, so that a calling
    // shell sees the interruption.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "signal " << sig;
    EXPECT_EQ(work.Names(), std::vector<std::string>{"fifo"}) << "signal " << sig;
  }
}

TEST_F(EndToEnd, HistoryFileIsReusedAcrossRuns) {
  TempDir work;
  const std::string hist = work / "hist.db";
  // The first run starts without a history file and the second finds the one just saved. decode is
  // given no hf item, so the container must not depend on that file.
  for (int run = 0; run < 2; ++run) {
    const TRun r = RunZarnu({std::string("precomp:") + kMethods + ":hs1mb,hf" + hist, *dir_ / "mixed",
                             work / "c"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(RunZarnu({"decode", work / "c", work / "back"}).status, 0);
    EXPECT_TRUE(ReadText(work / "back") == ReadText(*dir_ / "mixed"));
  }
  // The bucket count of the saved file is the hs# value.
  const std::string saved = ReadText(hist);
  ASSERT_GE(saved.size(), 4u);
  // 1 MiB is 1048576 or 0x00100000, stored low byte first as 00 00 10 00. The length 4 is needed
  // because the literal starts with a zero byte.
  EXPECT_EQ(saved.substr(0, 4), std::string("\x00\x00\x10\x00", 4));
}

}  // namespace
