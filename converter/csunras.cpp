// The conversion driver: one PNM image in, one rasterfile on standard output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "converter/converter.h"
#include "converter/internal.h"
#include "support/alloc_fault.h"
#include "support/command.h"
#include "support/page_populator.h"
#include "support/platform.h"

namespace {

raster_rows raster_rows_of(const pixrect& pr) {
  return {static_cast<std::size_t>(pr.width), static_cast<std::size_t>(pr.data->linebytes), pr.data->image.get()};
}

void write_rasterfile(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int format,
                      std::FILE* out, std::int32_t type) {
  const picture_kind kind = kind_of(format);
  std::unique_ptr<pixrect> pr;
  std::vector<int> index_of_position;
  const output_choice output = choose_output(kind, maxval, [&] {
    // Counting the colours also records each pixel's position among them in
    // what becomes the 8-bit raster, so that packing is a table lookup per
    // pixel. Without memory for it, every pixel is looked up instead.
    std::unique_ptr<pixrect> positions = pixrect_create(cols, nrows, 8);
    color_choice choice = colormap_compute(rows, cols, nrows, maxval, type, positions.get());
    if (choice.depth == 8 && positions) {
      index_of_position = index_of_positions(choice);
      report_missing(choice, index_of_position, raster_rows_of(*positions), static_cast<std::size_t>(nrows), 0);
      pr = std::move(positions);
    }
    return choice;
  });
  const int depth = output.depth;

  if (!pr) pr = pixrect_create(cols, nrows, depth);
  if (!pr) tvk_fail(kNoPixrect);
  {
    page_populator raster_pages;
    if (index_of_position.empty()) raster_pages.start(pr->data->image.get(), pr->bytes().size());
    pack_rows(raster_rows_of(*pr), depth, static_cast<std::size_t>(nrows),
              pack_source{rows, kind, maxval, output.colors.hash.get(), index_of_position});
  }
  tvk_free_rows(rows, nrows);

  if (raster_dump(*pr, out, output.written_map(), type) != 0) {
    tvk_fail(kRasterWriteFailed);
  }
}

}  // namespace

void csunras_write(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int format,
                   std::FILE* out, std::int32_t type) {
  end_if_out_of_memory([&] { write_rasterfile(rows, cols, nrows, maxval, format, out, type); });
}

std::size_t csunras_size_bound(std::size_t width, std::size_t height, unsigned depths) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (width > kMax || height > kMax) return SIZE_MAX;
  // The image at each depth a picture of this size can be written in (a
  // raster of at most 2^31 - 1 bytes): 24-bit rows in the standard layout,
  // or 8-bit and 1-bit rows run-length coded (at most 3/2 of their size).
  std::uint64_t image = 0;
  bool fits = false;
  for (const std::int32_t depth : {1, 8, 24}) {
    if ((depths & (depth == 1 ? kDepth1 : depth == 8 ? kDepth8 : kDepth24)) == 0) continue;
    const std::int32_t linebytes = pixrect_linebytes(static_cast<std::int32_t>(width), depth);
    if (linebytes < 0 || std::uint64_t{height} * static_cast<std::uint64_t>(linebytes) > kMax) continue;
    const std::uint64_t raster = std::uint64_t{height} * static_cast<std::uint64_t>(linebytes);
    image = std::max(image, depth == 24 ? raster : raster * 3 / 2);
    fits = true;
  }
  if (!fits) return SIZE_MAX;
  // The header and a colour map, then the image.
  const std::uint64_t bound = 32 + 3 * kMaxColors + image;
  return bound > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bound);
}

void csunras_write_picture(const picture_view& picture, std::FILE* out, std::int32_t type) {
  pixel_rows rows = end_if_out_of_memory([&] { return tvk_picture_rows(picture); });
  csunras_write(rows, static_cast<int>(picture.width), static_cast<int>(picture.height),
                tvk_picture_maxval(picture.samples), tvk_picture_format(picture.samples), out, type);
}

int csunras_main(int argc, char** argv) {
  std::int32_t type = RT_BYTE_ENCODED;
  const tvk_command command{
      .synopsis = kCsunrasSynopsis,
      .option_lines = kCsunrasOptionLines,
      .write_failed = &kRasterWriteFailed,
      .option =
          [&](const char* word) {
            if (tvk_option_match(word, "-standard", 2) != 0) {
              type = RT_STANDARD;
            } else if (tvk_option_match(word, "-rle", 2) != 0) {
              type = RT_BYTE_ENCODED;
            } else {
              return false;
            }
            return true;
          },
      // In passes, in memory that does not grow with the image.
      .passes = [&](std::FILE* in, std::FILE* out) { csunras_write_file(in, out, type); },
      .stream = [&](std::FILE* in, std::FILE* out) { csunras_write_stream(in, out, type); },
  };
  return tvk_run_command(argc, argv, command);
}
