/*
 * Builds the screen texts as lists of lines without line ends. The caller prints each entry on its
 * own line, so an empty entry gives a blank one. Only the codec rows and the version vary, the
 * rows following the table passed in.
 */
#include "app/usage.h"

namespace zarnu {

#ifndef ZARNU_VERSION
// Used only when the build does not define ZARNU_VERSION itself.
#define ZARNU_VERSION "0.1.0"
#endif

std::vector<std::string> BannerLines() { return {"Zarnu is created by Tavrin", ""}; }

std::vector<std::string> CommandListLines() {
  return {"Available commands:", "", "  decode", "  precomp", "",
          "Launch program with command to see its usage", ""};
}

std::vector<std::string> PrecompUsageLines(const std::vector<std::vector<std::string>>& codec_table) {
  std::vector<std::string> lines = {
      "precomp - data precompressor",
      "",
      "Usage:",
      "  zarnu precomp:method1,method2,methodN...:param1,param2,paramN... input output",
      "",
      "Methods:",
  };
  for (const std::vector<std::string>& names : codec_table) {
    // A plug-in that only announces streams for the built-in codecs has no
    // names of its own; an empty row would only puzzle the reader.
    if (names.empty()) continue;
    std::string line = "  ";
    // Names in one row are joined by commas, so {"a", "b"} gives "  a,b".
    for (size_t i = 0; i < names.size(); ++i) line += (i > 0 ? "," : "") + names[i];
    lines.push_back(line);
  }
  // The bracketed defaults are plain text, not taken from the option constants, so a changed
  // default must be edited here too.
  for (const char* l : {"", "Parameters:", "  c#  - scanning range of precompressor [16mb]",
                        "  t#  - number of working threads [Threads/2]",
                        "  hs# - history database size [0mb]", "  hf# - history database file", ""})
    lines.emplace_back(l);
  return lines;
}

std::vector<std::string> DecodeUsageLines() {
  return {"decode - restores data processed by zarnu",
          "",
          "Usage:",
          "  zarnu decode:param1,param2,paramN... input output",
          "",
          "Parameters:",
          "  t# - number of working threads [Threads/2]",
          ""};
}

std::string VersionLine() { return std::string("zarnu ") + ZARNU_VERSION; }

}  // namespace zarnu
