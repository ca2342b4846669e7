// The C API's pixels: rasterfiles and PNM images decoded into the caller's
// format, pictures in the caller's memory written and reduced.
#include "capi/internal.h"

#include <string>

#ifdef __SSSE3__
#include <tmmintrin.h>
#endif

namespace sunras_capi {

// ---- Pixels in the caller's format --------------------------------------------------

std::uint32_t rgba(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  return std::uint32_t{red} | std::uint32_t{green} << 8 | std::uint32_t{blue} << 16 | 0xff000000u;
}

std::size_t native_pixel_bytes(picture_kind kind) noexcept { return kind == picture_kind::rgb ? 3 : 1; }

// Whether a picture of `kind` (with an all-grey map: `map_grey`) decodes
// in `format`.
bool format_suits(picture_kind kind, bool map_grey, int format) noexcept {
  switch (format) {
    case SUNRAS_FORMAT_NATIVE:
    case SUNRAS_FORMAT_RGBA8:
    case SUNRAS_FORMAT_RGB8: return true;
    case SUNRAS_FORMAT_GREY8:
      return kind == picture_kind::bilevel || kind == picture_kind::grey || (kind == picture_kind::indexed && map_grey);
    case SUNRAS_FORMAT_INDEX8: return kind == picture_kind::indexed;
    case SUNRAS_FORMAT_BILEVEL8:
    case SUNRAS_FORMAT_BITS1: return kind == picture_kind::bilevel;
    default: return false;
  }
}

std::size_t out_pixel_bytes(picture_kind kind, int format) noexcept {
  if (format == SUNRAS_FORMAT_NATIVE) return native_pixel_bytes(kind);
  return sunras_format_pixel_bytes(format);
}

// A row's bytes in `format`, in 64 bits: eight pixels a byte for BITS1.
std::uint64_t out_row_bytes(picture_kind kind, int format, std::uint64_t width) noexcept {
  if (format == SUNRAS_FORMAT_BITS1) return (width + 7) / 8;
  return width * out_pixel_bytes(kind, format);
}

// A row's bytes in `format`, and those of `rows` rows, counted in 64 bits:
// refused where they exceed what this machine's memory can address (32-bit
// systems, WebAssembly), so that no size wraps.
std::size_t addressable_row(const raster_picture& picture, int format, std::uint64_t rows) {
  const std::uint64_t row = out_row_bytes(picture.kind, format, picture.width());
  const std::uint64_t height = rows;
  if (row > SIZE_MAX || (height != 0 && row > SIZE_MAX / height)) {
    fail(kTooLargeForMachine);
  }
  return static_cast<std::size_t>(row);
}

// Turns rows of the picture's own samples into the caller's format: a
// row of native pixels (`in`) into another row's memory (`out`), front to
// back, so that the loops vectorize.
class row_widener {
 public:
  row_widener(const sunras_ctx* ctx, picture_kind kind, int format) : kind_(kind), format_(format) {
    for (unsigned v = 0; v < 256; ++v) {
      const auto level = static_cast<std::uint8_t>(kind == picture_kind::bilevel ? (v != 0 ? 255 : 0) : v);
      table_[v] = rgba(level, level, level);
    }
    if (kind == picture_kind::indexed) {
      for (std::size_t i = 0; i < std::min<std::size_t>(ctx->map_entries, 256); ++i) {
        table_[i] = rgba(ctx->map[3 * i], ctx->map[3 * i + 1], ctx->map[3 * i + 2]);
      }
    }
    for (unsigned v = 0; v < 256; ++v) grey_[v] = static_cast<std::uint8_t>(table_[v]);
    // A map of the levels in order (as csunras writes for a PGM image): the
    // indices are the levels. Indices past the map are refused before rows
    // are widened.
    if (kind == picture_kind::indexed) {
      const std::size_t entries = std::min<std::size_t>(ctx->map_entries, 256);
      identity_ = true;
      for (std::size_t i = 0; i < entries; ++i) {
        identity_ = identity_ && ctx->map[3 * i] == i && ctx->map[3 * i + 1] == i && ctx->map[3 * i + 2] == i;
      }
    }
  }

  bool changes() const noexcept {
    if (format_ == SUNRAS_FORMAT_NATIVE || format_ == SUNRAS_FORMAT_INDEX8 || format_ == SUNRAS_FORMAT_BILEVEL8) {
      return false;
    }
    return !(format_ == SUNRAS_FORMAT_RGB8 && kind_ == picture_kind::rgb) &&
           !(format_ == SUNRAS_FORMAT_GREY8 && (kind_ == picture_kind::grey || identity_));
  }

