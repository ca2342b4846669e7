// Mapping pixels to a palette: each to its nearest colour, or by error
// diffusion.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "quantizer/internal.h"
#include "quantizer/quantizer.h"
#include "support/halves.h"
#include "support/pixel_forms.h"

namespace {

template <pixel_form F>
constexpr std::size_t kPixelBytes = form_bytes_per_pixel(F);

// Palette colours as the bytes of a pixel of the form.
template <pixel_form F>
std::vector<std::uint8_t> palette_bytes(std::span<const pixel> palette) {
  std::vector<std::uint8_t> bytes(palette.size() * kPixelBytes<F>);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    std::uint8_t* p = bytes.data() + i * kPixelBytes<F>;
    const pixel& c = palette[i];
    if constexpr (F == pixel_form::grey8) {
      p[0] = static_cast<std::uint8_t>(c.b);
    } else if constexpr (F == pixel_form::grey16) {
      p[0] = static_cast<std::uint8_t>(c.b >> 8);
      p[1] = static_cast<std::uint8_t>(c.b);
    } else if constexpr (F == pixel_form::rgb8) {
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
    } else {
      const std::uint32_t s[3] = {c.r, c.g, c.b};
      for (std::size_t a = 0; a < 3; ++a) {
        p[2 * a] = static_cast<std::uint8_t>(s[a] >> 8);
        p[2 * a + 1] = static_cast<std::uint8_t>(s[a]);
      }
    }
  }
  return bytes;
}

std::vector<color3> palette_points(std::span<const pixel> palette) {
  std::vector<color3> points;
  points.reserve(palette.size());
  for (const pixel& c : palette) {
    points.push_back({static_cast<double>(c.r), static_cast<double>(c.g), static_cast<double>(c.b)});
  }
  return points;
}

// The nearest palette colour of recently seen colours, by their key: a
// direct-mapped cache in front of a k-d tree, since nearby pixels repeat
// colours.
class nearest_cache {
 public:
  explicit nearest_cache(std::span<const color3> colors)
      : search_(colors), slots_(kSlots, slot{kEmpty, 0}) {}

  std::uint32_t find(std::uint64_t key, const pixel& color) {
    slot& s = slots_[static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - kBits))];
    if (s.key != key) {
      const color3 q{static_cast<double>(color.r), static_cast<double>(color.g),
                     static_cast<double>(color.b)};
      s.index = search_.nearest(q, s.index);
      s.key = key;
    }
    return s.index;
  }

 private:
  static constexpr unsigned kBits = 14;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  struct slot {
    std::uint64_t key;
    std::uint32_t index;
  };
  palette_search search_;
  std::vector<slot> slots_;
};

// The nearest palette colour to a pixel: through a grid of candidate lists
// for palettes small enough, else through the cache and the k-d tree.
class nearest_finder {
 public:
  nearest_finder(std::span<const color3> colors, std::uint32_t maxval) {
    if (colors.size() <= palette_grid::kGridMaxColors) {
      grid_.emplace(colors, maxval);
    } else {
      cache_.emplace(colors);
    }
  }

  std::uint32_t find(std::uint64_t key, const pixel& color) {
    if (grid_) {
      return grid_->nearest(color3{static_cast<double>(color.r), static_cast<double>(color.g),
                                   static_cast<double>(color.b)});
    }
    return cache_->find(key, color);
  }

 private:
  std::optional<nearest_cache> cache_;
  std::optional<palette_grid> grid_;
};

// Where each pixel's palette index goes: put(row r, its bytes, column c,
// index i).
//
// The rows themselves: the pixel becomes the palette colour.
template <pixel_form F>
struct replace_pixels {
  std::vector<std::uint8_t> bytes;  // the palette as pixels of the form
  void put(std::size_t, std::uint8_t* row, std::size_t c, std::uint32_t i) const noexcept {
    std::memcpy(row + c * kPixelBytes<F>, bytes.data() + i * kPixelBytes<F>, kPixelBytes<F>);
  }
};

