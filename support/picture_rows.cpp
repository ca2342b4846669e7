// Pictures held by a program, as the rows of the PNM image of the same
// pixels.
#include <bit>
#include <cstring>
#include <limits>

#include "support/pixel_forms.h"
#include "support/tvk.h"

namespace {

// Rows of `form` made from the picture's rows by `fill(out, in, r)`, one row
// at a time.
template <class Fill>
pixel_rows converted_rows(const picture_view& p, pixel_form form, Fill&& fill) {
  pixel_rows rows(form, p.width, p.height);
  // Rows of no pixels have no storage to fill, so the whole height is counted at once and `fill`
  // never sees a null pointer.
  if (rows.row_bytes() == 0) {
    rows.add_empty_rows();
    return rows;
  }
  // The inner loop advances r, by as many rows as add_rows could place in the current block, so
  // the outer loop runs once for each such batch.
  for (std::size_t r = 0; r < p.height;) {
    std::size_t added = 0;
    std::uint8_t* out = rows.add_rows(p.height - r, &added);
    // add_rows gives a wide row only its starting block. Growing it may move the row, so `out`
    // must be taken again. A lone row in a shared block comes back at the same address.
    if (added == 1) out = rows.reserve_last(rows.row_bytes());  // a wide row grows to its size
    for (std::size_t k = 0; k < added; ++k, ++r) fill(out + k * rows.row_bytes(), p.data + r * p.stride, r);
  }
  return rows;
}

// Samples of 16 bits in the machine's order, stored most significant first.
void put_be16(std::uint8_t* out, const std::uint8_t* in, std::size_t samples) {
  if constexpr (std::endian::native == std::endian::big) {
    std::memcpy(out, in, 2 * samples);
  } else {
    // On a little-endian machine the sample 0x1234 lies in memory as 34 12 and is written as 12
    // 34.
    for (std::size_t i = 0; i < samples; ++i, in += 2, out += 2) {
      out[0] = in[1];
      out[1] = in[0];
    }
  }
}

}  // namespace

// Indexed pictures count as colour whatever their palette holds, since tvk_picture_rows expands
// them to rgb8.
int tvk_picture_format(picture_samples samples) noexcept {
  switch (samples) {
    case picture_samples::bilevel: return RPBM_FORMAT;
    case picture_samples::grey8:
    case picture_samples::grey16: return RPGM_FORMAT;
    case picture_samples::rgb8:
    case picture_samples::rgb16:
    case picture_samples::indexed: break;
  }
  return RPPM_FORMAT;
}

std::uint32_t tvk_picture_maxval(picture_samples samples) noexcept {
  switch (samples) {
    case picture_samples::bilevel: return 1;
    case picture_samples::grey16:
    case picture_samples::rgb16: return 65535;
    case picture_samples::grey8:
    case picture_samples::rgb8:
    case picture_samples::indexed: break;
  }
  return 255;
}

pixel_rows tvk_picture_rows(const picture_view& p) {
  constexpr std::size_t kMaxSide = std::numeric_limits<int>::max();  // as the PNM reader's
  if (p.width > kMaxSide || p.height > kMaxSide) tvk_error("image dimensions %zux%zu too large", p.width, p.height);
  switch (p.samples) {
    case picture_samples::grey8:
      // These samples already have the row form, so the result points into the caller's memory,
      // which must outlive it.
      return pixel_rows::borrow(pixel_form::grey8, p.width, p.height, p.data, p.stride);
    case picture_samples::rgb8:
      return pixel_rows::borrow(pixel_form::rgb8, p.width, p.height, p.data, p.stride);
    case picture_samples::bilevel:
      // Eight pixels a byte, a 1 bit for black; unused low bits 0.
      return converted_rows(p, pixel_form::bits, [&](std::uint8_t* out, const std::uint8_t* in, std::size_t) {
        // The loop below only sets bits, so the bytes must start at 0. A width of 10 takes 2 bytes
        // and leaves the low 6 bits of the second 0.
        std::memset(out, 0, (p.width + 7) / 8);
        for (std::size_t c = 0; c < p.width; ++c) {
          // Only a sample of 0 is black; any other value is white. Column 10 sets 0x20 in byte 1.
          if (in[c] == 0) out[c / 8] = static_cast<std::uint8_t>(out[c / 8] | 0x80u >> (c % 8));
        }
      });
    case picture_samples::grey16:
      return converted_rows(p, pixel_form::grey16, [&](std::uint8_t* out, const std::uint8_t* in, std::size_t) {
        put_be16(out, in, p.width);
      });
    case picture_samples::rgb16:
      return converted_rows(p, pixel_form::rgb16, [&](std::uint8_t* out, const std::uint8_t* in, std::size_t) {
        put_be16(out, in, 3 * p.width);
      });
    case picture_samples::indexed:
      break;
  }
  // A trailing partial entry does not count: a palette of 7 bytes has 2 entries.
  const std::size_t entries = p.palette.size() / 3;
  return converted_rows(p, pixel_form::rgb8, [&](std::uint8_t* out, const std::uint8_t* in, std::size_t r) {
    for (std::size_t c = 0; c < p.width; ++c, out += 3) {
      // Checked before the copy, which would otherwise read past the palette's end.
      if (in[c] >= entries) {
        tvk_error("colour index %u at row %zu column %zu is beyond the palette's %zu entries", unsigned{in[c]}, r,
                  c, entries);
      }
      std::memcpy(out, p.palette.data() + 3 * std::size_t{in[c]}, 3);
    }
  });
}
