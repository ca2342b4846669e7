// The conversion driver: one PNM image in, one rasterfile on standard output.
#include <cstdio>
#include <optional>
#include <vector>

#include "converter/converter.h"
#include "support/halves.h"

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

// Packs a row at one bit per pixel, column 0 in the most significant bit;
// is_black(pixel) gives the bit. Unused low bits of the last byte are 0.
template <class IsBlack>
void pack_bits(const pixel* row, std::size_t cols, std::uint8_t* out, IsBlack&& is_black) {
  std::size_t c = 0;
  for (; c + 8 <= cols; c += 8) {
    unsigned byte = 0;
    for (std::size_t k = 0; k < 8; ++k) byte = (byte << 1) | (is_black(row[c + k]) ? 1u : 0u);
    *out++ = static_cast<std::uint8_t>(byte);
  }
  if (c < cols) {
    unsigned byte = 0;
    for (std::size_t k = 0; c + k < cols; ++k) {
      if (is_black(row[c + k])) byte |= 0x80u >> k;
    }
    *out = static_cast<std::uint8_t>(byte);
  }
}

// The first pixel of `row` that `lookup` does not find.
std::optional<lookup_miss> find_miss(color_lookup& lookup, const pixel* row, std::size_t r,
                                     std::size_t cols) {
  for (std::size_t c = 0; c < cols; ++c) {
    if (lookup(row[c]) < 0) return lookup_miss{r, c, lookup.rescaled(row[c])};
  }
  return std::nullopt;
}

// Fills raster rows [first, last) from the pixel rows; stops at the first
// colour the hash does not hold and returns it. Pad bytes are left as
// created (zero).
std::optional<lookup_miss> pack_range(pixrect& pr, const pixel_rows& rows, image_kind kind,
                                      std::uint32_t maxval, const colorhash* hash, std::size_t first,
                                      std::size_t last) {
  const auto cols = static_cast<std::size_t>(pr.width);
  const auto linebytes = static_cast<std::size_t>(pr.data->linebytes);
  std::uint8_t* const image = pr.data->image.get();

  switch (pr.depth) {
    case 1:
      if (kind == image_kind::color) {
        color_lookup lookup(*hash, maxval);
        for (std::size_t r = first; r < last; ++r) {
          bool missed = false;
          pack_bits(rows[r], cols, image + r * linebytes, [&](const pixel& p) {
            const int i = lookup(p);
            missed |= i < 0;
            return i > 0;
          });
          if (missed) return find_miss(lookup, rows[r], r, cols);
        }
      } else {
        for (std::size_t r = first; r < last; ++r) {
          pack_bits(rows[r], cols, image + r * linebytes, [](const pixel& p) { return p.b == 0; });
        }
      }
      break;
    case 8:
      if (kind == image_kind::color) {
        color_lookup lookup(*hash, maxval);
        for (std::size_t r = first; r < last; ++r) {
          const pixel* row = rows[r];
          std::uint8_t* out = image + r * linebytes;
          for (std::size_t c = 0; c < cols; ++c) {
            const int i = lookup(row[c]);
            if (i < 0) return lookup_miss{r, c, lookup.rescaled(row[c])};
            out[c] = static_cast<std::uint8_t>(i);
          }
        }
      } else {
        const std::vector<std::uint8_t> scale = rescale_table(maxval, rescale_grey_sample);
        for (std::size_t r = first; r < last; ++r) {
          const pixel* row = rows[r];
          std::uint8_t* out = image + r * linebytes;
          if (scale.empty()) {
            for (std::size_t c = 0; c < cols; ++c) out[c] = static_cast<std::uint8_t>(row[c].b);
          } else {
            for (std::size_t c = 0; c < cols; ++c) out[c] = scale[row[c].b];
          }
        }
      }
      break;
    case 24: {
      const std::vector<std::uint8_t> scale = rescale_table(maxval, rescale_color_sample);
      for (std::size_t r = first; r < last; ++r) {
        const pixel* row = rows[r];
        std::uint8_t* out = image + r * linebytes;
        for (std::size_t c = 0; c < cols; ++c, out += 3) {
          const pixel& p = row[c];
          if (scale.empty()) {
            out[0] = static_cast<std::uint8_t>(p.b);
            out[1] = static_cast<std::uint8_t>(p.g);
            out[2] = static_cast<std::uint8_t>(p.r);
          } else {
            out[0] = scale[p.b];
            out[1] = scale[p.g];
            out[2] = scale[p.r];
          }
        }
      }
      break;
    }
    default:
      tvk_error("can't happen");
  }
  return std::nullopt;
}

// Fills the raster from the rows: the bottom half on a second thread when the
// image is large enough to repay it. Every pixel is still looked up once, and
// a colour the hash does not hold is reported at the first place it stands.
void pack_rows(pixrect& pr, const pixel_rows& rows, image_kind kind, std::uint32_t maxval,
               const colorhash* hash) {
  const auto cols = static_cast<std::size_t>(pr.width);
  const auto height = static_cast<std::size_t>(pr.height);
  if (cols == 0 || height == 0) return;
  std::optional<lookup_miss> miss;
  if (worth_two_halves(cols, height)) {
    const std::size_t split = height / 2;
    std::optional<lookup_miss> bottom;
    run_two_halves([&] { miss = pack_range(pr, rows, kind, maxval, hash, 0, split); },
                   [&] { bottom = pack_range(pr, rows, kind, maxval, hash, split, height); });
    if (!miss) miss = bottom;
  } else {
    miss = pack_range(pr, rows, kind, maxval, hash, 0, height);
  }
  if (miss) {
    tvk_error("color not found?!?  row=%d col=%d  r=%d g=%d b=%d", static_cast<int>(miss->row),
              static_cast<int>(miss->col), static_cast<int>(miss->color.r),
              static_cast<int>(miss->color.g), static_cast<int>(miss->color.b));
  }
}

}  // namespace

void csunras_write(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int format,
                   std::FILE* out, std::int32_t type) {
  const image_kind kind = kind_of(format);
  int depth = 1;
  std::unique_ptr<colormap> map;
  std::unique_ptr<colorhash> hash;
  if (kind == image_kind::grey) {
    depth = 8;
    map = colormap_grey_ramp();
  } else if (kind == image_kind::color) {
    color_choice choice = colormap_compute(rows, cols, nrows, maxval, type);
    depth = choice.depth;
    map = std::move(choice.map);
    hash = std::move(choice.hash);
  }
  if (maxval > 255 && depth != 1) tvk_message("maxval is not 255 - automatically rescaling colors");

  std::unique_ptr<pixrect> pr = pixrect_create(cols, nrows, depth);
  if (!pr) tvk_error("unable to create new pixrect");
  {
    page_populator raster_pages(pr->data->image.get(), pr->bytes().size());
    pack_rows(*pr, rows, kind, maxval, hash.get());
  }
  tvk_free_rows(rows, nrows);

  if (raster_dump(*pr, out, depth == 8 ? map.get() : nullptr, type) != 0) {
    tvk_error("error writing rasterfile");
  }
}

int csunras_main(int argc, char** argv) {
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
