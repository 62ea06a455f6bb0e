// PNG files written by libpng with its default compression settings, the
// way image tools write them: adaptive row filters (Z_FILTERED) for true
// colour, no filter for palette images, and a zlib window sized to the
// image data. All image data goes into one IDAT chunk.
#pragma once

#include <cstdint>
#include <vector>

namespace zarnu::deflate_test {

enum class TPngKind { kRgb, kPalette };

// A width x height image of smooth gradients with some noise (seeded).
std::vector<uint8_t> WritePng(TPngKind kind, uint32_t width, uint32_t height, uint32_t seed);

}  // namespace zarnu::deflate_test