// An array of indices, of T, one row every `stride` bytes.
template <class T>
struct write_indices {
  std::uint8_t* out;
  std::size_t stride;
  void put(std::size_t r, std::uint8_t*, std::size_t c, std::uint32_t i) const noexcept {
    const auto index = static_cast<T>(i);
    std::memcpy(out + r * stride + c * sizeof(T), &index, sizeof(T));
  }
};

template <pixel_form F, class Out>
void map_rows(const pixel_rows& rows, std::size_t cols, std::size_t from, std::size_t to,
              nearest_finder& finder, const Out& out) {
  for (std::size_t r = from; r < to; ++r) {
    std::uint8_t* row = rows.data(r);
    std::uint64_t last_key = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t last = 0;
    for (std::size_t c = 0; c < cols; ++c) {
      const std::uint64_t key = form_key_at<F>(row, c);
      if (key != last_key) {
        last = finder.find(key, form_key_pixel<F>(static_cast<form_key<F>>(key)));
        last_key = key;
      }
      out.put(r, row, c, last);
    }
  }
}

// Maps the rows of an image of form F given a block of rows at a time, in
// order, to their nearest palette colours or by error diffusion, with the
// searches kept from block to block, and the errors carried from one row to
// the next.
template <pixel_form F>
class form_mapper {
 public:
  form_mapper(std::size_t cols, std::uint32_t maxval, std::span<const pixel> palette, bool dither)
      : cols_(cols), maxval_(maxval), dither_(dither), points_(palette_points(palette)), upper_(points_, maxval) {
    if (dither) {
      here_.assign(cols + 2, color3{0.0, 0.0, 0.0});
      below_.assign(cols + 2, color3{0.0, 0.0, 0.0});
    }
  }

  // Maps the first `nrows` rows of the block, which stand from row
  // `first_row` of the image (dithering alternates direction by it).
  template <class Out>
  void map(const pixel_rows& rows, std::size_t nrows, std::size_t first_row, const Out& out) {
    if (dither_) {
      dither(rows, nrows, first_row, out);
    } else if (worth_two_halves(cols_, nrows)) {
      if (!lower_) lower_.emplace(points_, maxval_);
      const std::size_t split = nrows / 2;
      run_two_halves([&] { map_rows<F>(rows, cols_, 0, split, upper_, out); },
                     [&] { map_rows<F>(rows, cols_, split, nrows, *lower_, out); });
    } else {
      map_rows<F>(rows, cols_, 0, nrows, upper_, out);
    }
  }

 private:
  // Floyd-Steinberg: 7/16 of a pixel's error to the next pixel along the
  // row, 3/16, 5/16 and 1/16 to the three below, behind to ahead; rows
  // alternate in direction. Each pixel with its error is clamped to the
  // sample range and rounded before its colour is looked up.
  template <class Out>
  void dither(const pixel_rows& rows, std::size_t nrows, std::size_t first_row, const Out& out) {
    const double top = static_cast<double>(maxval_);
    for (std::size_t r = 0; r < nrows; ++r) {
      std::uint8_t* row = rows.data(r);
      const bool forward = (first_row + r) % 2 == 0;
      for (std::size_t n = 0; n < cols_; ++n) {
        const std::size_t c = forward ? n : cols_ - 1 - n;
        const std::size_t at = c + 1;
        const std::size_t ahead = forward ? at + 1 : at - 1;
        const std::size_t behind = forward ? at - 1 : at + 1;
        const pixel p = form_pixel<F>(row, c);
        const double sample[3] = {static_cast<double>(p.r), static_cast<double>(p.g),
                                  static_cast<double>(p.b)};
        color3 want;
        std::uint32_t level[3];
        for (std::size_t a = 0; a < 3; ++a) {
          want[a] = std::clamp(sample[a] + here_[at][a], 0.0, top);
          level[a] = static_cast<std::uint32_t>(want[a] + 0.5);
        }
        const std::uint64_t key =
            std::uint64_t{level[0]} << 32 | std::uint64_t{level[1]} << 16 | level[2];
        const std::uint32_t i = upper_.find(key, pixel{level[0], level[1], level[2]});
        out.put(r, row, c, i);
        for (std::size_t a = 0; a < 3; ++a) {
          const double e = want[a] - points_[i][a];
          here_[ahead][a] += e * (7.0 / 16);
          below_[behind][a] += e * (3.0 / 16);
          below_[at][a] += e * (5.0 / 16);
          below_[ahead][a] += e * (1.0 / 16);
        }
      }
      here_.swap(below_);
      std::fill(below_.begin(), below_.end(), color3{0.0, 0.0, 0.0});
    }
  }

