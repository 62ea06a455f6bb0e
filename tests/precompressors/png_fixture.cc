/*
 * Builds a synthetic PNG in memory. WritePng fills seeded pixels and a table of row pointers, then
 * Encode drives libpng, which passes its output to Append to grow the result vector. A libpng
 * error jumps back into Encode, returns false and becomes an exception.
 */
#include "png_fixture.h"

#include <png.h>

#include <random>
#include <stdexcept>

namespace zarnu::deflate_test {
namespace {

void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// With a null flush callback libpng would fall back to its stdio one and treat the vector pointer
// as a FILE.
void Flush(png_structp) {}

// libpng reports errors with longjmp, so this function holds nothing with a
// destructor.
bool Encode(png_structp png, png_infop info, TPngKind kind, uint32_t width, uint32_t height, png_bytepp rows,
            std::vector<uint8_t>* out) {
  png_color palette[256];
  for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, Append, Flush);
  png_set_compression_buffer_size(png, 1 << 22);  // one IDAT chunk
  const int color = kind == TPngKind::kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, width, height, 8, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Must come before png_write_info, which writes the palette out.
  if (kind == TPngKind::kPalette) png_set_PLTE(png, info, palette, 256);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

std::vector<uint8_t> WritePng(TPngKind kind, uint32_t width, uint32_t height, uint32_t seed) {
  const int channels = kind == TPngKind::kRgb ? 3 : 1;
  std::vector<uint8_t> pixels(size_t{width} * height * channels);
  std::mt19937 random(seed);
  // Without noise, x=10, y=3, c=2 gives 10*3 + 3*2 = 36; about one sample in eight gets 0 to 15
  // added, and sums wrap at 256.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[(size_t{y} * width + x) * channels + c] =
            static_cast<uint8_t>(x * (c + 1) + y * 2 + (random() % 8 == 0 ? random() % 16 : 0));
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + size_t{y} * width * channels;
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info != nullptr && Encode(png, info, kind, width, height, rows.data(), &out);
  // Runs before the throw because no destructor frees the libpng structs.
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) throw std::runtime_error("libpng failed to write the image");
  return out;
}

}  // namespace zarnu::deflate_test
