// The history-file loader on arbitrary bytes. A file that loads must save
// and load again to the same database; a damaged one must raise the
// loader's errors and leave the database as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "container/history.h"
#include "support/errors.h"

namespace {

// The loader reads files, so each input goes through a file in a directory
// of this process's own (under $TMPDIR), removed again when it exits.
const std::string& TempDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zarnu-fuzz-history-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempDir(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

std::string TempName(const char* what) { return TempDir() + "/" + what; }

void WriteAll(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::string ReadAll(const std::string& name) {
  std::string s;
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) std::abort();
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = TempName("in"), again = TempName("again");
  WriteAll(in, data, size);
  // A database with one remembered stream, to see that a failed load keeps it.
  zarnu::THistoryDatabase db;
  db.Resize(64);
  TEncodeSI rec{};
  rec.OriginalSize = 40;
  rec.UnpackedSize = 100;
  rec.Checksum = 0x1234;
  rec.ID = 1;
  rec.Status = 3;
  db.Record(rec);
  try {
    db.Load(in);
  } catch (const zarnu::Exception&) {
    zarnu::THistoryData found{};
    if (db.Buckets() != 64 || !db.Lookup(rec, found) || found.Status != 3) std::abort();
    return 0;
  }
  // Saved, loaded into an empty database and saved again: the same file.
  static const std::string once = TempName("once");
  db.Save(once);
  zarnu::THistoryDatabase back;
  back.Load(once);
  back.Save(again);
  if (back.Buckets() != db.Buckets() || ReadAll(once) != ReadAll(again)) std::abort();
  return 0;
}
