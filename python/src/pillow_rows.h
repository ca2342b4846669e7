// A rasterfile's picture in Pillow's own layout of an image of one of its
// modes, for the Pillow plugin: a byte a pixel, 0 or 255 for "1", grey
// levels for "L" (a grey colour map's levels where there is one), indices for
// "P", and four bytes a pixel for "RGB" (red, green, blue, 255). No Python
// here, so that the fuzz targets run it as the module does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "converter/converter.h"

// Each mode has the number of the picture kind it gives as it is.
enum class pillow_mode { bilevel, grey, indexed, rgb };
static_assert(static_cast<int>(picture_kind::bilevel) == static_cast<int>(pillow_mode::bilevel) &&
              static_cast<int>(picture_kind::grey) == static_cast<int>(pillow_mode::grey) &&
              static_cast<int>(picture_kind::indexed) == static_cast<int>(pillow_mode::indexed) &&
              static_cast<int>(picture_kind::rgb) == static_cast<int>(pillow_mode::rgb));

// "1", "L", "P" or "RGB"; none for any other name.
inline std::optional<pillow_mode> pillow_mode_named(std::string_view name) {
  if (name == "1") return pillow_mode::bilevel;
  if (name == "L") return pillow_mode::grey;
  if (name == "P") return pillow_mode::indexed;
  if (name == "RGB") return pillow_mode::rgb;
  return std::nullopt;
}

// Whether the picture can be given in `mode`: its own kind, or grey levels
// through an indexed picture's colour map.
inline bool pillow_mode_fits(const raster_picture& picture, pillow_mode mode) {
  const bool grey_map = mode == pillow_mode::grey && picture.kind == picture_kind::indexed;
  return grey_map || static_cast<int>(picture.kind) == static_cast<int>(mode);
}

inline std::size_t pillow_pixel_bytes(pillow_mode mode) { return mode == pillow_mode::rgb ? 4 : 1; }

// Reads the image data after the header from `in` into `data`, picture.height()
// rows of picture.width() * pillow_pixel_bytes(mode) bytes, for a mode that
// pillow_mode_fits; ends as dsunras_read_picture ends on data it refuses.
inline void pillow_read_rows(std::FILE* in, const raster_picture& picture, pillow_mode mode, std::uint8_t* data) {
  const bool grey_map = mode == pillow_mode::grey && picture.kind == picture_kind::indexed;
  const std::size_t width = picture.width();
  const std::size_t stride = width * pillow_pixel_bytes(mode);
  dsunras_read_picture(in, picture, data, stride);
  // A map whose every entry is its own index (the grey ramp csunras writes)
  // leaves the indices as they are.
  bool ramp = grey_map;
  std::uint8_t table[256];
  for (unsigned v = 0; v < 256; ++v) {
    table[v] = grey_map && v < static_cast<unsigned>(picture.map.length) ? picture.map.map[0][v] : static_cast<std::uint8_t>(v);
    ramp = ramp && table[v] == v;
  }
  for (std::size_t y = 0; y < picture.height(); ++y) {
    std::uint8_t* row = data + y * stride;
    if (mode == pillow_mode::rgb) {
      // Red, green, blue at the row's start widened to four bytes a pixel,
      // from the last: no byte is written before it is read.
      for (std::size_t x = width; x-- > 0;) {
        const std::uint8_t red = row[3 * x];
        const std::uint8_t green = row[3 * x + 1];
        const std::uint8_t blue = row[3 * x + 2];
        row[4 * x] = red;
        row[4 * x + 1] = green;
        row[4 * x + 2] = blue;
        row[4 * x + 3] = 255;
      }
    } else if (mode == pillow_mode::bilevel) {
      // 0 or 1 to 0 or 255, eight at a time: times 255, each byte's product
      // fits its byte, so none carries into the next.
      std::size_t x = 0;
      for (; x + 8 <= width; x += 8) {
        std::uint64_t v;
        std::memcpy(&v, row + x, 8);
        v *= 255;
        std::memcpy(row + x, &v, 8);
      }
      for (; x < width; ++x) row[x] = static_cast<std::uint8_t>(row[x] * 255);
    } else if (grey_map && !ramp) {
      for (std::size_t x = 0; x < width; ++x) row[x] = table[row[x]];
    }
  }
}