  void widen(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    if (kind_ == picture_kind::rgb) {  // to RGBA8: RGB8 does not change
      std::size_t x = 0;
#if defined(__SSSE3__)
      // Four pixels a step where SSSE3 (or WebAssembly's SIMD128) is at
      // hand: one byte shuffle of a 16-byte load, alpha set by an or.
      const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
      for (; x + 6 <= width; x += 4) {  // the load reaches into pixel x + 5
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
      }
#endif
      if constexpr (std::endian::native == std::endian::little) {
        // A pixel's three samples and the next pixel's first read as one
        // word, the fourth byte made alpha: all but the last pixel.
        for (; x + 1 < width; ++x) {
          std::uint32_t value;
          std::memcpy(&value, in + 3 * x, 4);
          value |= 0xff000000u;
          std::memcpy(out + 4 * x, &value, 4);
        }
      }
      for (; x < width; ++x) {
        out[4 * x] = in[3 * x];
        out[4 * x + 1] = in[3 * x + 1];
        out[4 * x + 2] = in[3 * x + 2];
        out[4 * x + 3] = 0xff;
      }
      return;
    }
    switch (format_) {
      case SUNRAS_FORMAT_RGBA8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 4 * x, &table_[in[x]], 4);
        break;
      case SUNRAS_FORMAT_RGB8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, &table_[in[x]], 3);
        break;
      case SUNRAS_FORMAT_BITS1:  // a row at a time (whole pictures and bands take the file's bits as they lie)
        std::memset(out, 0, (width + 7) / 8);
        for (std::size_t x = 0; x < width; ++x) {
          if (in[x] == 0) out[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));  // 1 black
        }
        break;
      default:  // GREY8
        look_up_bytes(in, out, width, grey_.data());
        break;
    }
  }

 private:
  // out[x] = table[in[x]]: a byte a load, eight a step. Left scalar: as
  // vectors the compiler makes gathers of it, some three times slower.
#if defined(__GNUC__) && !defined(__clang__)
  __attribute__((optimize("no-tree-vectorize")))
#endif
  static void look_up_bytes(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t n,
                            const std::uint8_t* __restrict table) noexcept {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
      out[x] = table[in[x]];
      out[x + 1] = table[in[x + 1]];
      out[x + 2] = table[in[x + 2]];
      out[x + 3] = table[in[x + 3]];
      out[x + 4] = table[in[x + 4]];
      out[x + 5] = table[in[x + 5]];
      out[x + 6] = table[in[x + 6]];
      out[x + 7] = table[in[x + 7]];
    }
    for (; x < n; ++x) out[x] = table[in[x]];
  }

  picture_kind kind_;
  int format_;
  std::array<std::uint32_t, 256> table_{};
  std::array<std::uint8_t, 256> grey_{};  // the table's levels, for GREY8
  bool identity_ = false;                  // an indexed picture's map is the levels in order
};

// ---- Pictures given by the caller -------------------------------------------------------

using block = std::unique_ptr<std::uint8_t, platform_block_deleter>;

