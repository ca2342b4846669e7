// tintcut: reduces a PNM image to at most N colours.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>

#include "quantizer/internal.h"
#include "quantizer/quantizer.h"
#include "support/alloc_fault.h"
#include "support/command.h"
#include "support/pixel_forms.h"
#include "support/platform.h"
#include "support/pnm_file.h"

namespace {

// The number of colours, a whole number from 1 to kMaxPaletteColors written
// in decimal digits; else -1.
int parse_ncolors(const char* text) {
  if (*text == '\0') return -1;
  long n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    if (n > kMaxPaletteColors) return -1;
  }
  return n >= 1 ? static_cast<int>(n) : -1;
}

// Makes bilevel rows all black or all white; bits past the last column stay 0.
void make_one_color(pixel_rows& rows, std::size_t cols, bool all_black) {
  const auto last_byte = static_cast<std::uint8_t>(0xff00u >> (cols % 8 == 0 ? 8 : cols % 8));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::uint8_t* row = rows.data(r);
    std::memset(row, all_black ? 0xff : 0x00, rows.row_bytes());
    if (all_black) row[rows.row_bytes() - 1] = last_byte;
  }
}

// Makes a bilevel image one colour: the one more of its pixels have.
void make_bilevel_one_color(pixel_rows& rows, std::size_t cols, std::size_t nrows) {
  std::size_t black = 0;
  for (std::size_t r = 0; r < nrows; ++r) {
    const pixel_row row = rows[r];
    for (std::size_t c = 0; c < cols; ++c) black += row[c].b == 0 ? 1u : 0u;
  }
  const bool all_black = 2 * black > cols * nrows;
  make_one_color(rows, cols, all_black);
  tvk_message("1 color chosen: all %s", all_black ? "black" : "white");
}

void write_pnm_header(pixel_form form, std::size_t cols, std::size_t nrows, std::uint32_t maxval, std::FILE* out) {
  bool ok;
  switch (form) {
    case pixel_form::bits: ok = std::fprintf(out, "P4\n%zu %zu\n", cols, nrows) > 0; break;
    case pixel_form::grey8:
    case pixel_form::grey16: ok = std::fprintf(out, "P5\n%zu %zu\n%u\n", cols, nrows, maxval) > 0; break;
    default: ok = std::fprintf(out, "P6\n%zu %zu\n%u\n", cols, nrows, maxval) > 0; break;
  }
  if (!ok) tvk_fail(kPnmWriteFailed);
}

// Writes the first `nrows` rows.
void write_rows(const pixel_rows& rows, std::size_t nrows, std::FILE* out) {
  const std::size_t bytes = rows.row_bytes();
  for (std::size_t r = 0; r < nrows && bytes > 0; ++r) {
    if (std::fwrite(rows.data(r), 1, bytes, out) != bytes) tvk_fail(kPnmWriteFailed);
  }
}

void write_pnm(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, std::FILE* out) {
  write_pnm_header(rows.form(), static_cast<std::size_t>(cols), static_cast<std::size_t>(nrows), maxval, out);
  write_rows(rows, static_cast<std::size_t>(nrows), out);
}

// The notes on what counting found and choosing chose; whether the palette
// changes any pixel.
bool report_choice(const palette_choice& choice, int ncolors) {
  if (choice.exact) {
    tvk_message("%zu color%s found", choice.found, choice.found == 1 ? "" : "s");
  } else {
    // Counting stopped at its limit: the image has more colours than that
    // (choice.found is the cells').
    tvk_message("more than %zu colors found: choosing from cells of nearby colors", kCountLimit);
  }
  if (choice.lossless()) {
    tvk_message("no more than %d colors: every pixel is kept", ncolors);
    return false;
  }
  tvk_message("%zu color%s chosen", choice.colors.size(), choice.colors.size() == 1 ? "" : "s");
  return true;
}

