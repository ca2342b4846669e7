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
#include "support/alloc_fault.h"
#include "support/halves.h"
#include "support/page_populator.h"
#include "support/pixel_forms.h"

namespace {

enum class image_kind { bilevel, grey, color };

image_kind kind_of(int format) {
  switch (format) {
    case PGM_FORMAT:
    case RPGM_FORMAT:
      return image_kind::grey;
    case PPM_FORMAT:
    case RPPM_FORMAT:
      return image_kind::color;
    default:  // PBM, and codes of no known kind
      return image_kind::bilevel;
  }
}

// A table of a rescale for every sample 0..maxval; empty when maxval is 255
// and samples pass unchanged. The reader guarantees no sample exceeds maxval.
std::vector<std::uint8_t> rescale_table(std::uint32_t maxval,
                                        std::uint32_t (*rescale)(std::uint32_t, std::uint32_t)) {
  std::vector<std::uint8_t> table;
  if (maxval == 255) return table;
  table.resize(std::size_t{maxval} + 1);
  for (std::uint32_t v = 0; v <= maxval; ++v) table[v] = static_cast<std::uint8_t>(rescale(v, maxval));
  return table;
}

// A colour the hash did not hold: where it was, and its samples after
// rescaling.
struct lookup_miss {
  std::size_t row = 0;
  std::size_t col = 0;
  pixel color{};
};

// Rescales a colour pixel and finds its colour-map index, or -1 when the hash
// does not hold it. Pixels equal to the one before are not looked up again.
class color_lookup {
 public:
  color_lookup(const colorhash& hash, std::uint32_t maxval)
      : hash_(hash), scale_(rescale_table(maxval, rescale_color_sample)) {}

  int operator()(const pixel& p) {
    if (valid_ && p == last_) return index_;
    const pixel q = rescaled(p);
    const int i = tvk_hash_lookup(hash_, &q);
    if (i < 0) return -1;
    last_ = p;
    index_ = i;
    valid_ = true;
    return i;
  }

  pixel rescaled(const pixel& p) const noexcept {
    return scale_.empty() ? p : pixel{scale_[p.r], scale_[p.g], scale_[p.b]};
  }

 private:
  const colorhash& hash_;
  std::vector<std::uint8_t> scale_;
  pixel last_{};
  int index_ = 0;
  bool valid_ = false;
};

// Packs `cols` pixels at one bit each, column 0 in the most significant bit;
// is_black(c) gives the bit of column c. Unused low bits of the last byte
// are 0.
template <class IsBlack>
void pack_bits(std::size_t cols, std::uint8_t* out, IsBlack&& is_black) {
  std::size_t c = 0;
  for (; c + 8 <= cols; c += 8) {
    unsigned byte = 0;
    for (std::size_t k = 0; k < 8; ++k) byte = (byte << 1) | (is_black(c + k) ? 1u : 0u);
    *out++ = static_cast<std::uint8_t>(byte);
  }
  if (c < cols) {
    unsigned byte = 0;
    for (std::size_t k = 0; c + k < cols; ++k) {
      if (is_black(c + k)) byte |= 0x80u >> k;
    }
    *out = static_cast<std::uint8_t>(byte);
  }
}

// What packing works from: the rows in their form, and for a colour image
// the colour hash, or the pixels' positions among the counted colours with
// the colour-map index of each position.
struct pack_source {
  const pixel_rows& rows;
  image_kind kind;
  std::uint32_t maxval;
  const colorhash* hash;
  std::span<const int> index_of_position;  // empty: look each pixel up
};

// The rows of the raster being filled.
struct raster_rows {
  std::size_t cols;
  std::size_t linebytes;
  std::uint8_t* image;
  std::uint8_t* row(std::size_t r) const noexcept { return image + r * linebytes; }
};

// Raster rows [first, last) of a bilevel image, or a colour one by lookup.
template <pixel_form F>
std::optional<lookup_miss> pack_depth1(const raster_rows& raster, const pack_source& src,
                                       std::size_t first, std::size_t last) {
  const std::size_t cols = raster.cols;
  if (src.kind == image_kind::color) {
    color_lookup lookup(*src.hash, src.maxval);
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = src.rows.data(r);
      std::optional<lookup_miss> miss;
      pack_bits(cols, raster.row(r), [&](std::size_t c) {
        const pixel p = form_pixel<F>(row, c);
        const int i = lookup(p);
        if (i < 0 && !miss) miss = lookup_miss{r, c, lookup.rescaled(p)};
        return i > 0;
      });
      if (miss) return miss;
    }
  } else if constexpr (F == pixel_form::bits) {
    // The rows are raster rows already, short of their padding.
    const std::size_t n = (cols + 7) / 8;
    const auto last_mask = static_cast<std::uint8_t>(cols % 8 == 0 ? 0xff : 0xff00u >> (cols % 8));
    for (std::size_t r = first; r < last; ++r) {
      std::uint8_t* out = raster.row(r);
      std::memcpy(out, src.rows.data(r), n);
      out[n - 1] &= last_mask;
    }
  } else {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = src.rows.data(r);
      pack_bits(cols, raster.row(r), [&](std::size_t c) { return form_pixel<F>(row, c).b == 0; });
    }
  }
  return std::nullopt;
}

