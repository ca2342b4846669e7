// Declarations shared by the conversion's own sources only: what packing an
// image's rows into raster rows needs, for the whole image in memory
// (csunras.cpp) and for a block of rows at a time (csunras_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "converter/converter.h"
#include "support/cpu.h"

// The kind of picture a PNM image of format code `format` is (never
// indexed).
inline picture_kind kind_of(int format) {
  switch (format) {
    case PGM_FORMAT:
    case RPGM_FORMAT:
      return picture_kind::grey;
    case PPM_FORMAT:
    case RPPM_FORMAT:
      return picture_kind::rgb;
    default:  // PBM, and codes of no known kind
      return picture_kind::bilevel;
  }
}

// What packing works from: the rows in their form, and for a colour image
// the colour hash, or the pixels' positions among the counted colours with
// the colour-map index of each position.
struct rescale_tables;
struct pack_source {
  const pixel_rows& rows;
  picture_kind kind;
  std::uint32_t maxval;
  const colorhash* hash;
  std::span<const int> index_of_position;  // empty: look each pixel up
  const rescale_tables* scales = nullptr;  // for maxval, made once; else made for the call
};

// The rescale of every sample 0..maxval to 0..255, for colour samples and
// grey ones: empty where maxval is 255. A pass over a file packs its blocks
// with one made for the file.
struct rescale_tables {
  explicit rescale_tables(std::uint32_t maxval);
  std::uint32_t maxval;
  std::vector<std::uint8_t> color;
  std::vector<std::uint8_t> grey;
};

// The rows of the raster being filled.
struct raster_rows {
  std::size_t cols;
  std::size_t linebytes;
  std::uint8_t* image;
  std::uint8_t* row(std::size_t r) const noexcept { return image + r * linebytes; }
};

// `n` pixels of three bytes with the first and third swapped: blue, green,
// red as red, green, blue, and back. `in` and `out` must not overlap.
// `n` big-endian 16-bit samples of maxval 65535 as bytes, rounded as
// rescale_color_sample rounds them.
void narrow_full_samples(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// Picks its kernel by `level` (tests run each); the same bytes from all.
void swap_red_blue(const std::uint8_t* in, std::uint8_t* out, std::size_t n, cpu_level level = cpu_best());

// Packs `height` rows of src.rows, from its row 0, into raster rows of
// `depth`: the lower half on a second thread when the rows are many enough to
// repay it. A colour the hash does not hold ends the process, naming its
// place with rows counted from `first_row`.
void pack_rows(const raster_rows& raster, int depth, std::size_t height, const pack_source& src,
               std::size_t first_row = 0);

// Fills `height` raster rows at depth 8 from the pixels' positions among the
// colours counted (rows `stride` apart, which may be the raster's own), each
// position replaced by the colour-map index of its colour.
void pack_positions(const raster_rows& raster, std::size_t height, const std::uint8_t* positions, std::size_t stride,
                    std::span<const int> index_of_position);

// The colour-map index of each colour counted (choice.counted), for packing
// from the pixels' positions among them: one lookup a colour; -1 for a
// colour the hash does not hold.
std::vector<int> index_of_positions(const color_choice& choice);

// Whether a colour counted has no index (-1): the image is then refused at
// its first pixel of that colour (report_missing).
bool any_missing(std::span<const int> index_of_position);

// Ends the process at the first pixel of `positions` whose position has no
// index, row by row as packing pixel by pixel would find it, naming its
// colour and place (rows counted from `first_row`); returns where there is
// none.
void report_missing(const color_choice& choice, std::span<const int> index_of_position, const raster_rows& positions,
                    std::size_t height, std::size_t first_row);

// What a rasterfile is made of: its depth and colour map, and for a colour
// image the choice of colours (whose hash packs the pixels).
struct output_choice {
  int depth = 1;
  std::unique_ptr<colormap> map;  // the grey ramp, or the colours' map
  color_choice colors;
  // The map written: at depth 8 only.
  const colormap* written_map() const noexcept { return depth == 8 ? map.get() : nullptr; }
};

// The output for an image of `kind` and `maxval`, with the conversion's
// notes: depth 1 for bilevel, depth 8 with the grey ramp for grey, and for
// colour what choose_colors() gives (colormap_compute or colormap_choose,
// which print their own notes and may set `type` to RT_STANDARD); then the
// note on samples rescaled where maxval is not 255. The one choice for the
// image in memory and for the file read in passes.
template <class ChooseColors>
output_choice choose_output(picture_kind kind, std::uint32_t maxval, ChooseColors&& choose_colors) {
  output_choice out;
  if (kind == picture_kind::grey) {
    out.depth = 8;
    out.map = colormap_grey_ramp();
  } else if (kind == picture_kind::rgb) {
    out.colors = choose_colors();
    out.depth = out.colors.depth;
    out.map = std::move(out.colors.map);
  }
  if (maxval > 255 && out.depth != 1) tvk_message("maxval is not 255 - automatically rescaling colors");
  return out;
}
