// Runs a program for the end-to-end tests, with its standard streams on
// files, and reports its end the way a shell does.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"

namespace zarnu::testutil {

struct TRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A waitpid status as a shell reports it: the exit status, or 128 + signal.
inline int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Starts argv[0] (a path) with standard input from `in`, standard output to
// `out` (kept as it is when empty), standard error to `err`, and `env`
// ("NAME=value") added to the environment.
inline pid_t StartProgram(const std::vector<std::string>& argv, const std::string& in,
                          const std::string& out, const std::string& err,
                          const std::vector<std::string>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(in.c_str(), O_RDONLY);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(i, 0);
    ::dup2(e, 2);
    if (!out.empty()) ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs argv to its end and collects what it wrote.
inline TRun RunProgram(const std::vector<std::string>& argv, const std::string& in = "/dev/null",
                       const std::vector<std::string>& env = {}) {
  const TTempDir io("zarnu-run");
  const pid_t pid = StartProgram(argv, in, io / "stdout", io / "stderr", env);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {StatusOf(st), ReadText(io / "stdout"), ReadText(io / "stderr")};
}

}  // namespace zarnu::testutil
