/*
 * Splits, compares and folds text, tests byte vectors, orders a range of integers and finds the
 * running executable through /proc/self/exe. The functions keep no state between calls; the
 * case-insensitive comparisons both go through LowerCase, which works byte by byte under the
 * current C locale.
 */
#include "support/text.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace zarnu {

std::vector<std::string> SplitText(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto p = text.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

std::string RemoveBlanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\t') out.push_back(c);
  return out;
}

std::string LowerCase(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && LowerCase(text.substr(0, prefix.size())) == LowerCase(prefix);
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return LowerCase(a) == LowerCase(b); }

bool AllBytesEqual(const std::vector<uint8_t>& bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

std::vector<int> SearchOrder(int pref, int lo, int hi) {
  std::vector<int> out;
  if (hi < lo) return out;
  const int start = (pref >= lo && pref <= hi) ? pref : lo + (hi - lo) / 2;
  const int total = hi - lo + 1;
  std::vector<bool> seen(static_cast<size_t>(total), false);
  auto add = [&](int v) {
    if (v < lo || v > hi || seen[static_cast<size_t>(v - lo)]) return;
    seen[static_cast<size_t>(v - lo)] = true;
    out.push_back(v);
  };
  add(start);
  // The range check in add drops the side that has run out. For 2..5 with Pref 9 the start is 2 +
  // 3 / 2 = 3, then come 4, 2 and 5, while 1 is dropped.
  for (int d = 1; static_cast<int>(out.size()) < total; ++d) {
    add(start + d);
    add(start - d);
  }
  return out;
}

std::string ProgramDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string ProgramName() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "zarnu";
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace zarnu
