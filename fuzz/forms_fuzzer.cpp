// Fuzzes the compact rows the reader fills and what counts them: every
// pixel read through the rows is the one their bytes hold in the form's own
// layout, writing it back leaves the bytes as they were, and counting with
// positions gives the histogram counting without them gives, with each
// pixel's position naming its own colour.
#include <algorithm>
#include <vector>

#include "fuzz_common.h"

namespace {

// The pixel at column c of a row of `form`, decoded here from the layout
// alone.
pixel decode(pixel_form form, const std::uint8_t* row, std::size_t c) {
  auto be16 = [&](std::size_t at) { return std::uint32_t{row[at]} << 8 | row[at + 1]; };
  switch (form) {
    case pixel_form::bits: {
      const std::uint32_t level = (row[c / 8] & (0x80u >> (c % 8))) != 0 ? 0 : 1;
      return {level, level, level};
    }
    case pixel_form::grey8: return {row[c], row[c], row[c]};
    case pixel_form::grey16: return {be16(2 * c), be16(2 * c), be16(2 * c)};
    case pixel_form::rgb8: return {row[3 * c], row[3 * c + 1], row[3 * c + 2]};
    case pixel_form::rgb16: return {be16(6 * c), be16(6 * c + 2), be16(6 * c + 4)};
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  std::FILE* in = fuzz_stream(data, size);
  try {
    int cols = 0, nrows = 0, format = 0;
    std::uint32_t maxval = 0;
    pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
    const auto width = static_cast<std::size_t>(cols);
    const std::size_t height = rows.size();
    if (std::max<std::size_t>(width, 1) * height > (std::size_t{1} << 20)) {
      std::fclose(in);
      return 0;
    }
    std::vector<std::uint8_t> before;
    for (std::size_t r = 0; width > 0 && r < height; ++r) {
      before.assign(rows.data(r), rows.data(r) + rows.row_bytes());
      for (std::size_t c = 0; c < width; ++c) {
        const pixel p = rows[r][c];
        if (!(p == decode(rows.form(), rows.data(r), c))) __builtin_trap();
        rows[r].set(c, p);
      }
      if (!std::equal(before.begin(), before.end(), rows.data(r))) __builtin_trap();
    }
    for (const int cap : {1, 2, 16, 256}) {
      int count = 0;
      int count_positions = 0;
      std::vector<std::uint8_t> positions(width * height + 1, 0xee);
      const auto plain = tvk_hist_build(rows, cols, nrows, cap, &count);
      const auto with = tvk_hist_build_positions(rows, cols, nrows, cap, &count_positions, positions.data(), width);
      if (!plain != !with) __builtin_trap();
      if (!plain) continue;
      if (count != count_positions || plain->size() != with->size() || count > cap) __builtin_trap();
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < plain->size(); ++i) {
        if (!((*plain)[i].color == (*with)[i].color) || (*plain)[i].value != (*with)[i].value) __builtin_trap();
        total += (*plain)[i].value;
      }
      if (total != width * height || positions.back() != 0xee) __builtin_trap();
      for (std::size_t r = 0; r < height; ++r) {
        for (std::size_t c = 0; c < width; ++c) {
          const std::size_t at = positions[r * width + c];
          if (at >= plain->size() || !((*plain)[at].color == rows[r][c])) __builtin_trap();
        }
      }
    }
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  return 0;
}
