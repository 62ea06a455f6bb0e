// A real nginx on 127.0.0.1 for the HTTP tests, started and stopped by the
// test itself. Everything it needs (config, document root, certificate,
// pid, logs, temp paths) lives in one temporary directory.
//
// Ports: plain HTTP/1.1, TLS with HTTP/1.1, TLS with HTTP/2.
// Locations served (on every port):
//   /<name>            files in the document root (ranges honoured)
//   /noranges/<name>   the same files with Range ignored (200, everything)
//   /chunked/<name>    the same files without a Content-Length (chunked
//                      transfer, ranges ignored)
//   /redirect          302 to /file.bin
//   /loop              302 to itself
//   /elsewhere         302 to a file:// URL
//   /error500          500
// Anything else answers 404.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarnu::testhttp {

class NginxServer {
 public:
  NginxServer();  // creates the directory, certificate and config; not started
  ~NginxServer();  // stops the server and removes the directory
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes a file into the document root.
  void AddFile(const std::string& name, const std::vector<uint8_t>& data);
  // Starts nginx on fresh free ports (first Start) or on the same ports
  // (after Stop); waits until every port accepts connections.
  void Start();
  void Stop();

  int HttpPort() const { return http_port_; }
  int HttpsPort() const { return https_port_; }
  std::string HttpUrl(const std::string& path) const;
  std::string HttpsUrl(const std::string& path) const;
  std::string Http2Url(const std::string& path) const;
  const std::string& Dir() const { return dir_; }
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  // Lines of the access log, each "<connection number> <request line> <status> <Range header> <bytes sent>".
  std::vector<std::string> AccessLog() const;
  void ClearAccessLog() const;

 private:
  void WriteConfig() const;
  bool TryStart();

  std::string dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  int h2_port_ = 0;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nobody listens on right now.
int FreePort();

// A port on 127.0.0.1 held bound but not listening for the object's life:
// connections to it are refused, and no other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs a shell command, returns its exit status.
int Run(const std::string& command);

}  // namespace zarnu::testhttp