// Raster rows [first, last) at depth 8: grey levels, or colour-map indices.
template <pixel_form F>
std::optional<lookup_miss> pack_depth8(const raster_rows& raster, const pack_source& src,
                                       std::size_t first, std::size_t last) {
  const std::size_t cols = raster.cols;
  if (src.kind == image_kind::color && !src.index_of_position.empty()) {
    // The raster holds each pixel's position; the index replaces it.
    std::uint8_t table[256] = {};
    for (std::size_t i = 0; i < src.index_of_position.size(); ++i) {
      table[i] = static_cast<std::uint8_t>(src.index_of_position[i]);
    }
    for (std::size_t r = first; r < last; ++r) {
      std::uint8_t* out = raster.row(r);
      for (std::size_t c = 0; c < cols; ++c) out[c] = table[out[c]];
    }
  } else if (src.kind == image_kind::color) {
    color_lookup lookup(*src.hash, src.maxval);
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = src.rows.data(r);
      std::uint8_t* out = raster.row(r);
      for (std::size_t c = 0; c < cols; ++c) {
        const pixel p = form_pixel<F>(row, c);
        const int i = lookup(p);
        if (i < 0) return lookup_miss{r, c, lookup.rescaled(p)};
        out[c] = static_cast<std::uint8_t>(i);
      }
    }
  } else if constexpr (F == pixel_form::grey8) {
    const std::vector<std::uint8_t> scale = rescale_table(src.maxval, rescale_grey_sample);
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = src.rows.data(r);
      std::uint8_t* out = raster.row(r);
      if (scale.empty()) {
        std::memcpy(out, row, cols);  // a raster row already
      } else {
        for (std::size_t c = 0; c < cols; ++c) out[c] = scale[row[c]];
      }
    }
  } else if constexpr (F == pixel_form::grey16) {
    const std::vector<std::uint8_t> scale = rescale_table(src.maxval, rescale_grey_sample);
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = src.rows.data(r);
      std::uint8_t* out = raster.row(r);
      for (std::size_t c = 0; c < cols; ++c) out[c] = scale[load_be16(row + 2 * c)];
    }
  } else {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = src.rows.data(r);
      std::uint8_t* out = raster.row(r);
      for (std::size_t c = 0; c < cols; ++c) {
        const std::uint32_t v = form_pixel<F>(row, c).b;
        out[c] = static_cast<std::uint8_t>(src.maxval == 255 ? v : rescale_grey_sample(v, src.maxval));
      }
    }
  }
  return std::nullopt;
}

// Raster rows [first, last) at depth 24: bytes blue, green, red.
template <pixel_form F>
void pack_depth24(const raster_rows& raster, const pack_source& src, std::size_t first,
                  std::size_t last) {
  const std::size_t cols = raster.cols;
  const std::vector<std::uint8_t> scale = rescale_table(src.maxval, rescale_color_sample);
  for (std::size_t r = first; r < last; ++r) {
    const std::uint8_t* row = src.rows.data(r);
    std::uint8_t* out = raster.row(r);
    if constexpr (F == pixel_form::rgb8) {
      if (scale.empty()) {
        for (std::size_t c = 0; c < cols; ++c, out += 3, row += 3) {
          out[0] = row[2];
          out[1] = row[1];
          out[2] = row[0];
        }
      } else {
        for (std::size_t c = 0; c < cols; ++c, out += 3, row += 3) {
          out[0] = scale[row[2]];
          out[1] = scale[row[1]];
          out[2] = scale[row[0]];
        }
      }
    } else if constexpr (F == pixel_form::rgb16) {
      for (std::size_t c = 0; c < cols; ++c, out += 3, row += 6) {
        out[0] = scale[load_be16(row + 4)];
        out[1] = scale[load_be16(row + 2)];
        out[2] = scale[load_be16(row)];
      }
    } else {
      for (std::size_t c = 0; c < cols; ++c, out += 3) {
        const pixel p = form_pixel<F>(row, c);
        auto sample = [&](std::uint32_t v) {
          return static_cast<std::uint8_t>(scale.empty() ? v : rescale_color_sample(v, src.maxval));
        };
        out[0] = sample(p.b);
        out[1] = sample(p.g);
        out[2] = sample(p.r);
      }
    }
  }
}

