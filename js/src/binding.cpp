// The WebAssembly module under the npm package: the library's conversions on
// bytes and pictures in the module's memory, for index.js to call. Every
// call fills a result record that the JavaScript side reads and then
// releases; a failure the library would end the process on is caught and
// its message kept in the record, so nothing is printed and nothing exits.
// It builds natively too (scalar loops in place of SIMD128), for the fuzz
// targets that call its entry points.
#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE
#endif
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "converter/converter.h"
#include "quantizer/quantizer.h"
#include "support/platform.h"

namespace {

// What a call gives back, laid out for the JavaScript side: four-byte fields
// from offset 0 (read by index.js), then the message.
struct sr_result {
  std::uint8_t* data = nullptr;    // 0: the main result: a file, or RGBA pixels
  std::uint32_t size = 0;          // 4
  std::uint8_t* extra = nullptr;   // 8: colour map or palette, red, green, blue an entry
  std::uint32_t extra_size = 0;    // 12
  std::uint8_t* pixels = nullptr;  // 16: the reduced picture's RGBA pixels
  std::uint32_t pixels_size = 0;   // 20
  std::int32_t facts[12] = {};     // 24: width, height, depth, type, maptype, maplength, length, kind,
                                   //     data offset, data bytes, oddities (see data_facts), raster bytes
  char message[1024] = "";         // 72: the failure's message, "" after success
};
// The offsets index.js reads, where pointers take four bytes (WebAssembly).
static_assert(sizeof(void*) != 4 || (offsetof(sr_result, facts) == 24 && offsetof(sr_result, message) == 72));

// What the library's exit handler throws in place of ending the process.
struct library_exit {};

struct free_block {
  void operator()(void* p) const noexcept { std::free(p); }
};
using block = std::unique_ptr<std::uint8_t, free_block>;

block allocate(std::size_t bytes) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (p == nullptr) throw std::bad_alloc();
  return block(p);
}

struct stream_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using stream = std::unique_ptr<std::FILE, stream_closer>;

stream open_bytes(const std::uint8_t* data, std::size_t size) {
  stream in(platform_open_memory(data, size));
  if (!in) throw std::bad_alloc();
  return in;
}

void release(sr_result* r) noexcept {
  std::free(r->data);
  std::free(r->extra);
  std::free(r->pixels);
  r->data = r->extra = r->pixels = nullptr;
  r->size = r->extra_size = r->pixels_size = 0;
}

void set_message(sr_result* r, const char* text) noexcept {
  std::snprintf(r->message, sizeof r->message, "%s", text);
}

// Runs f with the library's messages kept, the record empty at first; 0 on
// success, 1 with the message in the record (and nothing else) on failure.
template <class F>
int run(sr_result* r, F&& f) noexcept {
  std::construct_at(r);  // the caller's memory, as malloc gave it
  tvk_message_capture capture;
  try {
    f();
    return 0;
  } catch (const library_exit&) {
    set_message(r, capture.fatal_message());
  } catch (const std::bad_alloc&) {
    set_message(r, "out of memory");
  } catch (...) {
    set_message(r, "internal error");
  }
  release(r);
  return 1;
}

// Hands the bytes a sink holds to the record.
void put_output(sr_result* r, platform_memory_sink& sink) {
  std::size_t size = 0;
  r->data = sink.take(&size);
  if (r->data == nullptr) throw std::bad_alloc();
  r->size = static_cast<std::uint32_t>(size);
}

// RGBA pixels, four bytes each, to red, green, blue: alpha is dropped. Four
// pixels a step, each storing 16 bytes of which the last 4 the next step
// writes again; the last pixels one at a time.
void rgba_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  std::size_t i = 0;
#ifdef __wasm_simd128__
  const v128_t pack = wasm_i8x16_make(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (; i + 6 <= n; i += 4) {  // the store reaches 4 bytes into pixel i + 4
    wasm_v128_store(out + 3 * i, wasm_i8x16_swizzle(wasm_v128_load(in + 4 * i), pack));
  }
#endif
  for (; i < n; ++i) {
    out[3 * i] = in[4 * i];
    out[3 * i + 1] = in[4 * i + 1];
    out[3 * i + 2] = in[4 * i + 2];
  }
}

// A picture's RGBA pixels as 8-bit red, green, blue samples.
block rgb_of(const std::uint8_t* rgba, std::size_t width, std::size_t height) {
  if (height != 0 && width > SIZE_MAX / 3 / height) throw std::bad_alloc();
  block rgb = allocate(width * height * 3);
  rgba_to_rgb(rgba, rgb.get(), width * height);
  return rgb;
}

picture_view rgb_view(const std::uint8_t* rgb, std::size_t width, std::size_t height) {
  picture_view v;
  v.samples = picture_samples::rgb8;
  v.width = width;
  v.height = height;
  v.data = rgb;
  v.stride = width * 3;
  return v;
}

