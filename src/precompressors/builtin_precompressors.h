// The program's precompressor set and codec-name table.
//
// Every worker gets one set, always six precompressors in this order; a
// precompressor's ID is its index: 0 plug-in, 1 deflate, 2 LZ4, 3 LZO,
// 4 Zstandard, 5 Oodle.
#pragma once

#include <string>
#include <vector>

#include "framework/precompressor.h"

namespace zarnu {

inline constexpr uint8_t kExtID = 0;
inline constexpr uint8_t kZlibID = 1;
inline constexpr uint8_t kLZ4ID = 2;
inline constexpr uint8_t kLZOID = 3;
inline constexpr uint8_t kZSTDID = 4;
inline constexpr uint8_t kOodleID = 5;

TPrecompressorSet CreatePrecompressors(const std::string& Method);

// Codec names per precompressor class, for the usage text and the plug-in:
// the plug-in's own first (only when a plug-in is loaded), then deflate,
// LZ4, LZO, Zstandard and Oodle.
std::vector<std::vector<std::string>> BuildCodecNameTable();

}  // namespace zarnu
