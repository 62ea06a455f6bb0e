/*
 * Runs a private nginx for the tests, with its files, certificate, configuration and logs in a
 * temporary directory that the destructor removes. The constructor prepares the directory, AddFile
 * fills the served folder, and Start forks nginx and waits until its three ports accept
 * connections. The first Start picks the ports and later ones keep them, so URLs are usable after
 * Start and stay valid across Stop and another Start. A positive pid_ marks a running child and
 * decides whether Start and Stop have anything to do.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zarnu::testhttp {

namespace {

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection on the loopback fails at once, so this can be polled. The connection is
  // closed without sending a request.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

namespace {

// Binds a socket to a free port of 127.0.0.1; returns the socket.
int BindAnyPort(int* port) {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
  // never listens, and the caller has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Bound but not listening: connections are refused, and the port stays reserved until the
// destructor closes the socket.
RefusingPort::RefusingPort() { fd_ = BindAnyPort(&port_); }

RefusingPort::~RefusingPort() { ::close(fd_); }

// The port is free again on return, so another process may take it before nginx does. Start copes
// by trying again with new ports.
int FreePort() {
  int port = 0;
  ::close(BindAnyPort(&port));
  return port;
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A raw status of 256, for example, is exit code 1. A command ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NginxServer::NginxServer() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zarnu-nginx-XXXXXX";
  // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer. It
  // creates the directory with mode 0700, which the chmod below widens.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
  for (const char* sub : {"/www", "/tmp", "/logs"}) ::mkdir((dir_ + sub).c_str(), 0755);
  // The empty body the /chunked/ location appends (see WriteConfig).
  WriteText(dir_ + "/nothing", "");
  // The certificate is self-signed, so the same file serves as the trust root for clients. The
  // URLs use the bare address, so it must appear as an IP entry among the alternative names. The
  // key has no passphrase, which would stop nginx at a prompt.
  const std::string openssl =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      dir_ + "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
  if (Run(openssl) != 0) throw std::runtime_error("openssl could not make a certificate");
}

NginxServer::~NginxServer() {
  // nginx must be gone before its directory is deleted.
  Stop();
  Run("rm -rf '" + dir_ + "'");
}

// Replaces a file of the same name and also works while nginx runs, which the test of a changing
// resource relies on.
void NginxServer::AddFile(const std::string& name, const std::vector<uint8_t>& data) {
  std::ofstream out(dir_ + "/www/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string NginxServer::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string NginxServer::Http2Url(const std::string& path) const {
  // The scheme is https here too; this port is the one whose listen line enables HTTP/2.
  return "https://127.0.0.1:" + std::to_string(h2_port_) + path;
}

void NginxServer::WriteConfig() const {
  const std::string& d = dir_;
  std::ostringstream c;
  // Without a daemon or master process, the forked child is the server itself, so pid_ can be
  // signalled and waited for. The temporary paths lie in the private directory, so no system
  // folders need to be writable. The access log format is what the download tests split into seven
  // fields, so a change to it must be made in both places.
  c << "daemon off;\n"
       "master_process off;\n"
       "worker_processes 1;\n"
       "pid "
    << d << "/nginx.pid;\n"
    << "error_log " << d << "/logs/error.log warn;\n"
    << "events { worker_connections 128; }\n"
       "http {\n"
       "  default_type application/octet-stream;\n"
       "  log_format probe '$connection $request $status \"$http_range\" $body_bytes_sent';\n"
       "  access_log "
    << d << "/logs/access.log probe;\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n"
    << "  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  keepalive_requests 10000;\n"
       "  server {\n"
       "    listen 127.0.0.1:"
    << http_port_ << ";\n"
    << "    listen 127.0.0.1:" << https_port_ << " ssl;\n"
    << "    listen 127.0.0.1:" << h2_port_ << " ssl http2;\n"
    << "    ssl_certificate " << d << "/cert.pem;\n"
    << "    ssl_certificate_key " << d << "/key.pem;\n"
    << "    root " << d << "/www;\n"
    << "    location /noranges/ { alias " << d << "/www/; max_ranges 0; }\n"
    // Appending an empty subrequest's body makes the length unknown, so the
    // answer goes out chunked, with the file's bytes untouched. (The include
    // filter would do the same, but it swallows a file's last bytes when
    // they look like the start of a command: "<", "<!", "<!-", "<!--".)
    << "    location /chunked/ { alias " << d << "/www/; addition_types *; add_after_body /nothing; }\n"
    << "    location = /nothing { internal; alias " << d << "/nothing; }\n"
    << "    location = /redirect { return 302 /file.bin; }\n"
    << "    location = /loop { return 302 /loop; }\n"
    << "    location = /elsewhere { return 302 file:///etc/hostname; }\n"
       "    location = /error500 { return 500; }\n"
       "  }\n"
       "}\n";
  WriteText(d + "/nginx.conf", c.str());
}

bool NginxServer::TryStart() {
  // Written anew for each try, because the ports may have changed since the last one.
  WriteConfig();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child only returns from execl if it fails. _exit then ends it without running the exit
  // handlers or flushing the stream buffers copied from the test process.
  if (pid == 0) {
    const std::string conf = dir_ + "/nginx.conf";
    const std::string err = dir_ + "/logs/error.log";
    ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), "-e", err.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Up to 500 turns of 10 ms, so about five seconds. The child's exit is checked first, and
  // waitpid also reaps it; pid_ is then reset so that Stop does not signal a number that may be
  // reused.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it gave up (a port was taken)
      return false;
    }
    if (Accepts(http_port_) && Accepts(https_port_) && Accepts(h2_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running but not answering on all ports: it is ended here, so that the next try does not
  // leave it behind.
  Stop();
  return false;
}

void NginxServer::Start() {
  if (pid_ > 0) return;
  if (http_port_ != 0) {
    // A restart keeps the ports; the old sockets may linger for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (TryStart()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    // All three ports are drawn again on each try. FreePort releases each one before the next is
    // drawn, so the same number can come twice and they have to be compared.
    for (int attempt = 0; attempt < 20; ++attempt) {
      http_port_ = FreePort();
      https_port_ = FreePort();
      h2_port_ = FreePort();
      if (https_port_ != http_port_ && h2_port_ != http_port_ && h2_port_ != https_port_ &&
          TryStart()) {
        return;
      }
    }
  }
  throw std::runtime_error("nginx did not start; see " + dir_ + "/logs/error.log");
}

void NginxServer::Stop() {
  // Makes a second call harmless, such as the destructor's after a test has stopped the server.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting for the exit means that the listening sockets are closed when Stop returns, and no
  // zombie remains.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> NginxServer::AccessLog() const {
  std::vector<std::string> lines;
  // A log that cannot be opened gives an empty list.
  std::ifstream in(dir_ + "/logs/access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void NginxServer::ClearAccessLog() const {
  // nginx keeps the file open in append mode; truncating is enough.
  std::ofstream(dir_ + "/logs/access.log", std::ios::trunc);
}

}  // namespace zarnu::testhttp
