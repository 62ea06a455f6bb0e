// Codec library loaders against stand-in libraries placed in a temporary
// program directory under the names each case needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/dynlib.h"

namespace zarnu {
namespace {

namespace fs = std::filesystem;

// Serves as the source of a TFile, where TProgramDir writes a short text file instead of copying a
// library.
constexpr const char* kText = "";  // a file that is not a shared object

// One file to place in a TProgramDir: name is what the loaders will find, source is the built
// library copied under that name, so one library can play several roles.
struct TFile {
  std::string name;
  std::string source;  // library to copy, or kText
};

// Owns a temporary directory that stands in for the program's own. Declare it before loading
// anything in a test: its destructor then unloads the libraries and removes the files even when an
// assertion ends the test early.
class TProgramDir {
 public:
  explicit TProgramDir(const std::vector<TFile>& files) {
    // mkdtemp overwrites the X characters in place, so it needs this writable string and not a
    // literal or a temporary.
    std::string tmpl = (fs::temp_directory_path() / "zarnu-loader-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (const auto& f : files) {
      if (f.source.empty()) {
        std::ofstream(dir_ / f.name) << "this is a text file, not a library\n";
      } else {
        fs::copy_file(f.source, dir_ / f.name);
      }
    }
  }
  ~TProgramDir() {
    // Unload before deleting the files the libraries came from. The loaders keep their state
    // outside this object, so this also stops one test's libraries from showing up as loaded in
    // the next.
    ReleaseCodecLibraries();
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Ends with a slash because the tests append file names to it directly and compare the result
  // with the paths the loaders report.
  std::string Path() const { return dir_.string() + "/"; }

 private:
  fs::path dir_;
};

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

// Runs `load`; returns the line of the assertion failure it raised (0 when
// none) and checks the message form.
template <typename F>
int AssertionLine(F load, const std::string& source, const std::string& entry) {
  // Only EAssertionFailed is turned into a line number. Another exception passes through and fails
  // the calling test in gtest.
  try {
    load();
  } catch (const EAssertionFailed& e) {
    const std::string m = e.Message();
    const std::string head = "Assertion failure (" + source + ", line ";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(m.rfind(head, 0), 0u) << m;
    // entry may be just the start of a name: "Zarnu_" accepts a message about Zarnu_Init as well
    // as one about Zarnu_Scan1.
    EXPECT_NE(m.find("does not export " + entry), std::string::npos) << m;
    // stoi stops at the first character that is not a digit, so text continuing "52): ..." gives
    // 52.
    return std::stoi(m.substr(head.size()));
  }
  return 0;
}

TEST(CodecLibraries, EmptyProgramDirectoryHasOnlyTheLinkedLibraries) {
  TProgramDir dir({});
  LoadCodecLibraries(dir.Path(), "zarnu");
  EXPECT_FALSE(PluginLibraryLoaded());
  EXPECT_FALSE(OodleLoaded());
  EXPECT_FALSE(LZXLoaded());
  EXPECT_EQ(OodleLZ_CompressEntry(), nullptr);
  EXPECT_EQ(PluginEntryPoints().Init, nullptr);
  EXPECT_TRUE(ZLibLoaded());
  EXPECT_TRUE(LZ4Loaded());
  EXPECT_TRUE(LZOLoaded());
  EXPECT_TRUE(ZSTDLoaded());
  // The destructor of dir releases again afterwards, so a second release in a row has to work.
  // After a release even the linked libraries report not loaded.
  ReleaseCodecLibraries();
  EXPECT_FALSE(ZLibLoaded());
  EXPECT_FALSE(LZ4Loaded());
}

TEST(CodecLibraries, MissingRequiredEntryPointStopsStartUp) {
  // zarnu-b.so is complete, yet it must not rescue the start: zarnu-a.so sorts first, loads, and
  // lacks Zarnu_Init, which raises the assertion instead of moving on to the next match.
  TProgramDir dir({{"zarnu-a.so", FAKE_PLUGIN_NO_INIT}, {"zarnu-b.so", FAKE_PLUGIN_FULL}});
  EXPECT_EQ(AssertionLine([&] { LoadCodecLibraries(dir.Path(), "zarnu"); }, "imports\\ExternalDLL",
                          "Zarnu_Init"),
            52);
  EXPECT_FALSE(PluginLibraryLoaded());
}

TEST(DynLib, MaskMatchingIgnoresCaseAndListingIsSortedFilesOnly) {
  // Two names must drop out of the listing: zarnu.so.1 has text after the mask's end, and
  // xzarnu.so has text before its start. The directory made below matches the mask by name but is
  // not a file.
  TProgramDir dir({{"zarnu-b.so", kText}, {"ZARNU-A.SO", kText}, {"zarnu.so.1", kText}, {"xzarnu.so", kText}});
  fs::create_directory(dir.Path() + "zarnu-dir.so");
  std::vector<std::string> names;
  for (const auto& p : ListMatchingFiles(dir.Path(), "zarnu*.so")) names.push_back(Base(p));
  EXPECT_EQ(names, (std::vector<std::string>{"ZARNU-A.SO", "zarnu-b.so"}));
  EXPECT_TRUE(MatchesMask("zarnu.so.1", "zarnu*.so*"));
  EXPECT_FALSE(MatchesMask("zarnu.so.1", "zarnu*.so"));
  EXPECT_TRUE(MatchesMask("Oo2Core_9.so", "oo2core*.so*"));
  // A file that is not a library gives null and no exception, which is what lets the loaders go on
  // to the next match.
  EXPECT_EQ(LoadLibraryFile(dir.Path() + "zarnu-b.so"), nullptr);
}

struct TPluginCase {
  const char* title;
  std::vector<TFile> files;
  std::string program;
  std::string loaded;  // file name of the library expected to load; "" none
  int line;            // assertion line expected; 0 none
  bool optional;       // the optional entry points are expected to resolve
};

// gtest finds this overload by argument type and prints the title in failure messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const TPluginCase& c, std::ostream* os) { *os << c.title; }

class PluginLoader : public testing::TestWithParam<TPluginCase> {};

TEST_P(PluginLoader, LoadsFirstLoadableMatch) {
  const TPluginCase& c = GetParam();
  TProgramDir dir(c.files);
  // The lambda runs inside AssertionLine, so a case that should load and one that should assert
  // share this path; the result is 0 when nothing was raised.
  const int line = AssertionLine([&] { LoadPluginLibrary(dir.Path(), c.program); },
                                 "imports\\ExternalDLL", "Zarnu_");
  EXPECT_EQ(line, c.line);
  EXPECT_EQ(PluginLibraryLoaded(), !c.loaded.empty());
  if (c.loaded.empty()) {
    // Init stands for the whole table here: after a failed or empty search no entry point may be
    // left from a library that was tried.
    EXPECT_EQ(PluginEntryPoints().Init, nullptr);
    return;
  }
  EXPECT_EQ(PluginLibraryPath(), dir.Path() + c.loaded);
  const TPluginEntryPoints& e = PluginEntryPoints();
  EXPECT_NE(e.Init, nullptr);
  EXPECT_NE(e.Codecs, nullptr);
  EXPECT_NE(e.Scan1, nullptr);
  // The optional entry points are expected all together or not at all, so each pointer is compared
  // with the same flag.
  for (void* p : {e.Free, e.Scan2, e.Process, e.Restore}) EXPECT_EQ(p != nullptr, c.optional);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginLoader,
    testing::Values(
        TPluginCase{"Full", {{"zarnu-ext.so", FAKE_PLUGIN_FULL}}, "zarnu", "zarnu-ext.so", 0, true},
        TPluginCase{"OtherProgramName", {{"zarnu-ext.so", FAKE_PLUGIN_FULL}}, "abc", "", 0, false},
        TPluginCase{"NameWithExtension", {{"zarnu1.so", FAKE_PLUGIN_FULL}}, "zarnu.bin", "zarnu1.so", 0, true},
        TPluginCase{"UpperCase", {{"ZARNU-EXT.SO", FAKE_PLUGIN_FULL}}, "zarnu", "ZARNU-EXT.SO", 0, true},
        TPluginCase{"OptionalMissingAfterTextFile",
                    {{"zarnu-a.so", kText}, {"zarnu-b.so", FAKE_PLUGIN_MINIMAL}}, "zarnu", "zarnu-b.so", 0, false},
        TPluginCase{"FirstLoadableLacksInit",
                    {{"zarnu-a.so", FAKE_PLUGIN_NO_INIT}, {"zarnu-b.so", FAKE_PLUGIN_FULL}}, "zarnu", "", 52, false},
        TPluginCase{"LacksScan1", {{"zarnu-x.so", FAKE_PLUGIN_NO_SCAN1}}, "zarnu", "", 57, false},
        TPluginCase{"NoMatch", {{"other.so", FAKE_PLUGIN_FULL}}, "zarnu", "", 0, false}),
    [](const testing::TestParamInfo<TPluginCase>& i) { return std::string(i.param.title); });

struct TOodleCase {
  const char* title;
  std::vector<TFile> files;
  std::string loaded;
  int id;  // what the loaded library's compressor returns
  int line;
};

void PrintTo(const TOodleCase& c, std::ostream* os) { *os << c.title; }

class OodleLoader : public testing::TestWithParam<TOodleCase> {};

TEST_P(OodleLoader, PrefersCoreLibraryAndResolvesDecoratedNames) {
  const TOodleCase& c = GetParam();
  TProgramDir dir(c.files);
  // c.line is 0 for the cases that must not assert, including those where no library is found at
  // all.
  EXPECT_EQ(AssertionLine([&] { LoadOodleLibrary(dir.Path()); }, "imports\\OodleDLL", "OodleLZ_"), c.line);
  EXPECT_EQ(OodleLoaded(), !c.loaded.empty());
  if (c.loaded.empty()) {
    EXPECT_EQ(OodleLZ_CompressEntry(), nullptr);
    EXPECT_EQ(OodleLZ_DecompressEntry(), nullptr);
    return;
  }
  EXPECT_EQ(OodleLibraryPath(), dir.Path() + c.loaded);
  char src[4] = {}, dst[16] = {};
  // The fake ignores its arguments and returns the number it was built with, so this tells which
  // file the pointer really came from, beyond what the reported path says.
  EXPECT_EQ(OodleLZ_CompressEntry()(8, src, 4, dst, 4, nullptr, nullptr, nullptr), c.id);
  // The fake returns its fourth argument only when the last one is 3, and -1 otherwise. Getting 16
  // back therefore shows that the arguments arrive in their expected positions.
  EXPECT_EQ(OodleLZ_DecompressEntry()(src, 4, dst, 16, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, 0, 3), 16);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OodleLoader,
    testing::Values(
        TOodleCase{"CoreBeforeOodle", {{"oodle.so", FAKE_OODLE_B}, {"oo2core_9.so", FAKE_OODLE_A}}, "oo2core_9.so", 1, 0},
        TOodleCase{"LibCoreVersioned", {{"liboo2corelinux64.so.9", FAKE_OODLE_A}}, "liboo2corelinux64.so.9", 1, 0},
        TOodleCase{"CoreNotLoadable", {{"oo2core_9.so", kText}, {"oodle.so", FAKE_OODLE_B}}, "oodle.so", 2, 0},
        TOodleCase{"DecoratedOnly", {{"liboodle_x.so", FAKE_OODLE_DECORATED}}, "liboodle_x.so", 4, 0},
        TOodleCase{"LacksDecompress", {{"oo2core_9.so", FAKE_OODLE_NO_DECOMPRESS}, {"oodle.so", FAKE_OODLE_B}}, "", 0, 113},
        TOodleCase{"None", {{"zlib.so", FAKE_OODLE_A}}, "", 0, 0}),
    [](const testing::TestParamInfo<TOodleCase>& i) { return std::string(i.param.title); });

struct TLZXCase {
  const char* title;
  std::vector<TFile> files;
  std::string loaded;
  int line;
};

void PrintTo(const TLZXCase& c, std::ostream* os) { *os << c.title; }

class LZXLoader : public testing::TestWithParam<TLZXCase> {};

TEST_P(LZXLoader, ChecksAllThreeEntryPoints) {
  const TLZXCase& c = GetParam();
  TProgramDir dir(c.files);
  EXPECT_EQ(AssertionLine([&] { LoadLZXLibrary(dir.Path()); }, "imports\\LZXDLL", "XMem"), c.line);
  EXPECT_EQ(LZXLoaded(), !c.loaded.empty());
  // Only the path is checked, as the fake entry points do nothing that would tell one file from
  // another.
  if (!c.loaded.empty()) {
    EXPECT_EQ(LZXLibraryPath(), dir.Path() + c.loaded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LZXLoader,
    testing::Values(TLZXCase{"Full", {{"libxcompress.so", FAKE_LZX_FULL}}, "libxcompress.so", 0},
                    TLZXCase{"FallsBackToSecondName",
                             {{"libxcompress.so", kText}, {"xcompress.so", FAKE_LZX_FULL}}, "xcompress.so", 0},
                    TLZXCase{"LacksDecompress", {{"xcompress.so", FAKE_LZX_NO_DECOMPRESS}}, "", 125}),
    [](const testing::TestParamInfo<TLZXCase>& i) { return std::string(i.param.title); });

}  // namespace
}  // namespace zarnu

namespace zarnu {
namespace {

// The program itself, copied into a program directory of its own: a plug-in
// lacking a required entry point stops it before any command runs; a file
// that is not a library is ignored.
TEST(CodecLibrariesProgram, StartUpAssertionEndsTheProgram) {
  struct TCase {
    std::vector<TFile> files;
    bool fails;
  };
  // In the failing case the bad plug-in sorts before the good one, so it is met first. In the
  // other case both files match a loader's names but are plain text.
  for (const TCase& c : {TCase{{{"zarnu-bad.so", FAKE_PLUGIN_NO_INIT}, {"zarnu-good.so", FAKE_PLUGIN_FULL}}, true},
                         TCase{{{"zarnu-text.so", kText}, {"liboo2core.so", kText}}, false}}) {
    TProgramDir dir(c.files);
    // The copy runs from the temporary directory, so it searches there for its libraries. It also
    // serves as the input file of the command below.
    fs::copy_file(ZARNU_EXE, dir.Path() + "zarnu");
    const std::string err = dir.Path() + "stderr.txt";
    const std::string cmd = dir.Path() + "zarnu precomp:zlib " + dir.Path() + "zarnu " + dir.Path() +
                            "out.zrn 2>" + err + " >/dev/null";
    // The value is a wait status and not the plain exit code, so it is only compared with zero.
    const int rc = std::system(cmd.c_str());
    std::ifstream f(err);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (c.fails) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(text.find("EAssertionFailed: Assertion failure (imports\\ExternalDLL, line 52): " + dir.Path() +
                          "zarnu-bad.so does not export Zarnu_Init"),
                std::string::npos)
          << text;
      EXPECT_FALSE(fs::exists(dir.Path() + "out.zrn")) << "a command ran";
    } else {
      EXPECT_EQ(rc, 0) << text;
      EXPECT_TRUE(fs::exists(dir.Path() + "out.zrn"));
    }
  }
}

}  // namespace
}  // namespace zarnu
