// TDownloadStream against a real nginx on 127.0.0.1.
#include "http/download_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "nginx_server.h"
#include "support/buffered_stream.h"

namespace zarnu {
namespace {

using testhttp::NginxServer;

constexpr int64_t kMiB = 1 << 20;
// Not a multiple of 64 KiB, nor of any range size; spans three ranges.
constexpr int64_t kFileSize = 3 * kMiB + 200003;
// Larger than the bound of the whole-resource buffer.
constexpr int64_t kBigSize = 17 * kMiB + 5;
constexpr int64_t kSmallSize = 100000;

// The bytes come from a linear congruential generator whose 32-bit unsigned state wraps by
// definition, so the same n and seed give the same data on every run. The top byte is taken
// because the low bits of such a generator repeat after short periods. With seed 1 the first state
// is 1664525 + 1013904223 = 1015568748, and its top byte is 0x3C.
std::vector<uint8_t> MakeData(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// Ends like the start of a server-side include command, which a filter
// that parses the body could hold back at the end of a chunked answer.
std::vector<uint8_t> EndingLikeMarkup(size_t n, uint32_t seed) {
  // n must be at least 4, because the last four bytes are overwritten. kTail holds five chars with
  // its terminator; copying only four keeps the NUL out of the data.
  std::vector<uint8_t> v = MakeData(n, seed);
  static constexpr char kTail[] = "<!--";
  std::copy(kTail, kTail + 4, v.end() - 4);
  return v;
}

// The expected contents, built once for the whole run. Each non-empty resource has its own seed,
// so bytes taken from the wrong one do not pass a comparison.
struct Files {
  std::vector<uint8_t> file = MakeData(kFileSize, 1);
  std::vector<uint8_t> big = MakeData(kBigSize, 2);
  std::vector<uint8_t> small = EndingLikeMarkup(kSmallSize, 3);
  std::vector<uint8_t> empty;
};

// Borrowed from ServerEnvironment, which owns both objects. They are set in its SetUp, so test
// parameters, which are built before that, can hold paths and names but no finished URLs.
NginxServer* g_server = nullptr;
Files* g_files = nullptr;

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The files are in place before Start, and the variables are set before the first stream is
    // opened. The ports are known only after Start, which does not matter here since each test
    // asks for its URLs itself.
    files_ = std::make_unique<Files>();
    server_ = std::make_unique<NginxServer>();
    server_->AddFile("file.bin", files_->file);
    server_->AddFile("big.bin", files_->big);
    server_->AddFile("small.bin", files_->small);
    server_->AddFile("empty.bin", files_->empty);
    server_->Start();
    // Trust the test certificate the standard way; keep proxies out of it.
    setenv("CURL_CA_BUNDLE", server_->CertFile().c_str(), 1);
    setenv("SSL_CERT_FILE", server_->CertFile().c_str(), 1);
    // Both spellings are set, so a proxy configured on the machine does not catch requests to the
    // local server. ProxyFromTheEnvironmentIsUsed has to clear both for the same reason.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    g_server = server_.get();
    g_files = files_.get();
  }
  void TearDown() override {
    // The pointer is cleared before the server goes, since destroying the server stops nginx and
    // deletes its directory.
    g_server = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<NginxServer> server_;
  std::unique_ptr<Files> files_;
};

// Reads to the end the way the program reads its input: through the
// 64 KiB buffered reader.
std::vector<uint8_t> ReadAllBuffered(std::unique_ptr<TStream> stream) {
  TBufferedRead in(std::move(stream));
  std::vector<uint8_t> out;
  // 100000 is not a multiple of 64 KiB, so the requests here drift against the boundaries of the
  // buffered reader and both partial and refilled buffers get used.
  std::vector<uint8_t> buf(100000);
  for (;;) {
    const int64_t n = in.Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// Reads exactly n bytes (or up to the end) with the given read size, and
// checks that no read delivers more than it was asked for.
std::vector<uint8_t> ReadSome(TStream& s, int64_t n, int64_t read_size) {
  std::vector<uint8_t> out;
  // Sixteen spare bytes keep the guard at buf[want] inside the vector even when want equals
  // read_size.
  std::vector<uint8_t> buf(static_cast<size_t>(read_size) + 16, 0xEE);
  while (static_cast<int64_t>(out.size()) < n) {
    // The last request shrinks to what is missing. For n = 100000 and a read size of 30001, full
    // reads ask for 30001 three times and then for 9997.
    const int64_t want = std::min<int64_t>(read_size, n - static_cast<int64_t>(out.size()));
    // The guard is set again before each read, because an earlier and longer read may have left
    // real data at this index.
    buf[static_cast<size_t>(want)] = 0xEE;
    const int64_t got = s.Read(buf.data(), want);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a vector cannot do.
    EXPECT_LE(got, want);
    if (got <= 0) break;
    EXPECT_EQ(buf[static_cast<size_t>(want)], 0xEE) << "wrote past the asked count";
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

// There is no bounds check: from + n must not exceed the size of v.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, int64_t from, int64_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

// A name that matches nothing yields the empty file, so a mistyped name in a case for a non-empty
// resource shows up as a size mismatch.
const std::vector<uint8_t>& FileNamed(const std::string& name) {
  if (name == "file.bin") return g_files->file;
  if (name == "big.bin") return g_files->big;
  if (name == "small.bin") return g_files->small;
  return g_files->empty;
}

// ---- whole resources -----------------------------------------------------

enum class Proto { Http, Https, Http2 };

// Https and Http2 share the https scheme and differ only in the port. There is no default label,
// so a compiler that checks switches can point at a Proto value added later.
std::string UrlFor(Proto proto, const std::string& path) {
  switch (proto) {
    case Proto::Http:
      return g_server->HttpUrl(path);
    case Proto::Https:
      return g_server->HttpsUrl(path);
    case Proto::Http2:
      break;
  }
  return g_server->Http2Url(path);
}

// path is what gets requested and file is the resource whose bytes must arrive; they differ for
// redirects and for the /noranges/ and /chunked/ prefixes. length_known is false where the answer
// carries no length.
struct WholeCase {
  const char* label;
  Proto proto;
  const char* path;
  const char* file;
  bool length_known;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.label; }

class WholeResource : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeResource, ReadsExactlyTheFile) {
  const WholeCase& c = GetParam();
  const std::string url = UrlFor(c.proto, c.path);
  const std::vector<uint8_t>& expected = FileNamed(c.file);
  auto stream = std::make_unique<TDownloadStream>(url);
  // Size is asked before anything is read, so the answer cannot come from having reached the end.
  // For a resource without a length it must throw and still leave the stream readable from the
  // first byte.
  if (c.length_known) {
    EXPECT_EQ(stream->Size(), static_cast<int64_t>(expected.size()));
  } else {
    EXPECT_THROW(stream->Size(), EStreamError);
  }
  const std::vector<uint8_t> got = ReadAllBuffered(std::move(stream));
  // Sizes are compared first, so a short transfer fails with two numbers. The contents go through
  // EXPECT_TRUE, which keeps vector elements out of the message.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// The cases cross protocol, size and location. Under /noranges/ the length is known but range
// requests are not honoured; under /chunked/ the length is missing, and over HTTP/2, which has no
// chunked encoding, the answer simply lacks a content length. The labels become part of the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Locations, WholeResource,
    ::testing::Values(
        WholeCase{"http_odd_size", Proto::Http, "/file.bin", "file.bin", true},
        WholeCase{"https_odd_size", Proto::Https, "/file.bin", "file.bin", true},
        WholeCase{"http2_odd_size", Proto::Http2, "/file.bin", "file.bin", true},
        WholeCase{"http_small", Proto::Http, "/small.bin", "small.bin", true},
        WholeCase{"http_empty", Proto::Http, "/empty.bin", "empty.bin", true},
        WholeCase{"https_empty", Proto::Https, "/empty.bin", "empty.bin", true},
        WholeCase{"http2_empty", Proto::Http2, "/empty.bin", "empty.bin", true},
        WholeCase{"http_redirect", Proto::Http, "/redirect", "file.bin", true},
        WholeCase{"https_redirect", Proto::Https, "/redirect", "file.bin", true},
        WholeCase{"ranges_ignored", Proto::Http, "/noranges/file.bin", "file.bin", true},
        WholeCase{"ranges_ignored_big", Proto::Https, "/noranges/big.bin", "big.bin", true},
        WholeCase{"http2_ranges_ignored_big", Proto::Http2, "/noranges/big.bin", "big.bin", true},
        WholeCase{"no_length", Proto::Http, "/chunked/file.bin", "file.bin", false},
        WholeCase{"no_length_markup_tail", Proto::Http, "/chunked/small.bin", "small.bin", false},
        WholeCase{"no_length_big", Proto::Https, "/chunked/big.bin", "big.bin", false},
        WholeCase{"http2_no_length_big", Proto::Http2, "/chunked/big.bin", "big.bin", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Reads far larger than the internal bound, so a whole-resource transfer has
// to pause and resume; each read stays within its count.
class LargeReads : public ::testing::TestWithParam<std::tuple<Proto, const char*>> {};

TEST_P(LargeReads, PauseAndResumeKeepEveryByte) {
  TDownloadStream s(UrlFor(std::get<0>(GetParam()), std::get<1>(GetParam())));
  // One byte more than the resource holds is asked for, so the loop ends on a read that returns 0
  // and not on its count. If reads come back full, they deliver 12 MiB, then 5 MiB + 5, then
  // nothing.
  const std::vector<uint8_t> got = ReadSome(s, kBigSize + 1, 12 * kMiB);
  ASSERT_EQ(got.size(), g_files->big.size());
  EXPECT_TRUE(got == g_files->big);
  // At the end a read must return 0 without touching the buffer, which is why a null pointer can
  // be passed.
  EXPECT_EQ(s.Read(nullptr, 1), 0);
  // Once read to its end, a resource without a length knows its size.
  EXPECT_EQ(s.Seek(0, SeekOrigin::End), kBigSize);
}

// Two protocols times three locations give six cases: ranged, whole with a length, and whole
// without one.
INSTANTIATE_TEST_SUITE_P(Locations, LargeReads,
                         ::testing::Combine(::testing::Values(Proto::Http, Proto::Http2),
                                            ::testing::Values("/big.bin", "/noranges/big.bin",
                                                              "/chunked/big.bin")));

// ---- positions -----------------------------------------------------------

class Positions : public ::testing::TestWithParam<const char*> {};

TEST_P(Positions, SeekAndReadFollowTheStreamRules) {
  const std::vector<uint8_t>& data = g_files->file;
  TDownloadStream s(g_server->HttpUrl(GetParam()));

  // The middle, in a read size that does not divide the ranges.
  EXPECT_EQ(s.Seek(2500000, SeekOrigin::Beginning), 2500000);
  // The expected slice is cut from the original data, so a wrong offset after the seek fails here
  // even when the count is right.
  EXPECT_TRUE(ReadSome(s, 100000, 30001) == Slice(data, 2500000, 100000));
  EXPECT_EQ(s.Position(), 2600000);

  // Back to the start after reading further on.
  s.SetPosition(0);
  // 1000 bytes in sevens are 142 full reads and one of 6, so many tiny reads have to join up
  // without a gap.
  EXPECT_TRUE(ReadSome(s, 1000, 7) == Slice(data, 0, 1000));

  // Forward from the current position.
  EXPECT_EQ(s.Seek(1048000, SeekOrigin::Current), 1049000);
  EXPECT_TRUE(ReadSome(s, 5000, 65536) == Slice(data, 1049000, 5000));

  // The tail: a read asks for more than is left and gets only the rest.
  EXPECT_EQ(s.Seek(-10, SeekOrigin::End), kFileSize - 10);
  std::vector<uint8_t> buf(65536);
  EXPECT_EQ(s.Read(buf.data(), 65536), 10);
  EXPECT_TRUE(std::vector<uint8_t>(buf.begin(), buf.begin() + 10) == Slice(data, kFileSize - 10, 10));
  EXPECT_EQ(s.Read(buf.data(), 65536), 0);

  // At or after the end, before the start, or a negative count: nothing.
  for (const int64_t pos : {kFileSize, kFileSize + 100, int64_t{-5}}) {
    // A position outside the file is accepted and kept; only the read comes back empty, and it
    // must not move the position.
    s.SetPosition(pos);
    EXPECT_EQ(s.Read(buf.data(), 100), 0) << "at " << pos;
    EXPECT_EQ(s.Position(), pos);
  }
  // Far moves saturate instead of wrapping around into the file.
  s.SetPosition(10);
  // 10 + INT64_MAX does not fit in int64_t, so the expected result is the clamped maximum.
  EXPECT_EQ(s.Seek(INT64_MAX, SeekOrigin::Current), INT64_MAX);
  EXPECT_EQ(s.Read(buf.data(), 100), 0);
  // The operands have opposite signs, so this sum cannot overflow and the exact negative position
  // is expected.
  EXPECT_EQ(s.Seek(INT64_MIN, SeekOrigin::End), kFileSize + INT64_MIN);
  EXPECT_EQ(s.Read(buf.data(), 100), 0);
  s.SetPosition(0);
  EXPECT_EQ(s.Read(buf.data(), -1), 0);
  EXPECT_EQ(s.Size(), kFileSize);
}

// The same rules must hold where ranges work and where the server sends only the whole resource,
// so that a seek cannot be answered by asking for a part.
INSTANTIATE_TEST_SUITE_P(Locations, Positions, ::testing::Values("/file.bin", "/noranges/file.bin"));

// ---- requests on the wire ------------------------------------------------

std::vector<std::string> Fields(const std::string& line) {
  // Splitting at blanks gives seven fields because the request is three words and the quoted range
  // has no blank inside. An example is: 12 GET /file.bin HTTP/1.1 206 "bytes=0-1048575" 1048576.
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;  // connection, method, path, protocol, status, range, bytes
}

TEST(Requests, ReadAheadGrowsReusesTheConnectionAndStopsAtTheEnd) {
  // Drops the entries of earlier tests, since the counts below cover the whole log.
  g_server->ClearAccessLog();
  const std::vector<uint8_t> got =
      ReadAllBuffered(std::make_unique<TDownloadStream>(g_server->HttpUrl("/file.bin")));
  ASSERT_TRUE(got == g_files->file);
  std::vector<std::vector<std::string>> ranges;
  int plain = 0;
  // nginx logs a request once it is finished, which can be after the client has its last byte. The
  // log is therefore read again every 10 ms for about a second, with both tallies restarted each
  // time.
  for (int wait = 0; wait < 100; ++wait) {
    ranges.clear();
    plain = 0;
    for (const std::string& line : g_server->AccessLog()) {
      const auto f = Fields(line);
      ASSERT_EQ(f.size(), 7u) << line;
      // nginx writes a dash for a header that was not sent, so this is a request without a range.
      if (f[5] == "\"-\"") {
        ++plain;
      } else {
        ranges.push_back(f);
      }
    }
    if (plain == 1 && ranges.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(plain, 1) << "one length probe";
  // The ranges grow from 1 MiB to 2 MiB, and the third is cut at the end of the file. Range ends
  // are inclusive: 3145728 to 3345730 is 200003 bytes.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"\"bytes=0-1048575\"", "1048576"},
      {"\"bytes=1048576-3145727\"", "2097152"},
      {"\"bytes=3145728-" + std::to_string(kFileSize - 1) + "\"", "200003"}};
  ASSERT_EQ(ranges.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ranges[i][4], "206");
    EXPECT_EQ(ranges[i][5], expected[i].first);
    EXPECT_EQ(ranges[i][6], expected[i].second);
    // The first field is nginx's connection number, so equal values mean that the range requests
    // shared one connection.
    EXPECT_EQ(ranges[i][0], ranges[0][0]) << "keep-alive connection reused";
  }
}

// ---- failures ------------------------------------------------------------

struct ErrorCase {
  const char* label;
  const char* path;
  const char* cause;  // expected in the message
  bool with_credentials;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, NameTheUrlAndTheCause) {
  const ErrorCase& c = GetParam();
  // The URL as the message must show it. The credentials go into a copy, right after the scheme,
  // so the checks below require the rest of the URL to survive while the password is gone.
  const std::string shown = g_server->HttpUrl(c.path);
  std::string url = shown;
  if (c.with_credentials) url.insert(std::string("http://").size(), "alice:s3cret@");
  try {
    TDownloadStream s(url);
    // FAIL only records and returns. An exception of another type is not caught here and
    // GoogleTest reports it as a failure.
    FAIL() << "opened " << url;
  } catch (const ENetHTTPClientException& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(shown), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    // The end-to-end tests look for this same name in the program's standard error.
    EXPECT_STREQ(e.ClassName(), "ENetHTTPClientException");
  }
}

// /loop redirects to itself and /elsewhere leads to a file: URL, whose scheme the message must
// quote. The case with an at sign checks that hiding credentials does not cut into the path.
INSTANTIATE_TEST_SUITE_P(Answers, Errors,
                         ::testing::Values(ErrorCase{"not_found", "/missing.bin", "404", false},
                                           ErrorCase{"server_error", "/error500", "500", false},
                                           ErrorCase{"redirect_loop", "/loop", "redirects", false},
                                           ErrorCase{"redirect_to_file", "/elsewhere",
                                                     "\"file\"", false},
                                           ErrorCase{"credentials_hidden", "/missing.bin", "404",
                                                     true},
                                           ErrorCase{"at_sign_in_path_kept", "/missing@x.bin",
                                                     "404", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Environment, ProxyFromTheEnvironmentIsUsed) {
  // The origin refuses connections; the test server, named as the proxy,
  // answers the proxied request from its own files.
  const testhttp::RefusingPort origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/small.bin";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(g_server->HttpPort());
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy.c_str(), 1);
  std::vector<uint8_t> got;
  std::string error;
  // The failure is kept as text and judged only after the environment is restored; a return before
  // that would leave the later tests running through the proxy.
  try {
    got = ReadAllBuffered(std::make_unique<TDownloadStream>(url));
  } catch (const Exception& e) {
    error = e.what();
  }
  unsetenv("http_proxy");
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(got == g_files->small);
}

TEST(Failures, CertificateIsVerified) {
  // Without the test certificate in the trust store the server is a stranger.
  const std::string ca = std::getenv("CURL_CA_BUNDLE");
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("SSL_CERT_FILE");
  const std::string url = g_server->HttpsUrl("/file.bin");
  try {
    TDownloadStream s(url);
    // ADD_FAILURE goes on where FAIL would return, so the trust variables are put back for the
    // later tests.
    ADD_FAILURE() << "untrusted certificate accepted";
  } catch (const ENetHTTPClientException& e) {
    EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
  }
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
}

TEST(Failures, RefusedConnectionFailsAfterBoundedRetries) {
  // The port stays bound while the test runs, so no other process can start to listen on it. The
  // constructor itself contacts the server, so it is the one that must throw.
  const testhttp::RefusingPort port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port.Port()) + "/file.bin";
  try {
    TDownloadStream s(url);
    FAIL() << "connected to a closed port";
  } catch (const ENetHTTPClientException& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(url), std::string::npos) << msg;
    EXPECT_NE(msg.find("attempts"), std::string::npos) << msg;
  }
}

TEST(Failures, ResourceChangedWhileReadingIsAnError) {
  // Same length, other bytes: only the validators tell the versions apart.
  g_server->AddFile("changing.bin", g_files->file);
  TDownloadStream s(g_server->HttpUrl("/changing.bin"));
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(s.Read(buf.data(), 65536), 65536);
  g_server->AddFile("changing.bin", MakeData(kFileSize, 99));
  const auto path = std::filesystem::path(g_server->Dir()) / "www" / "changing.bin";
  // nginx derives both Last-Modified and ETag from the modification time, the ETag also from the
  // length. A rewrite within the same second would leave both unchanged, so the time is moved back
  // an hour.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  // This lies beyond the first 1 MiB range, so the bytes fetched for the first read cannot answer
  // it.
  s.SetPosition(2 * kMiB);
  try {
    s.Read(buf.data(), 65536);
    FAIL() << "read bytes of a changed resource";
  } catch (const ENetHTTPClientException& e) {
    EXPECT_NE(std::string(e.what()).find("changed"), std::string::npos) << e.what();
  }
}

TEST(Failures, ServerGoneForGoodFailsTheReadAfterRetries) {
  // A server of its own, since stopping the shared one would break the other tests.
  NginxServer server;
  server.AddFile("file.bin", g_files->file);
  server.Start();
  const std::string url = server.HttpUrl("/file.bin");
  TDownloadStream s(url);
  ASSERT_EQ(ReadSome(s, 65536, 65536).size(), 65536u);
  server.Stop();
  try {
    // Bytes already fetched may still be delivered, so the read asks for more than the rest of the
    // file and must reach data that only the stopped server has.
    ReadSome(s, kFileSize, 65536);
    FAIL() << "read the whole file from a stopped server";
  } catch (const ENetHTTPClientException& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(url), std::string::npos) << msg;
    EXPECT_NE(msg.find("attempts"), std::string::npos) << msg;
  }
}

TEST(Failures, ReadSurvivesAServerRestart) {
  // A server of its own, so the others keep running.
  NginxServer server;
  server.AddFile("file.bin", g_files->file);
  server.Start();
  TDownloadStream s(server.HttpUrl("/file.bin"));
  std::vector<uint8_t> got = ReadSome(s, 65536, 65536);
  server.Stop();
  std::thread restart([&server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Start keeps the ports of the first run, so the URL held by the stream stays valid.
    server.Start();
  });
  // Starts while the server is down, so the stream has to bridge the gap by itself. The count
  // exceeds the 3280195 bytes left, and the loop ends at the end of the file.
  const std::vector<uint8_t> rest = ReadSome(s, kFileSize, 65536);
  // Joined before the assertions: returning early with a joinable thread would end the process.
  restart.join();
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), g_files->file.size());
  EXPECT_TRUE(got == g_files->file);
}

}  // namespace
}  // namespace zarnu

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zarnu::ServerEnvironment);
  // Runs SetUp of the environment before the first test and TearDown after the last. GoogleTest
  // owns the environment and deletes it.
  return RUN_ALL_TESTS();
}
