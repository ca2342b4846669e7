// Fuzzes colour reduction: the first byte picks the number of colours, the
// second dithering and a large count, the rest is a PNM image. Every input is
// reduced or refused, never a crash; what is written reads back as an image
// of the same size and maxval with no more colours than asked, and an image
// that had no more keeps every pixel; from a file, in passes, the same bytes
// are written or the same refusal made.
#include <cstdlib>
#include <set>
#include <vector>

#include "fuzz_common.h"
#include "quantizer/quantizer.h"

namespace {

std::vector<pixel> pixels_of(const pixel_rows& rows, int cols, int nrows) {
  std::vector<pixel> px;
  for (std::size_t r = 0; r < static_cast<std::size_t>(nrows); ++r) {
    for (std::size_t c = 0; c < static_cast<std::size_t>(cols); ++c) px.push_back(rows[r][c]);
  }
  return px;
}

std::size_t distinct(const std::vector<pixel>& px) {
  std::set<std::uint64_t> keys;
  for (const pixel& p : px) keys.insert(std::uint64_t{p.r} << 32 | std::uint64_t{p.g} << 16 | p.b);
  return keys.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  if (size < 2) return 0;
  const bool dither = (data[1] & 1) != 0;
  const int ncolors = (data[1] & 2) != 0 ? 1 + data[0] * 257 : 1 + data[0];
  // Keep the fuzzer on the reduction paths rather than on large images (near
  // 64K pixels a case): a header that claims more is not read further.
  {
    std::FILE* header = fuzz_stream(data + 2, size - 2);
    bool large = false;
    fuzz_run([&](std::FILE*) {
      const pnm_header h = tvk_read_header(header);
      large = fuzz_too_large(static_cast<std::int64_t>(h.cols), static_cast<std::int64_t>(h.rows), 1u << 16);
    });
    std::fclose(header);
    if (large) return 0;
  }
  std::FILE* in = fuzz_stream(data + 2, size - 2);
  int cols = 0, nrows = 0, format = 0;
  std::uint32_t maxval = 0;
  std::vector<pixel> before;
  bool too_large = false;
  const fuzz_outcome memory = fuzz_run([&](std::FILE* out) {
    pixel_rows image = tvk_read_image(in, &cols, &nrows, &maxval, &format);
    // Keep the fuzzer on the reduction paths rather than on huge images.
    too_large = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(nrows) > (1u << 16);
    if (too_large) return;
    before = pixels_of(image, cols, nrows);
    tintcut_write(image, cols, nrows, maxval, ncolors, dither, out);
  });
  std::fclose(in);
  if (too_large) return 0;
  if (!memory.ended) {
    std::FILE* back = fuzz_stream(reinterpret_cast<const std::uint8_t*>(memory.written.data()), memory.written.size());
    try {
      int cols2 = 0, nrows2 = 0, format2 = 0;
      std::uint32_t maxval2 = 0;
      const pixel_rows image = tvk_read_image(back, &cols2, &nrows2, &maxval2, &format2);
      const std::vector<pixel> after = pixels_of(image, cols2, nrows2);
      if (cols2 != cols || nrows2 != nrows || maxval2 != maxval || std::fgetc(back) != EOF) __builtin_trap();
      const std::size_t had = distinct(before);
      if (distinct(after) > static_cast<std::size_t>(ncolors)) __builtin_trap();
      if (had <= static_cast<std::size_t>(ncolors) && after != before) __builtin_trap();
    } catch (const fatal_exit&) {
      __builtin_trap();  // what tintcut writes must read back
    }
    std::fclose(back);
  }
  // From a file, in passes: the same bytes, or the same refusal.
  std::FILE* file = fuzz_file(data + 2, size - 2);
  const fuzz_outcome passes = fuzz_run([&](std::FILE* out) { tintcut_write_file(file, out, ncolors, dither); });
  std::fclose(file);
  if (!(passes == memory)) __builtin_trap();
  return 0;
}