  std::size_t cols_;
  std::uint32_t maxval_;
  bool dither_;
  std::vector<color3> points_;
  nearest_finder upper_;                 // for the upper half of a block, and for dithering
  std::optional<nearest_finder> lower_;  // for the lower half, on the second thread
  std::vector<color3> here_;             // errors by column, a column of margin each side
  std::vector<color3> below_;
};

// Maps the pixels of a grey or colour image (not bilevel) through the output
// out_of_form makes for the rows' form.
template <class Out>
void map_pixels(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                std::span<const pixel> palette, bool dither, Out&& out_of_form) {
  if (palette.empty() || cols <= 0 || nrows <= 0 || rows.form() == pixel_form::bits) return;
  with_form(rows.form(), [&]<pixel_form F>() {
    if constexpr (F != pixel_form::bits) {
      form_mapper<F>(static_cast<std::size_t>(cols), maxval, palette, dither)
          .map(rows, static_cast<std::size_t>(nrows), 0, out_of_form.template operator()<F>());
    }
  });
}

}  // namespace

void quantize_remap(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                    std::span<const pixel> palette, bool dither) {
  map_pixels(rows, cols, nrows, maxval, palette, dither,
             [&]<pixel_form F>() { return replace_pixels<F>{palette_bytes<F>(palette)}; });
}

struct quantize_mapper::engine {
  virtual ~engine() = default;
  virtual void map(pixel_rows& rows, std::size_t first_row) = 0;
};

namespace {

template <pixel_form F>
class form_engine final : public quantize_mapper::engine {
 public:
  form_engine(std::size_t cols, std::uint32_t maxval, std::span<const pixel> palette, bool dither)
      : mapper_(cols, maxval, palette, dither), replace_{palette_bytes<F>(palette)} {}
  void map(pixel_rows& rows, std::size_t first_row) override { mapper_.map(rows, rows.size(), first_row, replace_); }

 private:
  form_mapper<F> mapper_;
  replace_pixels<F> replace_;
};

}  // namespace

quantize_mapper::quantize_mapper(pixel_form form, std::size_t cols, std::uint32_t maxval,
                                 std::span<const pixel> palette, bool dither) {
  with_form(form, [&]<pixel_form F>() {
    if constexpr (F != pixel_form::bits) engine_ = std::make_unique<form_engine<F>>(cols, maxval, palette, dither);
  });
}

quantize_mapper::~quantize_mapper() = default;

void quantize_mapper::map(pixel_rows& rows, std::size_t first_row) {
  if (engine_ && rows.cols() > 0) engine_->map(rows, first_row);
}

void quantize_indices(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                      std::span<const pixel> palette, bool dither, std::uint8_t* out, std::size_t stride,
                      std::size_t index_bytes) {
  if (index_bytes == 1) {
    map_pixels(rows, cols, nrows, maxval, palette, dither,
               [&]<pixel_form>() { return write_indices<std::uint8_t>{out, stride}; });
  } else {
    map_pixels(rows, cols, nrows, maxval, palette, dither,
               [&]<pixel_form>() { return write_indices<std::uint16_t>{out, stride}; });
  }
}