// An RGBA8 picture's red, green and blue, in a block (on huge pages where
// there are some, since a large malloc is fresh pages on every call).
void copy_rgb_of_rgba(const picture_view& rgba, block& rgb) {
  const std::size_t width = rgba.width;
  rgb.reset(static_cast<std::uint8_t*>(platform_allocate_block(std::max<std::size_t>(width * rgba.height * 3, 1))));
  if (!rgb) throw std::bad_alloc();
  for (std::size_t y = 0; y < rgba.height; ++y) {
    const std::uint8_t* in = rgba.data + y * rgba.stride;
    std::uint8_t* out = rgb.get() + y * width * 3;
    std::size_t x = 0;
    // Four bytes stored for each pixel's three, the fourth overwritten by
    // the next pixel: all but the last pixel.
    for (; x + 1 < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 4);
    for (; x < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
  }
}

// The samples of a caller's format as the layers below name them; RGBA8 is
// given to them as RGB8.
picture_samples samples_of(int format) {
  switch (format) {
    case SUNRAS_FORMAT_BILEVEL8: return picture_samples::bilevel;
    case SUNRAS_FORMAT_GREY8: return picture_samples::grey8;
    case SUNRAS_FORMAT_GREY16: return picture_samples::grey16;
    case SUNRAS_FORMAT_RGB8:
    case SUNRAS_FORMAT_RGBA8: return picture_samples::rgb8;
    case SUNRAS_FORMAT_RGB16: return picture_samples::rgb16;
    case SUNRAS_FORMAT_INDEX8: return picture_samples::indexed;
    default: fail(SUNRAS_ERROR_ARGUMENT, "unknown pixel format");
  }
}

// The caller's picture as the layers below take it, checked against the
// limits; RGBA8 copied to RGB8 into `rgb`.
picture_view view_of(const sunras_ctx* ctx, const sunras_picture& picture, block& rgb) {
  const sunras_picture* p = &picture;
  const std::size_t pixel_bytes = sunras_format_pixel_bytes(p->format);
  if (pixel_bytes == 0) fail(SUNRAS_ERROR_ARGUMENT, "unknown pixel format");
  const std::size_t width = p->width;
  const std::size_t height = p->height;
  if (height != 0 && width > SIZE_MAX / 8 / height) fail(SUNRAS_ERROR_LIMIT, "the picture is too large");
  check_limits(ctx, width, height, std::uint64_t{width} * height * pixel_bytes);
  if (height != 0 && width != 0 && (p->pixels == nullptr || p->stride < width * pixel_bytes)) {
    fail(SUNRAS_ERROR_ARGUMENT, "the picture's pixels or stride do not hold its rows");
  }
  picture_view v;
  v.width = width;
  v.height = height;
  v.data = static_cast<const std::uint8_t*>(p->pixels);
  v.stride = p->stride;
  v.samples = samples_of(p->format);
  if (p->format == SUNRAS_FORMAT_INDEX8) {
    if (p->palette_entries > 256 || (p->palette_entries != 0 && p->palette == nullptr)) {
      fail(SUNRAS_ERROR_ARGUMENT, "the palette holds at most 256 entries");
    }
    v.palette = {p->palette, std::size_t{p->palette_entries} * 3};
  } else if (p->format == SUNRAS_FORMAT_RGBA8) {
    copy_rgb_of_rgba(v, rgb);
    v.data = rgb.get();
    v.stride = width * 3;
  }
  return v;
}

// Refuses a picture whose raster no rasterfile can hold (over 2^31 - 1
// bytes) at the least depth its format may take: 1 bit for bilevel, else 8.
void refuse_beyond_rasterfile(const sunras_picture& p) {
  const std::int32_t depth = p.format == SUNRAS_FORMAT_BILEVEL8 ? 1 : 8;
  if (!raster_fits(p.width, p.height, depth)) fail(kTooLargeForRasterfile);
}

std::int32_t raster_type(unsigned options) {
  if ((options & ~SUNRAS_STANDARD) != 0) fail(SUNRAS_ERROR_ARGUMENT, "unknown option");
  return options == SUNRAS_STANDARD ? RT_STANDARD : RT_BYTE_ENCODED;
}

// Turns rows of a PNM image, in its form, into the pixels of the rasterfile
// csunras writes for it: bilevel as is, grey levels rescaled with the
// truncating rule and colour samples with the rounding one, then spread to
// the caller's format.
class pnm_widener {
 public:
  pnm_widener(const pnm_header& h, int format) : form_(h.form()), format_(format) {
    const bool grey = form_ == pixel_form::grey8 || form_ == pixel_form::grey16;
    if (form_ == pixel_form::bits) {
      // Each byte's eight pixels in the format: a 1 bit black, a 0 white.
      const std::size_t px = sunras_format_pixel_bytes(format);
      const std::uint8_t white = format == SUNRAS_FORMAT_BILEVEL8 ? 1 : 255;
      bit_pixels_.assign(256 * 32, 0);
      for (unsigned b = 0; b < 256; ++b) {
        for (unsigned k = 0; k < 8; ++k) {
          const std::uint8_t level = (b >> (7 - k) & 1) != 0 ? 0 : white;
          std::uint8_t* p = bit_pixels_.data() + 32 * b + px * k;
          for (std::size_t c = 0; c < std::min<std::size_t>(px, 3); ++c) p[c] = level;
          if (px == 4) p[3] = 0xff;
        }
      }
    }
    if (form_ != pixel_form::bits) {
      scale_.resize(std::size_t{h.maxval} + 1);
      for (std::uint32_t v = 0; v <= h.maxval; ++v) {
        scale_[v] = static_cast<std::uint8_t>(grey ? rescale_grey_sample(v, h.maxval) : rescale_color_sample(v, h.maxval));
      }
    }
  }

  void widen(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    const auto sample16 = [&](std::size_t i) { return scale_[std::uint32_t{in[2 * i]} << 8 | in[2 * i + 1]]; };
    switch (form_) {
      case pixel_form::bits: {
        // Eight pixels a byte of input, from a table of each byte's pixels;
        // the last byte's alone.
        const std::size_t px = sunras_format_pixel_bytes(format_);
        const std::size_t whole = width / 8;
        for (std::size_t i = 0; i < whole; ++i) std::memcpy(out + 8 * px * i, bit_pixels_.data() + 32 * in[i], 8 * px);
        const std::uint8_t white = format_ == SUNRAS_FORMAT_BILEVEL8 ? 1 : 255;
        const std::size_t done = whole * 8;
        put_levels([&](std::size_t x) { return (in[(done + x) >> 3] >> (7 - ((done + x) & 7)) & 1) != 0 ? std::uint8_t{0} : white; },
                   out + done * px, width - done);
        break;
      }
      case pixel_form::grey8: put_levels([&](std::size_t x) { return scale_[in[x]]; }, out, width); break;
      case pixel_form::grey16: put_levels(sample16, out, width); break;
      case pixel_form::rgb8: put_colours([&](std::size_t i) { return scale_[in[i]]; }, out, width); break;
      case pixel_form::rgb16: put_colours(sample16, out, width); break;
    }
  }

 private:
  // Pixels of one level each (`level(x)`), in the caller's format: the
  // format chosen once a row, not once a pixel.
  template <class Level>
  void put_levels(Level level, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    switch (format_) {
      case SUNRAS_FORMAT_RGBA8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 4 * x, grey_rgba_[level(x)].data(), 4);
        break;
      case SUNRAS_FORMAT_RGB8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, grey_rgba_[level(x)].data(), 3);
        break;
      default:  // GREY8, BILEVEL8
        for (std::size_t x = 0; x < width; ++x) out[x] = level(x);
        break;
    }
  }

  // Colour pixels of three samples each (`sample(3x)` to `sample(3x + 2)`).
  template <class Sample>
  void put_colours(Sample sample, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    if (format_ == SUNRAS_FORMAT_RGBA8) {
      for (std::size_t x = 0; x < width; ++x) {
        out[4 * x] = sample(3 * x);
        out[4 * x + 1] = sample(3 * x + 1);
        out[4 * x + 2] = sample(3 * x + 2);
        out[4 * x + 3] = 0xff;
      }
    } else {
      for (std::size_t i = 0; i < 3 * width; ++i) out[i] = sample(i);
    }
  }

  pixel_form form_;
  int format_;
  std::vector<std::uint8_t> scale_;  // a sample's 8-bit value, by sample
  std::vector<std::uint8_t> bit_pixels_;  // bits: 32 bytes a byte value, its eight pixels' first
  std::array<std::array<std::uint8_t, 4>, 256> grey_rgba_ = [] {  // a level's RGBA pixel
    std::array<std::array<std::uint8_t, 4>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), 0xff};
    return t;
  }();
};

