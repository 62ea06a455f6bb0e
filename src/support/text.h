// Small text and number helpers shared by the front end and the precompressors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarnu {

// Splits at every occurrence of `sep`; "a,,b" gives {"a", "", "b"}, "" gives {""}.
std::vector<std::string> SplitText(const std::string& text, char sep);
std::string RemoveBlanks(const std::string& text);
std::string LowerCase(std::string text);
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
bool EqualsNoCase(const std::string& a, const std::string& b);
bool AllBytesEqual(const std::vector<uint8_t>& bytes, uint8_t value);
// Lists Lo..Hi once each, outward from Pref (or the middle when Pref is out
// of range): for 1..9 and Pref 6: 6, 7, 5, 8, 4, 9, 3, 2, 1.
std::vector<int> SearchOrder(int pref, int lo, int hi);
// The directory of the running executable, ending in '/'.
std::string ProgramDirectory();
// The file name of the running executable without directory.
std::string ProgramName();

}  // namespace zarnu