std::uint32_t rgba(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  return std::uint32_t{red} | std::uint32_t{green} << 8 | std::uint32_t{blue} << 16 | 0xff000000u;
}

// Widens the `n` red, green, blue pixels at the start of `row` to RGBA in
// place, four pixels a step from the last: each step reads its 12 bytes
// (and 4 more, of pixels not yet widened) before it writes 16 over them and
// past, where only pixels already read lay.
void widen_rgb_row(std::uint8_t* row, std::size_t n) noexcept {
  std::size_t x = n;
  const auto widen_one = [&] {
    --x;
    const std::uint32_t value = rgba(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    std::memcpy(row + 4 * x, &value, 4);
  };
#ifdef __wasm_simd128__
  const v128_t spread = wasm_i8x16_make(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const v128_t opaque = wasm_i32x4_splat(static_cast<std::int32_t>(0xff000000u));
  // Pixels past the last whole step of four, and the step whose 16-byte
  // read would pass the row's end, go one at a time.
  while (x > 0 && (x % 4 != 0 || 3 * x + 4 > 3 * n)) widen_one();
  while (x >= 4) {
    x -= 4;
    const v128_t in = wasm_v128_load(row + 3 * x);
    wasm_v128_store(row + 4 * x, wasm_v128_or(wasm_i8x16_swizzle(in, spread), opaque));
  }
#endif
  while (x > 0) widen_one();  // all of them, without SIMD128
}

// Widens each of `height` rows, whose `width` pixels lie at the start of
// their `stride` bytes as `kind` says (a byte a pixel through `table`, or
// three bytes red, green, blue), to RGBA in place: from each row's last
// pixel to its first, so that no byte is written before it is read.
void widen_rows(std::uint8_t* rows, std::size_t width, std::size_t height, std::size_t stride, picture_kind kind,
                const std::array<std::uint32_t, 256>& table) noexcept {
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = rows + y * stride;
    if (kind == picture_kind::rgb) {
      widen_rgb_row(row, width);
      continue;
    }
    for (std::size_t x = width; x-- > 0;) std::memcpy(row + 4 * x, &table[row[x]], 4);
  }
}

// Oddities of a rasterfile's image data, a bit each.
constexpr std::int32_t pad_bits_set = 1;   // bits after a row's last pixel that are not 0
constexpr std::int32_t data_short = 2;     // the data ends before it fills the image

// What the image data section at `data` (what is left of the file) holds
// for a raster of `height` rows of `linebytes`: how many of its bytes make
// the image (for run-length data, the groups up to the one that fills it),
// and its oddities. Rows are decoded one at a time into `row`.
struct data_facts {
  std::size_t bytes = 0;
  std::int32_t oddities = 0;
};

// Whether a row's bits after the first `bits` are all 0.
bool pad_clear(const std::uint8_t* row, std::size_t linebytes, std::size_t bits) noexcept {
  std::size_t at = bits / 8;
  if (bits % 8 != 0) {
    if ((row[at] & (0xffu >> (bits % 8))) != 0) return false;
    ++at;
  }
  for (; at < linebytes; ++at) {
    if (row[at] != 0) return false;
  }
  return true;
}

data_facts inspect_data(std::span<const std::uint8_t> data, const raster_header& h, std::size_t linebytes) {
  const auto height = static_cast<std::size_t>(h.height);
  const std::size_t bits = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.depth);
  data_facts facts;
  const bool padded = bits < linebytes * 8;
  if (h.type != RT_BYTE_ENCODED) {
    const std::size_t rows = std::min(height, linebytes == 0 ? height : data.size() / linebytes);
    facts.bytes = std::min(data.size(), height * linebytes);
    if (rows < height) facts.oddities |= data_short;
    for (std::size_t y = 0; padded && y < rows; ++y) {
      if (!pad_clear(data.data() + y * linebytes, linebytes, bits)) {
        facts.oddities |= pad_bits_set;
        break;
      }
    }
    return facts;
  }
  std::vector<std::uint8_t> row(linebytes);
  rle_decoder decoder;
  decoder.feed(data.data(), data.data() + data.size());
  for (std::size_t y = 0; y < height; ++y) {
    if (decoder.decode(row.data(), linebytes, true) < linebytes) {
      facts.oddities |= data_short;
      break;
    }
    if (padded && !pad_clear(row.data(), linebytes, bits)) facts.oddities |= pad_bits_set;
  }
  facts.bytes = static_cast<std::size_t>(decoder.pos() - data.data());
  return facts;
}