// tintcut on an image in a regular file: a pass that checks every row and
// counts the colours (or, for a bilevel image reduced to one colour, its
// black pixels), then one that maps the rows and writes them as they are
// read again, in memory that does not grow with the image.
void reduce_file(pnm_file& image, std::FILE* out, int ncolors, bool dither) {
  const pnm_header& h = image.header();
  const pixel_form form = h.form();
  const bool bilevel = form == pixel_form::bits;
  const bool one_bilevel_color = bilevel && ncolors == 1 && h.cols > 0 && h.rows > 0;
  std::optional<color_counter> counter;
  if (!bilevel) counter.emplace(form, kCountLimit);
  std::uint64_t black = 0;
  const bool checks = h.plain() || (!bilevel && h.maxval != 255 && h.maxval != 65535);
  if (checks || !bilevel || one_bilevel_color) {
    image.each_block([&](pixel_rows& rows, std::size_t) {
      if (counter) counter->add(rows);
      for (std::size_t r = 0; one_bilevel_color && r < rows.size(); ++r) {
        const std::uint8_t* row = rows.data(r);
        for (std::size_t i = 0; i < rows.row_bytes(); ++i) black += static_cast<unsigned>(std::popcount(row[i]));
      }
      return true;
    });
  }

  std::optional<quantize_mapper> mapper;
  palette_choice choice;
  if (counter) {
    tvk_progress("choosing the colours", 0, 0);
    color_counts counts = counter->take();
    counter.reset();
    choice = quantize_choose_counted(std::move(counts), h.maxval, ncolors);
    if (report_choice(choice, ncolors)) mapper.emplace(form, h.cols, h.maxval, choice.colors, dither);
  }
  const bool all_black = 2 * black > std::uint64_t{h.cols} * h.rows;
  if (one_bilevel_color) tvk_message("1 color chosen: all %s", all_black ? "black" : "white");

  write_pnm_header(form, h.cols, h.rows, h.maxval, out);
  image.each_block([&](pixel_rows& rows, std::size_t first_row) {
    if (mapper) mapper->map(rows, first_row);
    if (one_bilevel_color) make_one_color(rows, h.cols, all_black);
    write_rows(rows, rows.size(), out);
    return true;
  });
}

void reduce(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int ncolors, bool dither) {
  if (rows.form() == pixel_form::bits) {
    if (ncolors == 1 && cols > 0 && nrows > 0) {
      make_bilevel_one_color(rows, static_cast<std::size_t>(cols), static_cast<std::size_t>(nrows));
    }
    return;
  }
  tvk_progress("choosing the colours", 0, 0);
  const palette_choice choice = quantize_choose(rows, cols, nrows, maxval, ncolors);
  if (report_choice(choice, ncolors)) quantize_remap(rows, cols, nrows, maxval, choice.colors, dither);
}


}  // namespace

void tintcut_write(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int ncolors, bool dither, std::FILE* out) {
  end_if_out_of_memory([&] { reduce(rows, cols, nrows, maxval, ncolors, dither); });
  write_pnm(rows, cols, nrows, maxval, out);
  tvk_free_rows(rows, nrows);
}

std::vector<pixel> quantize_picture(const picture_view& picture, int ncolors, bool dither, std::uint8_t* out,
                                    std::size_t stride) {
  return end_if_out_of_memory([&] {
    const pixel_rows rows = tvk_picture_rows(picture);
    const auto cols = static_cast<int>(picture.width);
    const auto nrows = static_cast<int>(picture.height);
    const std::uint32_t maxval = tvk_picture_maxval(picture.samples);
    palette_choice choice = quantize_choose(rows, cols, nrows, maxval, ncolors);
    quantize_indices(rows, cols, nrows, maxval, choice.colors, dither, out, stride, ncolors <= 256 ? 1 : 2);
    return std::move(choice.colors);
  });
}

void tintcut_write_file(std::FILE* in, std::FILE* out, int ncolors, bool dither) {
  read_in_passes(in, [&](pnm_file& image) { reduce_file(image, out, ncolors, dither); },
                 [&] { tintcut_write_stream(in, out, ncolors, dither); });
}

void tintcut_write_stream(std::FILE* in, std::FILE* out, int ncolors, bool dither) {
  int cols = 0;
  int nrows = 0;
  std::uint32_t maxval = 0;
  int format = 0;
  pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
  tintcut_write(rows, cols, nrows, maxval, ncolors, dither, out);
}

int tintcut_main(int argc, char** argv) {
  bool dither = false;
  int ncolors = 0;
  const tvk_command command{
      .synopsis = kTintcutSynopsis,
      .option_lines = kTintcutOptionLines,
      .write_failed = &kPnmWriteFailed,
      .option = [&](const char* word) { return dither = tvk_option_match(word, "-dither", 2) != 0; },
      .operands = 1,
      .operand =
          [&](const char* count) {
            ncolors = parse_ncolors(count);
            if (ncolors >= 0) return true;
            // A number out of range says why before the usage; other words are no
            // number at all.
            if (*count != '\0' && std::strspn(count, "0123456789") == std::strlen(count)) {
              char line[160];
              std::snprintf(line, sizeof line, "%s: the number of colours must be 1 to %d\n", tvk_program_name(),
                            kMaxPaletteColors);
              platform_write_error(line);
            }
            return false;
          },
      // In passes, in memory that does not grow with the image.
      .passes = [&](std::FILE* in, std::FILE* out) { tintcut_write_file(in, out, ncolors, dither); },
      .stream = [&](std::FILE* in, std::FILE* out) { tintcut_write_stream(in, out, ncolors, dither); },
  };
  return tvk_run_command(argc, argv, command);
}