// Refuses a caller's buffer of `size` bytes that does not hold `height`
// rows of `row` bytes, one every `stride`.
void check_pixel_buffer(const void* pixels, std::size_t stride, std::size_t size, std::size_t row, std::size_t height) {
  if (height != 0 && row != 0 && (pixels == nullptr || stride < row || size < row || (size - row) / stride < height - 1)) {
    fail(SUNRAS_ERROR_ARGUMENT, "the pixel buffer does not hold the picture's rows");
  }
}

// What the decoding calls read first: the header, its facts to `facts` and
// the caller's `info` (checked before), and the format checked against the
// picture.
raster_picture header_for_decoding(sunras_ctx* ctx, std::FILE* stream, int format, sunras_info* info,
                                   sunras_info& facts) {
  raster_picture picture = read_header(ctx, stream, &facts);
  if (info != nullptr) give(info, facts);
  if (!format_suits(picture.kind, picture.kind == picture_kind::indexed && colormap_is_grey(picture.map), format)) fail(SUNRAS_ERROR_FORMAT, "the pixel format does not suit the picture");
  return picture;
}

// Opens the rows object's stream at the file's start and reads the header
// and map again: for opening, and for reading run-length data again from
// its start.
void open_rows_stream(sunras_ctx* ctx, sunras_rows& r, sunras_info* info);

}  // namespace sunras_capi

struct sunras_rows {
  sunras_input in{};  // the caller's, as taken
  int format = 0;
  std::unique_ptr<std::FILE, sunras_capi::file_closer> file;  // a path's file, which can seek
  std::unique_ptr<sunras_capi::input_source> source;          // memory or a read function
  std::unique_ptr<platform_function_stream> function_stream;
  std::FILE* stream = nullptr;
  raster_picture picture;
  std::unique_ptr<dsunras_row_cursor> cursor;
  std::unique_ptr<sunras_capi::row_widener> widener;
  std::vector<std::uint8_t> native;  // a band of the picture's own rows, to widen
  int failed = SUNRAS_OK;            // a failure of the data, given again
  std::string message;
};

