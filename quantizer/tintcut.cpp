// tintcut: reduces a PNM image to at most N colours.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quantizer/quantizer.h"
#include "support/alloc_fault.h"
#include "support/pixel_forms.h"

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

// Makes a bilevel image one colour: the one more of its pixels have.
void make_bilevel_one_color(pixel_rows& rows, std::size_t cols, std::size_t nrows) {
  std::size_t black = 0;
  for (std::size_t r = 0; r < nrows; ++r) {
    const pixel_row row = rows[r];
    for (std::size_t c = 0; c < cols; ++c) black += row[c].b == 0 ? 1u : 0u;
  }
  const bool all_black = 2 * black > cols * nrows;
  // Bits past the last column stay 0.
  const auto last_byte = static_cast<std::uint8_t>(0xff00u >> (cols % 8 == 0 ? 8 : cols % 8));
  for (std::size_t r = 0; r < nrows; ++r) {
    std::uint8_t* row = rows.data(r);
    std::memset(row, all_black ? 0xff : 0x00, rows.row_bytes());
    if (all_black) row[rows.row_bytes() - 1] = last_byte;
  }
  tvk_message("1 color chosen: all %s", all_black ? "black" : "white");
}

void write_pnm(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, std::FILE* out) {
  bool ok;
  switch (rows.form()) {
    case pixel_form::bits: ok = std::fprintf(out, "P4\n%d %d\n", cols, nrows) > 0; break;
    case pixel_form::grey8:
    case pixel_form::grey16: ok = std::fprintf(out, "P5\n%d %d\n%u\n", cols, nrows, maxval) > 0; break;
    default: ok = std::fprintf(out, "P6\n%d %d\n%u\n", cols, nrows, maxval) > 0; break;
  }
  const std::size_t bytes = rows.row_bytes();
  for (std::size_t r = 0; ok && r < static_cast<std::size_t>(nrows) && bytes > 0; ++r) {
    ok = std::fwrite(rows.data(r), 1, bytes, out) == bytes;
  }
  if (!ok) tvk_error("error writing PNM image");
}

void reduce(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int ncolors, bool dither) {
  if (rows.form() == pixel_form::bits) {
    if (ncolors == 1 && cols > 0 && nrows > 0) {
      make_bilevel_one_color(rows, static_cast<std::size_t>(cols), static_cast<std::size_t>(nrows));
    }
    return;
  }
  const palette_choice choice = quantize_choose(rows, cols, nrows, maxval, ncolors);
  if (choice.exact) {
    tvk_message("%zu color%s found", choice.found, choice.found == 1 ? "" : "s");
  } else {
    tvk_message("more than %zu colors found: choosing from cells of nearby colors", choice.found);
  }
  if (choice.lossless()) {
    tvk_message("no more than %d colors: every pixel is kept", ncolors);
    return;
  }
  tvk_message("%zu color%s chosen", choice.colors.size(), choice.colors.size() == 1 ? "" : "s");
  quantize_remap(rows, cols, nrows, maxval, choice.colors, dither);
}

int run_tintcut(int argc, char** argv) {
  tvk_set_help(kTintcutSynopsis, kTintcutOptionLines);
  tvk_init(&argc, argv);

  bool dither = false;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
    if (tvk_option_match(argv[arg], "-dither", 2) != 0) {
      dither = true;
    } else {
      tvk_usage(kTintcutSynopsis);
    }
  }
  if (arg >= argc) tvk_usage(kTintcutSynopsis);
  const int ncolors = parse_ncolors(argv[arg++]);
  if (ncolors < 0) tvk_usage(kTintcutSynopsis);
  if (argc - arg > 1) tvk_usage(kTintcutSynopsis);
  std::FILE* in = arg < argc ? tvk_open_read(argv[arg]) : stdin;

  int cols = 0;
  int nrows = 0;
  std::uint32_t maxval = 0;
  int format = 0;
  pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
  tvk_close(in);
  tintcut_write(rows, cols, nrows, maxval, ncolors, dither, stdout);
  // A full disk or a closed pipe shows only when the buffered bytes go out.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) tvk_error("error writing PNM image");
  return 0;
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

int tintcut_main(int argc, char** argv) {
  return end_if_out_of_memory([&] { return run_tintcut(argc, argv); });
}
