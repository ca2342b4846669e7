// Packing an image's rows into raster rows: bits, grey levels or colour-map
// indices, or bytes blue, green, red.
#include <algorithm>
#include <cstring>
#include <optional>
#ifdef __SSSE3__
#include <tmmintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "converter/internal.h"
#include "support/halves.h"
#include "support/pixel_forms.h"

// Five pixels a step where SSSE3 (or WebAssembly's SIMD128) is at hand: one
// byte shuffle of a 16-byte load, stored whole (the 16th byte is the next
// step's first, rewritten by it); on x86 builds that do not assume SSSE3,
// where the processor has it (cpu_level). Else sixteen bytes at a time where
// SSE2 is: output byte i takes input byte i + 2, i or i - 2 by its place in
// its pixel, from three overlapping loads.
#if defined(__SSSE3__)
#define SUNRAS_SWAP_SSSE3 1
#define SUNRAS_SSSE3_TARGET
#elif (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)
#include <tmmintrin.h>
#define SUNRAS_SWAP_SSSE3 1
#define SUNRAS_SSSE3_TARGET __attribute__((target("ssse3")))
#else
#define SUNRAS_SWAP_SSSE3 0
#endif

#if SUNRAS_SWAP_SSSE3
namespace {
// The shuffle's steps: pixels [0, the count returned) swapped.
SUNRAS_SSSE3_TARGET std::size_t swap_steps_ssse3(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  std::size_t i = 0;
  for (; i + 6 <= n; i += 5) {  // the load and store reach into pixel i + 5
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(v, order));
  }
  return i;
}
}  // namespace
#endif

void swap_red_blue(const std::uint8_t* in, std::uint8_t* out, std::size_t n, cpu_level level) {
  std::size_t i = 0;
  (void)level;
#if defined(__SSSE3__)
  i = swap_steps_ssse3(in, out, n);
#else
#if SUNRAS_SWAP_SSSE3
  if (level >= cpu_level::ssse3) {
    i = swap_steps_ssse3(in, out, n);
  } else
#endif
  {
#if defined(__SSE2__)
    const std::size_t bytes = 3 * n;
    if (n >= 2) {
      // Masks of the bytes that take the load two ahead, the same, two behind,
      // for a store that starts at place 0, 1 or 2 of a pixel.
      __m128i ahead[3], same[3], behind[3];
      for (int phase = 0; phase < 3; ++phase) {
        alignas(16) std::uint8_t m[3][16];
        for (int k = 0; k < 16; ++k) {
          for (int which = 0; which < 3; ++which) m[which][k] = (k + phase) % 3 == which ? 0xff : 0;
        }
        ahead[phase] = _mm_load_si128(reinterpret_cast<const __m128i*>(m[0]));
        same[phase] = _mm_load_si128(reinterpret_cast<const __m128i*>(m[1]));
        behind[phase] = _mm_load_si128(reinterpret_cast<const __m128i*>(m[2]));
      }
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      std::size_t o = 3;
      for (; o + 18 <= bytes; o += 16) {
        const std::size_t phase = o % 3;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o + 2));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + o - 2));
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_and_si128(a, ahead[phase]), _mm_and_si128(b, same[phase])),
                                       _mm_and_si128(c, behind[phase]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
      }
      // Finish the pixel the last store ended in, then go on by pixels.
      for (; o % 3 != 0; ++o) out[o] = o % 3 == 1 ? in[o] : in[o - 2];
      i = o / 3;
    }
#endif
  }
#endif
  for (; i < n; ++i) {
    out[3 * i] = in[3 * i + 2];
    out[3 * i + 1] = in[3 * i + 1];
    out[3 * i + 2] = in[3 * i];
  }
}