namespace sunras_capi {

void open_rows_stream(sunras_ctx* ctx, sunras_rows& r, sunras_info* info) {
  if (r.source && r.in.read != nullptr) fail(SUNRAS_ERROR_ARGUMENT, "the rows of a read function's input are read in order");
  r.cursor.reset();
  if (r.in.read == nullptr && r.in.path != nullptr) {
    if (!r.file) {
      r.file.reset(platform_open_read(r.in.path));
      if (!r.file) tvk_fail(fault::read, "%s: %s", r.in.path, std::strerror(errno));
    } else if (!platform_seek(r.file.get(), 0)) {
      tvk_fail(kRasterReadFailed);
    }
    r.stream = r.file.get();
  } else {
    r.function_stream.reset();
    if (!r.source) r.source = std::make_unique<input_source>(ctx, &r.in);
    r.function_stream = r.source->open(false);
    r.stream = r.function_stream->stream();
  }
  sunras_info facts;
  r.picture = header_for_decoding(ctx, r.stream, r.format, info, facts);
  r.cursor = std::make_unique<dsunras_row_cursor>(r.stream, r.picture);
}

}  // namespace sunras_capi

using namespace sunras_capi;

extern "C" {

size_t sunras_format_pixel_bytes(int format) {
  switch (format) {
    case SUNRAS_FORMAT_RGBA8: return 4;
    case SUNRAS_FORMAT_RGB8: return 3;
    case SUNRAS_FORMAT_GREY8:
    case SUNRAS_FORMAT_INDEX8:
    case SUNRAS_FORMAT_BILEVEL8: return 1;
    case SUNRAS_FORMAT_GREY16: return 2;
    case SUNRAS_FORMAT_RGB16: return 6;
    default: return 0;
  }
}

int sunras_decode_pnm(sunras_ctx* ctx, const sunras_input* in, int format, void* pixels, size_t stride, size_t size,
                      sunras_pnm_info* info) {
  return call(ctx, [&] {
    if (info != nullptr) check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    const pnm_header h = tvk_read_header(stream->stream());
    check_limits(ctx, h.cols, h.rows, std::uint64_t{h.rows} * tvk_row_bytes(h.form(), h.cols));
    const sunras_pnm_info facts = pnm_facts(h);
    if (info != nullptr) give(info, facts);
    const bool suits = format == SUNRAS_FORMAT_RGBA8 || format == SUNRAS_FORMAT_RGB8 ||
                       (format == SUNRAS_FORMAT_GREY8 && facts.kind != SUNRAS_KIND_RGB) ||
                       (format == SUNRAS_FORMAT_BILEVEL8 && facts.kind == SUNRAS_KIND_BILEVEL);
    if (!suits) fail(SUNRAS_ERROR_FORMAT, "the pixel format does not suit the picture");
    const std::uint64_t row64 = std::uint64_t{h.cols} * sunras_format_pixel_bytes(format);
    if (row64 > SIZE_MAX || (h.rows != 0 && row64 > SIZE_MAX / h.rows)) fail(kTooLargeForMachine);
    const auto row = static_cast<std::size_t>(row64);
    check_pixel_buffer(pixels, stride, size, row, h.rows);
    if (row == 0) return;
    pnm_row_reader reader(stream->stream(), h);
    const pnm_widener widener(h, format);
    // A few rows of the image's own form at a time, widened into place.
    const std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(reader.row_bytes(), 1));
    std::vector<std::uint8_t> native;
    auto* out = static_cast<std::uint8_t*>(pixels);
    for (std::size_t y = 0; y < h.rows;) {
      const std::size_t n = std::min(batch, h.rows - y);
      if (native.empty()) native.resize(n * reader.row_bytes());
      reader.read(native.data(), n);
      for (std::size_t i = 0; i < n; ++i) widener.widen(native.data() + i * reader.row_bytes(), out + (y + i) * stride, h.cols);
      y += n;
    }
  });
}

uint64_t sunras_decoded_size(const sunras_info* info, int format) {
  if (info == nullptr || info->width < 0 || info->height < 0 || info->kind < SUNRAS_KIND_BILEVEL || info->kind > SUNRAS_KIND_RGB) {
    return 0;
  }
  const auto kind = static_cast<picture_kind>(info->kind);
  if (!format_suits(kind, info->map_grey != 0, format)) return 0;
  return out_row_bytes(kind, format, static_cast<std::uint32_t>(info->width)) * static_cast<std::uint32_t>(info->height);
}

size_t sunras_row_size(const sunras_info* info, int format) {
  if (info == nullptr || info->width < 0 || info->kind < SUNRAS_KIND_BILEVEL || info->kind > SUNRAS_KIND_RGB) return 0;
  const auto kind = static_cast<picture_kind>(info->kind);
  if (!format_suits(kind, info->map_grey != 0, format)) return 0;
  const std::uint64_t bytes = out_row_bytes(kind, format, static_cast<std::uint32_t>(info->width));
  return bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bytes);
}

