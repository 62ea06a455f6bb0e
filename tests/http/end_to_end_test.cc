// The program with a URL as its input, against a real nginx on 127.0.0.1:
// precomp of a served file, then decode, gives the file back; decode reads a
// served container; failures end the command with the URL and the cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "nginx_server.h"

namespace zarnu {
namespace {

using testhttp::NginxServer;
using testhttp::Run;

// A file that cannot be opened gives an empty vector and no error, so callers check the size or
// compare the contents. The stream buffer iterator copies every byte, blanks included.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> v = ReadFile(path);
  return std::string(v.begin(), v.end());
}

// True for anything stat can reach, directories included.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

NginxServer* g_server = nullptr;
// Served files by path (without the location prefix).
std::map<std::string, std::vector<uint8_t>>* g_files = nullptr;

// Only the part from the last slash is looked up, so /chunked/data.bin finds /data.bin. An unknown
// name makes at() throw.
const std::vector<uint8_t>& Served(const std::string& path) {
  const size_t last = path.rfind('/');
  return g_files->at(path.substr(last));
}

class ServerEnvironment : public ::testing::Environment {
 public:
  // A fatal failure in here makes GoogleTest skip the tests, so none of them runs with g_server
  // still null.
  void SetUp() override {
    server_ = std::make_unique<NginxServer>();
    // A real .tar.gz made by tar and gzip: text that deflate compresses,
    // plus some bytes that it cannot.
    const std::string src = server_->Dir() + "/src";
    ASSERT_EQ(Run("mkdir -p '" + src + "'"), 0);
    {
      std::ofstream text(src + "/notes.txt");
      // PrecompUrl later searches a container for the start of the last line, "entry 5999 weight",
      // so the count and the wording here are tied to that test. The largest product, 5999 * 7919,
      // fits an int.
      for (int i = 0; i < 6000; ++i) text << "entry " << i << " weight " << (i * 7919) % 1013 << "\n";
      std::ofstream bin(src + "/noise.bin", std::ios::binary);
      uint32_t x = 7;
      // These bytes hardly compress, which keeps the archive above the 70000 bytes asserted below.
      // The enclosing block closes both files, so they are flushed before tar and python3 read
      // them.
      for (int i = 0; i < 70001; ++i) {
        x = x * 1664525u + 1013904223u;
        bin.put(static_cast<char>(x >> 24));
      }
    }
    // The archive is written straight into the served folder, so AddFile is not needed. The shell
    // reports the status of gzip, the last command of the pipe.
    ASSERT_EQ(Run("cd '" + src + "' && tar cf - notes.txt noise.bin | gzip -6 > '" +
                  server_->Dir() + "/www/file.tar.gz'"),
              0);
    // And a zlib stream made by python3's zlib between two plain parts; it
    // starts 1.5 MB in, so it straddles the stream's first range boundary.
    ASSERT_EQ(Run("python3 -c \"import random, sys, zlib; t = open(sys.argv[1], 'rb').read(); "
                  "h = random.Random(5).randbytes(1500000); "
                  "open(sys.argv[2], 'wb').write(h + zlib.compress(t, 6) + b'tail')\" '" +
                  src + "/notes.txt' '" + server_->Dir() + "/www/data.bin'"),
              0);
    // What tar and python3 wrote is read back and becomes the expected result, since these bytes
    // are not known beforehand.
    files_["/file.tar.gz"] = ReadFile(server_->Dir() + "/www/file.tar.gz");
    files_["/data.bin"] = ReadFile(server_->Dir() + "/www/data.bin");
    ASSERT_GT(files_["/file.tar.gz"].size(), 70000u);
    ASSERT_GT(files_["/data.bin"].size(), 4000u);
    server_->Start();
    setenv("CURL_CA_BUNDLE", server_->CertFile().c_str(), 1);
    setenv("SSL_CERT_FILE", server_->CertFile().c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    g_server = server_.get();
    g_files = &files_;
  }
  void TearDown() override {
    g_server = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<NginxServer> server_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

// Gives each test a fresh directory inside the server's own, so everything the program writes goes
// away with the server.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterized tests contain a slash, as in ThenDecodeGivesTheFileBack/http_zlib.
    // Replacing it keeps the directory a single level.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = g_server->Dir() + "/run-" + name;
    ASSERT_EQ(testhttp::Run("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'"), 0);
  }
  // Runs the program; its standard error is kept for Err().
  int Zarnu(const std::string& args) {
    // The command goes through the shell, so callers must quote paths and URLs in args themselves.
    // Each run overwrites the err file, so Err() tells only about the latest one. The result is
    // the exit status, or -1 if the program did not exit normally.
    return testhttp::Run(std::string("'") + ZARNU_EXE + "' " + args + " 2>'" + dir_ + "/err'");
  }
  std::string Err() { return ReadText(dir_ + "/err"); }
  std::string dir_;
};

struct UrlCase {
  const char* label;
  bool https;
  const char* path;
  bool expanded;  // the zlib precompressor finds the stream in it
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.label; }

// EndToEnd is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PrecompUrl : public EndToEnd, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(PrecompUrl, ThenDecodeGivesTheFileBack) {
  const UrlCase& c = GetParam();
  const std::string url = c.https ? g_server->HttpsUrl(c.path) : g_server->HttpUrl(c.path);
  ASSERT_EQ(Zarnu("precomp:zlib,reflate '" + url + "' '" + dir_ + "/out'"), 0) << Err();
  const std::vector<uint8_t> container = ReadFile(dir_ + "/out");
  // Fatal, because the next line reads four bytes from the container.
  ASSERT_GE(container.size(), 4u);
  EXPECT_EQ(std::string(container.begin(), container.begin() + 4), "ZRN0");
  if (c.expanded) {
    // The stream was found and stored decompressed: the container holds the
    // plain text.
    const std::string as_text(container.begin(), container.end());
    // In data.bin the text exists only in deflated form, so finding it literally means that the
    // stream was expanded.
    EXPECT_NE(as_text.find("entry 5999 weight"), std::string::npos);
  }
  ASSERT_EQ(Zarnu("decode '" + dir_ + "/out' '" + dir_ + "/back'"), 0) << Err();
  EXPECT_TRUE(ReadFile(dir_ + "/back") == Served(c.path));
}

// data.bin is fetched with ranges, with ranges ignored and without a length, and each way has to
// give the same bytes back.
INSTANTIATE_TEST_SUITE_P(Locations, PrecompUrl,
                         ::testing::Values(
                             UrlCase{"http_targz", false, "/file.tar.gz", false},
                             UrlCase{"https_targz", true, "/file.tar.gz", false},
                             UrlCase{"http_zlib", false, "/data.bin", true},
                             UrlCase{"https_zlib", true, "/data.bin", true},
                             UrlCase{"ranges_ignored", false, "/noranges/data.bin", true},
                             UrlCase{"no_length", false, "/chunked/data.bin", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EndToEnd, DecodeReadsAContainerFromAUrl) {
  // The container is made from the local file, so only decode depends on the network. nginx can
  // serve it without a restart, as it looks files up per request.
  ASSERT_EQ(Zarnu("precomp:zlib,reflate '" + g_server->Dir() + "/www/file.tar.gz' '" +
                  g_server->Dir() + "/www/file.zrn'"),
            0)
      << Err();
  for (const std::string& url :
       {g_server->HttpUrl("/file.zrn"), g_server->HttpsUrl("/file.zrn"),
        g_server->HttpUrl("/chunked/file.zrn")}) {
    const std::string back = dir_ + "/back";
    ASSERT_EQ(Zarnu("decode '" + url + "' '" + back + "'"), 0) << url << ": " << Err();
    EXPECT_TRUE(ReadFile(back) == Served("/file.tar.gz")) << url;
  }
}

TEST_F(EndToEnd, FailedUrlEndsTheCommandWithoutOutput) {
  struct Case {
    std::string url;
    std::string cause;
  };
  // Holds the port for the whole test, so each connection to it is refused.
  const testhttp::RefusingPort refusing;
  const std::vector<Case> cases = {
      {g_server->HttpUrl("/missing.tar.gz"), "404"},
      {g_server->HttpsUrl("/missing.tar.gz"), "404"},
      {"http://127.0.0.1:" + std::to_string(refusing.Port()) + "/file.tar.gz", "connect"}};
  for (const Case& c : cases) {
    const std::string out = dir_ + "/out";
    EXPECT_NE(Zarnu("precomp:zlib,reflate '" + c.url + "' '" + out + "'"), 0) << c.url;
    // Read before decode runs, because that run overwrites the file with its own messages.
    const std::string err = Err();
    EXPECT_NE(err.find("ENetHTTPClientException"), std::string::npos) << err;
    EXPECT_NE(err.find(c.url), std::string::npos) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    // All cases share this output path, so a file left by one run would also fail the checks after
    // it. A failed command must not leave even an empty file.
    EXPECT_FALSE(Exists(out)) << "output left behind for " << c.url;
    EXPECT_NE(Zarnu("decode '" + c.url + "' '" + out + "'"), 0) << c.url;
    EXPECT_FALSE(Exists(out)) << "output left behind for " << c.url;
  }
}

}  // namespace
}  // namespace zarnu

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zarnu::ServerEnvironment);
  // The environment is handed to GoogleTest, which deletes it; RUN_ALL_TESTS starts the server
  // through it before the first test.
  return RUN_ALL_TESTS();
}