// Fills raster rows [first, last); stops at the first colour the hash does
// not hold and returns it. Pad bytes are left as created (zero).
std::optional<lookup_miss> pack_range(pixrect& pr, const pack_source& src, std::size_t first,
                                      std::size_t last) {
  const raster_rows raster{static_cast<std::size_t>(pr.width), static_cast<std::size_t>(pr.data->linebytes),
                           pr.data->image.get()};
  return with_form(src.rows.form(), [&]<pixel_form F>() -> std::optional<lookup_miss> {
    switch (pr.depth) {
      case 1: return pack_depth1<F>(raster, src, first, last);
      case 8: return pack_depth8<F>(raster, src, first, last);
      case 24: pack_depth24<F>(raster, src, first, last); return std::nullopt;
      default: tvk_error("can't happen");
    }
  });
}

// Fills the raster: the bottom half on a second thread when the image is
// large enough to repay it. A colour the hash does not hold is reported at
// the first place it stands.
void pack_rows(pixrect& pr, const pack_source& src) {
  const auto cols = static_cast<std::size_t>(pr.width);
  const auto height = static_cast<std::size_t>(pr.height);
  if (cols == 0 || height == 0) return;
  std::optional<lookup_miss> miss;
  if (worth_two_halves(cols, height)) {
    const std::size_t split = height / 2;
    std::optional<lookup_miss> bottom;
    run_two_halves([&] { miss = pack_range(pr, src, 0, split); },
                   [&] { bottom = pack_range(pr, src, split, height); });
    if (!miss) miss = bottom;
  } else {
    miss = pack_range(pr, src, 0, height);
  }
  if (miss) {
    tvk_error("color not found?!?  row=%d col=%d  r=%d g=%d b=%d", static_cast<int>(miss->row),
              static_cast<int>(miss->col), static_cast<int>(miss->color.r),
              static_cast<int>(miss->color.g), static_cast<int>(miss->color.b));
  }
}

// The colour-map index of each counted colour: one lookup per colour. A
// colour the hash does not hold is reported at the first pixel of its
// position, row by row, as packing pixel by pixel would.
std::vector<int> index_of_positions(const color_choice& choice, const pixrect& positions) {
  std::vector<int> index;
  std::vector<bool> missing(256, false);
  bool any_missing = false;
  for (std::size_t i = 0; i < choice.counted.size(); ++i) {
    index.push_back(tvk_hash_lookup(*choice.hash, &choice.counted[i]));
    missing[i] = index.back() < 0;
    any_missing = any_missing || missing[i];
  }
  if (!any_missing) return index;
  const auto cols = static_cast<std::size_t>(positions.width);
  const auto linebytes = static_cast<std::size_t>(positions.data->linebytes);
  for (std::size_t r = 0; r < static_cast<std::size_t>(positions.height); ++r) {
    const std::uint8_t* row = positions.data->image.get() + r * linebytes;
    for (std::size_t c = 0; c < cols; ++c) {
      if (missing[row[c]]) {
        const pixel& p = choice.counted[row[c]];
        tvk_error("color not found?!?  row=%d col=%d  r=%d g=%d b=%d", static_cast<int>(r),
                  static_cast<int>(c), static_cast<int>(p.r), static_cast<int>(p.g), static_cast<int>(p.b));
      }
    }
  }
  return index;
}

}  // namespace

