#include "app/endpoints.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#ifdef ZARNU_HAVE_HTTP
#include "http/download_stream.h"
#endif

namespace zarnu {

namespace {

// The pending temporary output, for the signal handler. Only one output is
// open at a time.
char g_pending[PATH_MAX + 1];

extern "C" void RemovePendingOutput(int sig) {
  if (g_pending[0] != '\0') ::unlink(g_pending);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Fatal signals (a crash in the program or in a plug-in, abort()): the
// partial output goes, then the signal takes its previous course (the
// default action, or a sanitizer's report).
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(kFatalSignals)];

extern "C" void RemovePendingOutputOnFatal(int sig) {
  if (g_pending[0] != '\0') ::unlink(g_pending);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  // Blocked until the handler returns, then delivered under the previous
  // disposition; a fault would also recur when its instruction runs again.
  std::raise(sig);
}

void SetPending(const std::string& path) {
  if (path.size() < sizeof(g_pending)) {
    std::memcpy(g_pending, path.c_str(), path.size() + 1);
  }
}

void ClearPending() { g_pending[0] = '\0'; }

int64_t RegularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  return -1;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void InstallOutputCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, RemovePendingOutput);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = RemovePendingOutputOnFatal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
  }
  // A closed output pipe becomes a write error, reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  // So does a write past the file-size limit (EFBIG), instead of a kill
  // that would leave the temporary output behind.
  std::signal(SIGXFSZ, SIG_IGN);
}

TInput OpenInput(const std::string& name) {
  TInput in;
  if (name == "-") {
    in.Size = RegularFileSize(0);
    in.Stream = std::make_unique<THandleStream>(0, false);
  } else if (name.find("://") != std::string::npos) {
#ifdef ZARNU_HAVE_HTTP
    auto stream = std::make_unique<TDownloadStream>(name);
    try {
      in.Size = stream->Size();
    } catch (const Exception&) {
      in.Size = -1;
    }
    in.Stream = std::move(stream);
#else
    throw EFOpenError("Cannot open \"" + name + "\": this build has no HTTP support");
#endif
  } else {
    auto file = std::make_unique<TFileStream>(name, FileMode::OpenRead);
    in.Size = RegularFileSize(file->Handle());
    in.Stream = std::move(file);
  }
  return in;
}

TOutputTarget::TOutputTarget(const std::string& name) : name_(name) {
  if (name == "-") {
    stream_ = std::make_unique<THandleStream>(1, false);
    committed_ = true;  // nothing to rename or remove
    return;
  }
  final_path_ = name;
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link points to, not the link.
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) != nullptr) final_path_ = resolved;
  }
  if (::stat(final_path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode))
        throw EFCreateError("Cannot create file \"" + name + "\". Is a directory");
      fd_ = ::open(final_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ < 0)
        throw EFCreateError("Cannot create file \"" + name + "\". " + std::strerror(errno));
      stream_ = std::make_unique<THandleStream>(fd_, true);
      fd_ = -1;
      committed_ = true;
      return;
    }
    mode_ = static_cast<int>(st.st_mode & 07777);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = static_cast<int>(0666 & ~mask);
  }
  std::string temp = DirectoryOf(final_path_) + "/." + BaseName(final_path_) + ".zarnu-XXXXXX";
  fd_ = ::mkstemp(temp.data());
  if (fd_ < 0) throw EFCreateError("Cannot create file \"" + name + "\". " + std::strerror(errno));
  temp_path_ = temp;
  SetPending(temp_path_);
  stream_ = std::make_unique<THandleStream>(fd_, false);
}

TOutputTarget::~TOutputTarget() {
  if (!committed_) Discard();
}

void TOutputTarget::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  ClearPending();
  committed_ = true;
}

void TOutputTarget::Commit() {
  if (committed_) return;
  ::fchmod(fd_, static_cast<mode_t>(mode_));
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    const std::string reason = std::strerror(errno);
    Discard();
    throw EWriteError(std::string(kStreamWriteError) + ": " + reason);
  }
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    Discard();
    throw EFCreateError("Cannot create file \"" + name_ + "\". " + reason);
  }
  ClearPending();
  committed_ = true;
}

}  // namespace zarnu
