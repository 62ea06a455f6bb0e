// The program's fixed screen texts, one string per line.
#pragma once

#include <string>
#include <vector>

namespace zarnu {

std::vector<std::string> BannerLines();
std::vector<std::string> CommandListLines();
std::vector<std::string> PrecompUsageLines(const std::vector<std::vector<std::string>>& codec_table);
std::vector<std::string> DecodeUsageLines();
std::string VersionLine();

}  // namespace zarnu