namespace {

void write_rasterfile(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int format,
                      std::FILE* out, std::int32_t type) {
  const image_kind kind = kind_of(format);
  int depth = 1;
  std::unique_ptr<colormap> map;
  std::unique_ptr<colorhash> hash;
  std::unique_ptr<pixrect> pr;
  std::vector<int> index_of_position;
  if (kind == image_kind::grey) {
    depth = 8;
    map = colormap_grey_ramp();
  } else if (kind == image_kind::color) {
    // Counting the colours also records each pixel's position among them in
    // what becomes the 8-bit raster, so that packing is a table lookup per
    // pixel. Without memory for it, every pixel is looked up instead.
    std::unique_ptr<pixrect> positions = pixrect_create(cols, nrows, 8);
    color_choice choice = colormap_compute(rows, cols, nrows, maxval, type, positions.get());
    if (choice.depth == 8 && positions) {
      index_of_position = index_of_positions(choice, *positions);
      pr = std::move(positions);
    }
    depth = choice.depth;
    map = std::move(choice.map);
    hash = std::move(choice.hash);
  }
  if (maxval > 255 && depth != 1) tvk_message("maxval is not 255 - automatically rescaling colors");

  if (!pr) pr = pixrect_create(cols, nrows, depth);
  if (!pr) tvk_error("unable to create new pixrect");
  {
    page_populator raster_pages;
    if (index_of_position.empty()) raster_pages.start(pr->data->image.get(), pr->bytes().size());
    pack_rows(*pr, pack_source{rows, kind, maxval, hash.get(), index_of_position});
  }
  tvk_free_rows(rows, nrows);

  if (raster_dump(*pr, out, depth == 8 ? map.get() : nullptr, type) != 0) {
    tvk_error("error writing rasterfile");
  }
}

}  // namespace

void csunras_write(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int format,
                   std::FILE* out, std::int32_t type) {
  end_if_out_of_memory([&] { write_rasterfile(rows, cols, nrows, maxval, format, out, type); });
}

std::size_t csunras_size_bound(std::size_t width, std::size_t height) noexcept {
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  if (width > kMaxSide || height > kMaxSide) return SIZE_MAX;
  const std::int32_t linebytes24 = pixrect_linebytes(static_cast<std::int32_t>(width), 24);
  if (linebytes24 < 0) return SIZE_MAX;
  // The header and a colour map, then the image: 24-bit rows in the standard
  // layout, or 8-bit rows run-length coded (at most 3/2 of their size).
  const auto linebytes8 = static_cast<std::uint64_t>(pixrect_linebytes(static_cast<std::int32_t>(width), 8));
  const std::uint64_t image =
      std::max(std::uint64_t{height} * static_cast<std::uint64_t>(linebytes24), std::uint64_t{height} * linebytes8 * 3 / 2);
  const std::uint64_t bound = 32 + 3 * kMaxColors + image;
  return bound > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bound);
}

void csunras_write_picture(const picture_view& picture, std::FILE* out, std::int32_t type) {
  pixel_rows rows = end_if_out_of_memory([&] { return tvk_picture_rows(picture); });
  csunras_write(rows, static_cast<int>(picture.width), static_cast<int>(picture.height),
                tvk_picture_maxval(picture.samples), tvk_picture_format(picture.samples), out, type);
}

namespace {

int run_csunras(int argc, char** argv) {
  tvk_set_help(kCsunrasSynopsis, kCsunrasOptionLines);
  tvk_init(&argc, argv);

  std::int32_t type = RT_BYTE_ENCODED;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
    if (tvk_option_match(argv[arg], "-standard", 2) != 0) {
      type = RT_STANDARD;
    } else if (tvk_option_match(argv[arg], "-rle", 2) != 0) {
      type = RT_BYTE_ENCODED;
    } else {
      tvk_usage(kCsunrasSynopsis);
    }
  }
  std::FILE* in = stdin;
  if (arg < argc) {
    in = tvk_open_read(argv[arg++]);
    if (arg < argc) tvk_usage(kCsunrasSynopsis);
  }

  int cols = 0;
  int nrows = 0;
  std::uint32_t maxval = 0;
  int format = 0;
  pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
  tvk_close(in);
  csunras_write(rows, cols, nrows, maxval, format, stdout, type);
  // A full disk or a closed pipe shows only when the buffered bytes go out.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) tvk_error("error writing rasterfile");
  return 0;
}

}  // namespace

int csunras_main(int argc, char** argv) {
  return end_if_out_of_memory([&] { return run_csunras(argc, argv); });
}
