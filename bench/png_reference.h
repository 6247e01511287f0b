// png_reference.h: libpng writing an RGBA picture into memory at level 6,
// the reference the PNG writer's benchmarks measure against.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

namespace qdb::bench {

// Row pointers into a w × h RGBA picture, made once outside a timed loop.
inline std::vector<png_bytep> png_rows(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h) {
  std::vector<png_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(px.data() + std::size_t{y} * w * 4);
  return rows;
}

// The PNG of the rows in `out`; false when libpng failed. With `no_filter`
// every row is written unfiltered, as the writer under test writes them.
inline bool libpng_encode(std::vector<png_bytep>& rows, std::uint32_t w, std::uint32_t h, bool no_filter,
                          std::vector<std::uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* to = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        to->insert(to->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, 6);
  if (no_filter) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace qdb::bench