int sunras_decode(sunras_ctx* ctx, const sunras_input* in, int format, void* pixels, size_t stride, size_t size,
                  sunras_info* info) {
  return call(ctx, [&] {
    if (info != nullptr) check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    sunras_info facts;
    const raster_picture picture = header_for_decoding(ctx, stream->stream(), format, info, facts);
    const std::size_t width = picture.width();
    const std::size_t height = picture.height();
    refuse_short_data(source, picture.header);
    const std::size_t row = addressable_row(picture, format, picture.height());
    check_pixel_buffer(pixels, stride, size, row, height);
    auto* out = static_cast<std::uint8_t*>(pixels);
    const row_widener widener(ctx, picture.kind, format);
    if (format == SUNRAS_FORMAT_BITS1) {
      // The file's own bits, row by row as they lie.
      dsunras_row_cursor cursor(stream->stream(), picture);
      if (width != 0) cursor.read_bits(height, out, stride);
    } else if (widener.changes() && width != 0) {
      // Each row widened as it is decoded, while its native pixels are in
      // the cache.
      dsunras_read_rows(stream->stream(), picture,
                        [&](std::size_t y, const std::uint8_t* native) { widener.widen(native, out + y * stride, width); });
    } else {
      dsunras_read_picture(stream->stream(), picture, out, stride);
    }
  });
}