// Decodes the rasterfile in `bytes` as dsunras does, its output dropped, so
// that what it refuses is refused with its message.
void check_as_dsunras(const std::uint8_t* bytes, std::size_t size) {
  const stream in = open_bytes(bytes, size);
  const stream out(platform_open_discard());
  if (!out) throw std::bad_alloc();
  dsunras_write(in.get(), out.get(), false);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void sr_init() {
  tvk_set_exit_handler([](int) { throw library_exit{}; });
}

EMSCRIPTEN_KEEPALIVE const char* sr_version() { return tvk_version(); }

EMSCRIPTEN_KEEPALIVE std::size_t sr_result_bytes() { return sizeof(sr_result); }

EMSCRIPTEN_KEEPALIVE void sr_release(sr_result* r) { release(r); }

// The rasterfile csunras writes for the PNM image in `pnm` (run-length
// encoded unless `rle` is 0).
EMSCRIPTEN_KEEPALIVE int sr_encode_pnm(const std::uint8_t* pnm, std::size_t size, int rle, sr_result* r) {
  return run(r, [&] {
    const stream in = open_bytes(pnm, size);
    platform_memory_sink out;
    csunras_write_stream(in.get(), out.stream(), rle != 0 ? RT_BYTE_ENCODED : RT_STANDARD);
    put_output(r, out);
  });
}

// The rasterfile csunras writes for the PPM image of a picture's RGBA
// pixels (alpha ignored).
EMSCRIPTEN_KEEPALIVE int sr_encode_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int rle,
                                        sr_result* r) {
  return run(r, [&] {
    block rgb = rgb_of(pixels, width, height);
    platform_memory_sink out;
    csunras_write_picture(rgb_view(rgb.get(), width, height), out.stream(), rle != 0 ? RT_BYTE_ENCODED : RT_STANDARD);
    rgb.reset();
    put_output(r, out);
  });
}

// The picture of the rasterfile in `bytes` as dsunras reads it, as RGBA
// pixels, with the header's facts and the colour map.
EMSCRIPTEN_KEEPALIVE int sr_decode(const std::uint8_t* bytes, std::size_t size, sr_result* r) {
  return run(r, [&] {
    const stream in = open_bytes(bytes, size);
    const raster_picture picture = dsunras_read_header(in.get());
    const std::size_t width = picture.width();
    const std::size_t height = picture.height();
    // The pixels are made in full size before the data is read. Where the
    // data left cannot fill a raster of the size the header claims, dsunras
    // itself, whose memory grows with the data, says first whether it is
    // refused (encoded data may leave the rest of the image 0).
    const raster_header& claim = picture.header;
    const long at = std::ftell(in.get());
    const std::uint64_t left = at < 0 ? 0 : size - static_cast<std::size_t>(at);
    const std::uint64_t can_fill = claim.type == RT_BYTE_ENCODED ? (left / 3 + 1) * 256 : left;
    const std::uint64_t raster =
        std::uint64_t{height} * static_cast<std::uint64_t>(std::max(pixrect_linebytes(claim.width, claim.depth), 0));
    if (raster > can_fill) check_as_dsunras(bytes, size);
    if (height != 0 && width > SIZE_MAX / 4 / height) throw std::bad_alloc();
    block pixels = allocate(width * height * 4);
    dsunras_read_picture(in.get(), picture, pixels.get(), width * 4);

    std::array<std::uint32_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
      const auto level = static_cast<std::uint8_t>(v);
      table[v] = picture.kind == picture_kind::bilevel ? rgba(level != 0 ? 255 : 0, level != 0 ? 255 : 0, level != 0 ? 255 : 0)
                                                        : rgba(level, level, level);
    }
    const raster_header& h = picture.header;
    if (picture.kind == picture_kind::indexed) {
      const auto entries = static_cast<std::size_t>(picture.map.length);
      block map = allocate(entries * 3);
      for (std::size_t i = 0; i < entries; ++i) {
        for (std::size_t a = 0; a < 3; ++a) map.get()[3 * i + a] = picture.map.map[a][i];
        if (i < 256) table[i] = rgba(map.get()[3 * i], map.get()[3 * i + 1], map.get()[3 * i + 2]);
      }
      r->extra = map.release();
      r->extra_size = static_cast<std::uint32_t>(entries * 3);
    }
    widen_rows(pixels.get(), width, height, width * 4, picture.kind, table);
    r->data = pixels.release();
    r->size = static_cast<std::uint32_t>(width * height * 4);
    const std::size_t offset = static_cast<std::size_t>(at);
    const data_facts data = inspect_data(std::span(bytes + offset, size - offset), h,
                                         static_cast<std::size_t>(pixrect_linebytes(h.width, h.depth)));
    const std::int32_t facts[] = {h.width,
                                  h.height,
                                  h.depth,
                                  h.type,
                                  h.maptype,
                                  h.maplength,
                                  h.length,
                                  static_cast<std::int32_t>(picture.kind),
                                  static_cast<std::int32_t>(offset),
                                  static_cast<std::int32_t>(static_cast<std::uint32_t>(data.bytes)),
                                  data.oddities,
                                  static_cast<std::int32_t>(raster)};
    std::copy(std::begin(facts), std::end(facts), r->facts);
  });
}