namespace {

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

// The colour or grey rescale table of src: the one made for the file, or
// one made now.
std::vector<std::uint8_t> own_scale(const pack_source& src, bool grey) {
  if (src.scales != nullptr && src.scales->maxval == src.maxval) return {};
  return rescale_table(src.maxval, grey ? rescale_grey_sample : rescale_color_sample);
}
const std::vector<std::uint8_t>& scale_of(const pack_source& src, bool grey, const std::vector<std::uint8_t>& own) {
  if (src.scales != nullptr && src.scales->maxval == src.maxval) return grey ? src.scales->grey : src.scales->color;
  return own;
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

// Raster rows [first, last) of a bilevel image, or a colour one by lookup.
template <pixel_form F>
std::optional<lookup_miss> pack_depth1(const raster_rows& raster, const pack_source& src,
                                       std::size_t first, std::size_t last) {
  const std::size_t cols = raster.cols;
  if (src.kind == picture_kind::rgb) {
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
  if (src.kind == picture_kind::rgb && !src.index_of_position.empty()) {
    // The raster holds each pixel's position; the index replaces it.
    const raster_rows part{cols, raster.linebytes, raster.row(first)};
    pack_positions(part, last - first, part.image, raster.linebytes, src.index_of_position);
  } else if (src.kind == picture_kind::rgb) {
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
    const std::vector<std::uint8_t> own = own_scale(src, true);
    const std::vector<std::uint8_t>& scale = scale_of(src, true, own);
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
    const std::vector<std::uint8_t> own = own_scale(src, true);
    const std::vector<std::uint8_t>& scale = scale_of(src, true, own);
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

}  // namespace

// Big-endian 16-bit samples of maxval 65535 to 0..255 as
// rescale_color_sample rounds them: (v*255 + 32767) / 65535 is (v + 128) /
// 257 rounded down, which is (t - t/256) / 256 for t = v + 128, and t may
// saturate at 65535 (every v above 65407 gives 255 either way); the tests
// check every v. Sixteen samples a step where SSE2 is at hand.
void narrow_full_samples(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  auto eight = [](const std::uint8_t* p) {
    const __m128i be = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v = _mm_or_si128(_mm_slli_epi16(be, 8), _mm_srli_epi16(be, 8));
    const __m128i t = _mm_adds_epu16(v, _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_sub_epi16(t, _mm_srli_epi16(t, 8)), 8);
  };
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(eight(in + 2 * i), eight(in + 2 * i + 16)));
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t t = std::min<std::uint32_t>(load_be16(in + 2 * i) + 128u, 65535u);
    out[i] = static_cast<std::uint8_t>((t - (t >> 8)) >> 8);
  }
}

namespace {

// Raster rows [first, last) at depth 24: bytes blue, green, red.
template <pixel_form F>
void pack_depth24(const raster_rows& raster, const pack_source& src, std::size_t first,
                  std::size_t last) {
  const std::size_t cols = raster.cols;
  std::vector<std::uint8_t> narrow;  // a row of 16-bit samples narrowed
  const std::vector<std::uint8_t> own = own_scale(src, false);
  const std::vector<std::uint8_t>& scale = scale_of(src, false, own);
  for (std::size_t r = first; r < last; ++r) {
    const std::uint8_t* row = src.rows.data(r);
    std::uint8_t* out = raster.row(r);
    if constexpr (F == pixel_form::rgb8) {
      if (scale.empty()) {
        swap_red_blue(row, out, cols);
      } else {
        for (std::size_t c = 0; c < cols; ++c, out += 3, row += 3) {
          out[0] = scale[row[2]];
          out[1] = scale[row[1]];
          out[2] = scale[row[0]];
        }
      }
    } else if constexpr (F == pixel_form::rgb16) {
      if (src.maxval == 65535) {
        // The commonest deep maxval, without the table: samples narrowed
        // sixteen at a time, then blue and red swapped.
        if (narrow.size() < 3 * cols + 16) narrow.resize(3 * cols + 16);
        narrow_full_samples(row, narrow.data(), 3 * cols);
        swap_red_blue(narrow.data(), out, cols);
        continue;
      }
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

// Fills raster rows [first, last) at `depth`; stops at the first colour the
// hash does not hold and returns it. Pad bytes are left as they are.
std::optional<lookup_miss> pack_range(const raster_rows& raster, int depth, const pack_source& src,
                                      std::size_t first, std::size_t last) {
  return with_form(src.rows.form(), [&]<pixel_form F>() -> std::optional<lookup_miss> {
    switch (depth) {
      case 1: return pack_depth1<F>(raster, src, first, last);
      case 8: return pack_depth8<F>(raster, src, first, last);
      case 24: pack_depth24<F>(raster, src, first, last); return std::nullopt;
      default: tvk_fail(kCantHappen);
    }
  });
}

}  // namespace

rescale_tables::rescale_tables(std::uint32_t m)
    : maxval(m), color(rescale_table(m, rescale_color_sample)), grey(rescale_table(m, rescale_grey_sample)) {}

void pack_rows(const raster_rows& raster, int depth, std::size_t height, const pack_source& src,
               std::size_t first_row) {
  const std::size_t cols = raster.cols;
  if (cols == 0 || height == 0) return;
  std::optional<lookup_miss> miss;
  if (worth_two_halves(cols, height)) {
    const std::size_t split = height / 2;
    std::optional<lookup_miss> bottom;
    run_two_halves([&] { miss = pack_range(raster, depth, src, 0, split); },
                   [&] { bottom = pack_range(raster, depth, src, split, height); });
    if (!miss) miss = bottom;
  } else {
    miss = pack_range(raster, depth, src, 0, height);
  }
  if (miss) {
    tvk_fail(fault::internal, "color not found?!?  row=%d col=%d  r=%d g=%d b=%d", static_cast<int>(first_row + miss->row),
              static_cast<int>(miss->col), static_cast<int>(miss->color.r),
              static_cast<int>(miss->color.g), static_cast<int>(miss->color.b));
  }
}

void pack_positions(const raster_rows& raster, std::size_t height, const std::uint8_t* positions, std::size_t stride,
                    std::span<const int> index_of_position) {
  std::uint8_t table[256] = {};
  for (std::size_t i = 0; i < std::min<std::size_t>(index_of_position.size(), 256); ++i) {
    table[i] = static_cast<std::uint8_t>(index_of_position[i]);
  }
  // Eight positions a load and eight indices a store; the halves of a large
  // block on two threads.
  auto rows = [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* in = positions + r * stride;
      std::uint8_t* out = raster.row(r);
      std::size_t c = 0;
      for (; c + 8 <= raster.cols; c += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + c, sizeof word);
        std::uint64_t index = 0;
        for (int k = 0; k < 8; ++k) index |= std::uint64_t{table[(word >> (8 * k)) & 0xff]} << (8 * k);
        std::memcpy(out + c, &index, sizeof index);
      }
      for (; c < raster.cols; ++c) out[c] = table[in[c]];
    }
  };
  if (worth_two_halves(raster.cols, height)) {
    run_two_halves([&] { rows(0, height / 2); }, [&] { rows(height / 2, height); });
  } else {
    rows(0, height);
  }
}

std::vector<int> index_of_positions(const color_choice& choice) {
  std::vector<int> index;
  index.reserve(choice.counted.size());
  for (const pixel& c : choice.counted) index.push_back(tvk_hash_lookup(*choice.hash, &c));
  return index;
}

bool any_missing(std::span<const int> index_of_position) {
  return std::any_of(index_of_position.begin(), index_of_position.end(), [](int index) { return index < 0; });
}

void report_missing(const color_choice& choice, std::span<const int> index_of_position, const raster_rows& positions,
                    std::size_t height, std::size_t first_row) {
  if (!any_missing(index_of_position)) return;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* row = positions.row(r);
    for (std::size_t c = 0; c < positions.cols; ++c) {
      if (index_of_position[row[c]] < 0) {
        const pixel& p = choice.counted[row[c]];
        tvk_fail(fault::internal, "color not found?!?  row=%d col=%d  r=%d g=%d b=%d", static_cast<int>(first_row + r),
                  static_cast<int>(c), static_cast<int>(p.r), static_cast<int>(p.g), static_cast<int>(p.b));
      }
    }
  }
}