int sunras_decode_rows(sunras_ctx* ctx, const sunras_input* in, int format, sunras_row_fn row, void* user,
                       sunras_info* info) {
  return call(ctx, [&] {
    if (row == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no row function");
    if (info != nullptr) check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    sunras_info facts;
    const raster_picture picture = header_for_decoding(ctx, stream->stream(), format, info, facts);
    const std::size_t width = picture.width();
    const row_widener widener(ctx, picture.kind, format);
    refuse_short_data(source, picture.header);
    const std::size_t row_size = addressable_row(picture, format, 1);
    check_limits(ctx, 0, 0, row_size);  // the row held, in the caller's format
    // The row's memory, made once the first row's data has been read.
    std::vector<std::uint8_t> converted;
    dsunras_read_rows(stream->stream(), picture, [&](std::size_t y, const std::uint8_t* native) {
      if (converted.empty()) converted.resize(std::max<std::size_t>(row_size, 1));
      if (widener.changes()) {
        widener.widen(native, converted.data(), width);
      } else {
        std::memcpy(converted.data(), native, picture.row_bytes());
      }
      if (row(user, &facts, static_cast<std::uint32_t>(y), converted.data()) != 0) {
        fail(SUNRAS_ERROR_STOPPED, "the row function stopped the decoding");
      }
    });
  });
}

size_t sunras_encode_bound(uint32_t width, uint32_t height) { return csunras_size_bound(width, height); }

size_t sunras_encode_bound_for(int format, uint32_t width, uint32_t height) {
  switch (format) {
    case SUNRAS_FORMAT_BILEVEL8: return csunras_size_bound(width, height, kDepth1);
    case SUNRAS_FORMAT_GREY8:
    case SUNRAS_FORMAT_GREY16:
    case SUNRAS_FORMAT_INDEX8: return csunras_size_bound(width, height, kDepth1 | kDepth8);
    case SUNRAS_FORMAT_RGB8:
    case SUNRAS_FORMAT_RGBA8:
    case SUNRAS_FORMAT_RGB16: return csunras_size_bound(width, height);
    default: return SIZE_MAX;
  }
}

int sunras_encode(sunras_ctx* ctx, const sunras_picture* picture, unsigned options, sunras_output* out) {
  return call(ctx, [&] {
    const std::int32_t type = raster_type(options);
    const sunras_picture p = taken(picture);
    refuse_beyond_rasterfile(p);
    block rgb;
    const picture_view v = view_of(ctx, p, rgb);
    output_sink sink(ctx, out, kRasterWriteFailed);
    const std::size_t bound = csunras_size_bound(v.width, v.height);
    if (bound != SIZE_MAX) sink.reserve(bound);  // pages not written cost nothing
    try {
      csunras_write_picture(v, sink.stream(), type);
    } catch (const tvk_exit_thrown&) {
      // A picture of more than 256 colours whose 24-bit raster no rasterfile
      // holds: refused with csunras's message, over the format's limit.
      if (!raster_fits(v.width, v.height, 24) && !ctx->output_over_limit) fail(kTooLargeForRasterfile);
      throw;
    }
    rgb.reset();
    sink.finish();
  });
}

int sunras_quantize(sunras_ctx* ctx, const sunras_picture* picture, int colors, int dither, void* indices,
                    size_t index_stride, size_t index_size, void* palette, size_t palette_size,
                    uint32_t* palette_entries) {
  return call(ctx, [&] {
    if (colors < 1 || colors > kMaxPaletteColors) fail(SUNRAS_ERROR_ARGUMENT, "the number of colours must be 1 to 65536");
    const sunras_picture p = taken(picture);
    if (p.format == SUNRAS_FORMAT_BILEVEL8 || p.format == SUNRAS_FORMAT_INDEX8) {
      fail(SUNRAS_ERROR_FORMAT, "only grey and colour pictures are reduced");
    }
    block rgb;
    const picture_view v = view_of(ctx, p, rgb);
    const std::size_t index_bytes = colors <= 256 ? 1 : 2;
    const bool wide = v.samples == picture_samples::grey16 || v.samples == picture_samples::rgb16;
    if (v.height != 0 && v.width != 0 && (indices == nullptr || index_stride < v.width * index_bytes)) {
      fail(SUNRAS_ERROR_ARGUMENT, "the index buffer does not hold the picture's rows");
    }
    if (palette == nullptr || palette_entries == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no palette");
    // The bytes each buffer needs, in 64 bits: the rows' (the last without
    // what its stride leaves after it), and the palette's.
    const std::uint64_t index_need =
        v.height == 0 || v.width == 0 ? 0 : std::uint64_t{index_stride} * (v.height - 1) + std::uint64_t{v.width} * index_bytes;
    const std::uint64_t palette_need = std::uint64_t(colors) * 3 * (wide ? 2 : 1);
    if (index_need > index_size || palette_need > palette_size) {
      char text[160];
      std::snprintf(text, sizeof text, "the %s buffer is too small: it needs %llu bytes",
                    index_need > index_size ? "index" : "palette",
                    static_cast<unsigned long long>(index_need > index_size ? index_need : palette_need));
      fail_formatted(SUNRAS_ERROR_OUTPUT_FULL, text);
    }
    const std::vector<pixel> colours =
        quantize_picture(v, colors, dither != 0, static_cast<std::uint8_t*>(indices), index_stride);
    auto* out = static_cast<std::uint8_t*>(palette);
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const bool grey = v.samples == picture_samples::grey8 || v.samples == picture_samples::grey16;
      const pixel& c = colours[i];
      const std::uint32_t s[3] = {grey ? c.b : c.r, grey ? c.b : c.g, c.b};
      for (std::size_t a = 0; a < 3; ++a) {
        if (wide) {
          const auto v16 = static_cast<std::uint16_t>(s[a]);
          std::memcpy(out + 2 * (3 * i + a), &v16, 2);
        } else {
          out[3 * i + a] = static_cast<std::uint8_t>(s[a]);
        }
      }
    }
    *palette_entries = static_cast<std::uint32_t>(colours.size());
  });
}

int sunras_rows_open(sunras_ctx* ctx, const sunras_input* in, int format, sunras_info* info, sunras_rows** rows) {
  if (rows != nullptr) *rows = nullptr;
  return call(ctx, [&] {
    if (rows == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no rows pointer");
    if (in == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no input");
    if (info != nullptr) check_size(info);
    auto r = std::make_unique<sunras_rows>();
    r->in = taken(in);
    r->format = format;
    open_rows_stream(ctx, *r, info);
    addressable_row(r->picture, format, 1);
    r->widener = std::make_unique<row_widener>(ctx, r->picture.kind, format);
    *rows = r.release();
  });
}

int sunras_rows_read(sunras_ctx* ctx, sunras_rows* rows, uint32_t y, uint32_t n, void* pixels, size_t stride,
                     size_t size) {
  if (ctx != nullptr && rows != nullptr && rows->failed != SUNRAS_OK) {
    set_message(ctx, rows->message.c_str());
    return rows->failed;
  }
  bool data_read = false;
  const int status = call(ctx, [&] {
    if (rows == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no rows");
    sunras_rows& r = *rows;
    const std::size_t height = r.picture.height();
    if (y > height || n > height - y) fail(SUNRAS_ERROR_ARGUMENT, "the rows are beyond the picture");
    const std::size_t row = addressable_row(r.picture, r.format, n);
    check_pixel_buffer(pixels, stride, size, row, n);
    data_read = true;
    if (y < r.cursor->row()) open_rows_stream(ctx, r, nullptr);
    r.cursor->skip_to(y);
    auto* out = static_cast<std::uint8_t*>(pixels);
    const std::size_t width = r.picture.width();
    if (r.format == SUNRAS_FORMAT_BITS1) {
      if (width != 0) r.cursor->read_bits(n, out, stride);
      return;
    }
    if (!r.widener->changes() || width == 0) {
      r.cursor->read(n, out, stride);
      return;
    }
    // A band of the picture's own rows at a time, widened into place.
    const std::size_t native_row = r.picture.row_bytes();
    const std::size_t band = std::min<std::size_t>(n, std::max<std::size_t>(1, (std::size_t{1} << 16) / native_row));
    if (r.native.size() < band * native_row) r.native.resize(band * native_row);
    for (std::size_t done = 0; done < n;) {
      const std::size_t k = std::min(band, n - done);
      r.cursor->read(k, r.native.data(), native_row);
      for (std::size_t i = 0; i < k; ++i) r.widener->widen(r.native.data() + i * native_row, out + (done + i) * stride, width);
      done += k;
    }
  });
  // A failure of the data or the input stands for every later read.
  if (status != SUNRAS_OK && data_read && status != SUNRAS_ERROR_ARGUMENT) {
    rows->failed = status;
    rows->message = sunras_message(ctx);
  }
  return status;
}

void sunras_rows_close(sunras_rows* rows) { delete rows; }

int sunras_pack_rows(sunras_ctx* ctx, const sunras_info* info, const void* pixels, size_t stride, uint32_t n, void* out,
                     size_t size) {
  return call(ctx, [&] {
    if (info == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no info");
    check_size(info);
    const std::int32_t depth = info->depth;
    const bool sane = info->width >= 0 && info->kind >= SUNRAS_KIND_BILEVEL && info->kind <= SUNRAS_KIND_RGB &&
                      (depth == 1 || depth == 8 || depth == 24 || depth == 32) &&
                      static_cast<std::int64_t>(info->row_bytes) == pixrect_linebytes(info->width, depth) &&
                      (info->kind == SUNRAS_KIND_RGB) == (depth >= 24) &&
                      (depth != 24 || info->layout == SUNRAS_LAYOUT_BGR || info->layout == SUNRAS_LAYOUT_RGB) &&
                      (depth != 32 || info->layout == SUNRAS_LAYOUT_XBGR || info->layout == SUNRAS_LAYOUT_XRGB);
    if (!sane) fail(SUNRAS_ERROR_ARGUMENT, "the info is not a rasterfile's");
    const std::size_t width = static_cast<std::uint32_t>(info->width);
    const std::size_t row = width * (info->kind == SUNRAS_KIND_RGB ? 3 : 1);
    if (n != 0 && row != 0 && (pixels == nullptr || stride < row)) fail(SUNRAS_ERROR_ARGUMENT, "the pixels do not hold the rows");
    const std::size_t file_row = info->row_bytes;
    if (n != 0 && (out == nullptr || size / n < file_row)) fail(SUNRAS_ERROR_ARGUMENT, "the output does not hold the rows");
    const std::uint32_t entries = info->kind == SUNRAS_KIND_INDEXED ? info->map_entries : 256;
    const auto* in = static_cast<const std::uint8_t*>(pixels);
    auto* o = static_cast<std::uint8_t*>(out);
    for (std::uint32_t r = 0; r < n; ++r) {
      const std::uint8_t* p = in + r * stride;
      std::uint8_t* f = o + r * file_row;
      std::memset(f, 0, file_row);  // the pad bits and bytes
      if (info->kind != SUNRAS_KIND_RGB) {
        for (std::size_t x = 0; x < width; ++x) {
          if (p[x] >= entries) fail(SUNRAS_ERROR_ARGUMENT, "a colour map index beyond the map");
        }
      }
      if (depth == 1) {
        // A bit a pixel, the leftmost in the high bit: 1 black, or index 1.
        const bool bilevel = info->kind == SUNRAS_KIND_BILEVEL;
        for (std::size_t x = 0; x < width; ++x) {
          if ((bilevel ? p[x] == 0 : p[x] == 1)) f[x >> 3] = static_cast<std::uint8_t>(f[x >> 3] | 0x80u >> (x & 7));
        }
      } else if (depth == 8) {
        std::memcpy(f, p, width);
      } else {
        const bool bgr = info->layout == SUNRAS_LAYOUT_BGR || info->layout == SUNRAS_LAYOUT_XBGR;
        const std::size_t step = depth == 32 ? 4 : 3;
        const std::size_t skip = depth == 32 ? 1 : 0;
        for (std::size_t x = 0; x < width; ++x) {
          std::uint8_t* q = f + x * step + skip;
          q[0] = p[3 * x + (bgr ? 2 : 0)];
          q[1] = p[3 * x + 1];
          q[2] = p[3 * x + (bgr ? 0 : 2)];
        }
      }
    }
  });
}

}  // extern "C"