// The header of the PNM image in `bytes`, as csunras reads it: format
// code, width, height and maxval in the facts.
EMSCRIPTEN_KEEPALIVE int sr_pnm_header(const std::uint8_t* bytes, std::size_t size, sr_result* r) {
  return run(r, [&] {
    const stream in = open_bytes(bytes, size);
    const pnm_header h = tvk_read_header(in.get());
    const std::int32_t facts[] = {h.format, static_cast<std::int32_t>(h.cols), static_cast<std::int32_t>(h.rows),
                                  static_cast<std::int32_t>(h.maxval)};
    std::copy(std::begin(facts), std::end(facts), r->facts);
  });
}

// The PNM image dsunras writes for the rasterfile in `bytes` (the raw forms,
// or the plain ones when `plain` is not 0).
EMSCRIPTEN_KEEPALIVE int sr_decode_pnm(const std::uint8_t* bytes, std::size_t size, int plain, sr_result* r) {
  return run(r, [&] {
    const stream in = open_bytes(bytes, size);
    platform_memory_sink out;
    if (plain == 0) {
      // The raw image's size is known from the header: its room is made at
      // once, or, where memory cannot hold it, the file is refused as
      // dsunras refuses it, else with "out of memory", before any work.
      const stream header = open_bytes(bytes, size);
      const std::uint64_t need = dsunras_pnm_bytes(dsunras_read_header(header.get()));
      if (need > SIZE_MAX || !out.reserve(static_cast<std::size_t>(need))) {
        check_as_dsunras(bytes, size);
        throw std::bad_alloc();
      }
    }
    dsunras_write(in.get(), out.stream(), plain != 0);
    put_output(r, out);
  });
}

// A picture's RGBA pixels (alpha ignored) reduced to at most `ncolors`
// colours as tintcut reduces the PPM image of them: each pixel's palette
// index (a byte, or two above 256 colours), the palette, and the reduced
// picture's RGBA pixels.
EMSCRIPTEN_KEEPALIVE int sr_quantize_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                          int ncolors, int dither, sr_result* r) {
  return run(r, [&] {
    const std::size_t n = std::size_t{width} * height;
    const std::size_t index_bytes = ncolors <= 256 ? 1 : 2;
    if (height != 0 && width > SIZE_MAX / 4 / height) throw std::bad_alloc();
    block rgb = rgb_of(pixels, width, height);
    block indices = allocate(n * index_bytes);
    const std::vector<pixel> palette = quantize_picture(rgb_view(rgb.get(), width, height), ncolors, dither != 0,
                                                        indices.get(), width * index_bytes);
    rgb.reset();
    block colours = allocate(palette.size() * 3);
    std::vector<std::uint32_t> table(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      const pixel& p = palette[i];
      colours.get()[3 * i] = static_cast<std::uint8_t>(p.r);
      colours.get()[3 * i + 1] = static_cast<std::uint8_t>(p.g);
      colours.get()[3 * i + 2] = static_cast<std::uint8_t>(p.b);
      table[i] = rgba(colours.get()[3 * i], colours.get()[3 * i + 1], colours.get()[3 * i + 2]);
    }
    block reduced = allocate(n * 4);
    std::uint8_t* out = reduced.get();
    const std::uint8_t* index = indices.get();
    if (index_bytes == 1) {
      for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, &table[index[i]], 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t wide;
        std::memcpy(&wide, index + 2 * i, 2);
        std::memcpy(out + 4 * i, &table[wide], 4);
      }
    }
    r->data = indices.release();
    r->size = static_cast<std::uint32_t>(n * index_bytes);
    r->extra = colours.release();
    r->extra_size = static_cast<std::uint32_t>(palette.size() * 3);
    r->pixels = reduced.release();
    r->pixels_size = static_cast<std::uint32_t>(n * 4);
    r->facts[0] = static_cast<std::int32_t>(width);
    r->facts[1] = static_cast<std::int32_t>(height);
  });
}

// The PNM image tintcut writes for the PNM image in `pnm`.
EMSCRIPTEN_KEEPALIVE int sr_quantize_pnm(const std::uint8_t* pnm, std::size_t size, int ncolors, int dither,
                                         sr_result* r) {
  return run(r, [&] {
    const stream in = open_bytes(pnm, size);
    platform_memory_sink out;
    tintcut_write_stream(in.get(), out.stream(), ncolors, dither != 0);
    put_output(r, out);
  });
}

}  // extern "C"
