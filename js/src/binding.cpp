// The WebAssembly module under the npm package: the library's C API on
// bytes and pictures in the module's memory, for index.js to call. Every
// call fills a result record that the JavaScript side reads and then
// releases; a failure's status and message are kept in the record. It
// builds natively too, for the fuzz targets that call its entry points.
#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE
#endif

#include <sunras/sunras.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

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
  std::int32_t facts[16] = {};     // 24: see put_facts
  char message[1024] = "";         // 88: the failure's message, "" after success
};
// The offsets index.js reads, where pointers take four bytes (WebAssembly).
static_assert(sizeof(void*) != 4 || (offsetof(sr_result, facts) == 24 && offsetof(sr_result, message) == 88));

struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
using context = std::unique_ptr<sunras_ctx, ctx_deleter>;

// A failed call of the library, its message already in the record.
struct call_failed {};

// A result larger than the room the caller has for it (status 2): the
// bytes it needs go in the record's size.
struct too_small {
  std::size_t needed;
};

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

// Runs f with a context of the library's, the record empty at first; 0 on
// success, 1 with the message in the record (and nothing else) on failure,
// 2 with the bytes needed in the size when the result would not fit the
// caller's room.
template <class F>
int run(sr_result* r, F&& f) noexcept {
  std::construct_at(r);  // the caller's memory, as malloc gave it
  try {
    const context ctx(sunras_ctx_new());
    if (!ctx) throw std::bad_alloc();
    f(ctx.get());
    return 0;
  } catch (const too_small& t) {
    release(r);
    r->size = static_cast<std::uint32_t>(std::min<std::size_t>(t.needed, UINT32_MAX));
    return 2;
  } catch (const call_failed&) {
  } catch (const std::bad_alloc&) {
    set_message(r, "out of memory");
  } catch (const std::length_error&) {  // a size past what memory can hold
    set_message(r, "out of memory");
  } catch (...) {
    set_message(r, "internal error");
  }
  release(r);
  return 1;
}

// Ends the call when the library's failed, with its message.
void check(sr_result* r, sunras_ctx* ctx, int status) {
  if (status == SUNRAS_OK) return;
  set_message(r, sunras_message(ctx));
  throw call_failed{};
}

sunras_input memory(const std::uint8_t* bytes, std::size_t size) {
  SUNRAS_INIT(sunras_input, in);
  in.data = bytes;
  in.size = size;
  return in;
}

// The fewest bytes of data a PNM image of `info` can have: raw, its rows;
// plain, a character a pixel (P1) or a digit and a space a sample.
std::uint64_t pnm_data_least(const sunras_pnm_info& info) {
  const std::uint64_t pixels = std::uint64_t{info.width} * info.height;
  if (info.plain == 0) {
    const std::uint64_t row = info.kind == SUNRAS_KIND_BILEVEL ? (std::uint64_t{info.width} + 7) / 8
                              : std::uint64_t{info.width} * (info.kind == SUNRAS_KIND_RGB ? 3 : 1) * (info.maxval > 255 ? 2 : 1);
    return row * info.height;
  }
  if (info.kind == SUNRAS_KIND_BILEVEL) return pixels;
  const std::uint64_t samples = pixels * (info.kind == SUNRAS_KIND_RGB ? 3 : 1);
  return samples == 0 ? 0 : 2 * samples - 1;
}

// Hands output the library allocated to the record.
void put_output(sr_result* r, sunras_output& out) {
  r->data = static_cast<std::uint8_t*>(out.data);
  r->size = static_cast<std::uint32_t>(out.size);
  out.data = nullptr;
}

std::uint8_t* allocate(std::size_t bytes) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

sunras_picture rgba_picture(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
  SUNRAS_INIT(sunras_picture, p);
  p.format = SUNRAS_FORMAT_RGBA8;
  p.width = width;
  p.height = height;
  p.pixels = pixels;
  p.stride = std::size_t{width} * 4;
  return p;
}

// The facts index.js reads: width, height, depth, type, maptype, maplength,
// length, kind, data offset, data bytes, oddities (SUNRAS_ODD_ bits),
// raster bytes, trailing bytes, layout, map_grey, and whether the data was
// examined.
void put_facts(sr_result* r, const sunras_info& info) {
  const auto word = [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX))); };
  const std::int32_t facts[] = {info.width,
                                info.height,
                                info.depth,
                                info.type,
                                info.maptype,
                                info.maplength,
                                info.length,
                                info.kind,
                                word(info.data_offset),
                                word(info.data_bytes),
                                static_cast<std::int32_t>(info.oddities),
                                word(info.raster_bytes),
                                word(info.trailing_bytes),
                                info.layout,
                                info.map_grey,
                                info.data_examined};
  std::copy(std::begin(facts), std::end(facts), r->facts);
}

void put_colormap(sr_result* r, sunras_ctx* ctx) {
  std::uint32_t entries = 0;
  const std::uint8_t* map = sunras_colormap(ctx, &entries);
  if (map == nullptr) return;
  r->extra = allocate(std::size_t{entries} * 3);
  std::memcpy(r->extra, map, std::size_t{entries} * 3);
  r->extra_size = entries * 3;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* sr_version() { return sunras_version(); }

EMSCRIPTEN_KEEPALIVE std::size_t sr_result_bytes() { return sizeof(sr_result); }

EMSCRIPTEN_KEEPALIVE void sr_release(sr_result* r) { release(r); }

EMSCRIPTEN_KEEPALIVE int sr_identify(const std::uint8_t* bytes, std::size_t size) { return sunras_identify(bytes, size); }

// The C API's bound for a picture of `format` (SUNRAS_FORMAT_): SIZE_MAX
// where no rasterfile holds it or it passes this memory's 4 GiB.
EMSCRIPTEN_KEEPALIVE std::size_t sr_encode_bound(int format, std::uint32_t width, std::uint32_t height) {
  return sunras_encode_bound_for(format, width, height);
}

EMSCRIPTEN_KEEPALIVE const char* sr_type_name(std::int32_t type) { return sunras_type_name(type); }

// The library's names of kinds, layouts and oddity bits.
EMSCRIPTEN_KEEPALIVE const char* sr_kind_name(int kind) { return sunras_kind_name(kind); }
EMSCRIPTEN_KEEPALIVE const char* sr_layout_name(int layout) { return sunras_layout_name(layout); }
EMSCRIPTEN_KEEPALIVE const char* sr_oddity_name(std::uint32_t bit) { return sunras_oddity_name(bit); }

// The RGBA pixels of the PNM image in `bytes`: those of the rasterfile
// csunras writes for it, decoded; its width and height in the facts;
// status 2 before any decoding when they need more than `room` bytes
// (SIZE_MAX: any).
EMSCRIPTEN_KEEPALIVE int sr_pnm_pixels(const std::uint8_t* bytes, std::size_t size, std::size_t room, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(bytes, size);
    SUNRAS_INIT(sunras_pnm_info, info);
    check(r, ctx, sunras_read_pnm_header(ctx, &in, &info));
    const std::uint64_t need = std::uint64_t{info.width} * 4 * info.height;
    if (room != SIZE_MAX && need > room) throw too_small{need > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(need)};
    // A header that claims more data than the bytes can hold is refused
    // with csunras's message, which converting it (into nothing) gives,
    // before any memory is taken for its pixels.
    if (pnm_data_least(info) > size) {
      SUNRAS_INIT(sunras_output, nowhere);
      nowhere.write = [](void*, const void*, std::size_t) { return 0; };
      check(r, ctx, sunras_convert_pnm(ctx, &in, SUNRAS_STANDARD, &nowhere));
    }
    if (need > UINT32_MAX - 1) throw std::bad_alloc();  // past this memory's 4 GiB
    r->data = allocate(static_cast<std::size_t>(need));
    check(r, ctx, sunras_decode_pnm(ctx, &in, SUNRAS_FORMAT_RGBA8, r->data, std::size_t{info.width} * 4,
                                    static_cast<std::size_t>(need), nullptr));
    r->size = static_cast<std::uint32_t>(need);
    r->facts[0] = static_cast<std::int32_t>(info.width);
    r->facts[1] = static_cast<std::int32_t>(info.height);
  });
}

// The rasterfile csunras writes for the PNM image in `pnm` (run-length
// encoded unless `rle` is 0).
EMSCRIPTEN_KEEPALIVE int sr_encode_pnm(const std::uint8_t* pnm, std::size_t size, int rle, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(pnm, size);
    SUNRAS_INIT(sunras_output, out);
    check(r, ctx, sunras_convert_pnm(ctx, &in, rle != 0 ? SUNRAS_RLE : SUNRAS_STANDARD, &out));
    put_output(r, out);
  });
}

// The rasterfile csunras writes for the PPM image of a picture's RGBA
// pixels (alpha ignored).
EMSCRIPTEN_KEEPALIVE int sr_encode_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int rle,
                                        sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_picture picture = rgba_picture(pixels, width, height);
    SUNRAS_INIT(sunras_output, out);
    check(r, ctx, sunras_encode(ctx, &picture, rle != 0 ? SUNRAS_RLE : SUNRAS_STANDARD, &out));
    put_output(r, out);
  });
}

// The facts of the rasterfile in `bytes`, its data read through, and its
// colour map.
EMSCRIPTEN_KEEPALIVE int sr_inspect(const std::uint8_t* bytes, std::size_t size, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(bytes, size);
    SUNRAS_INIT(sunras_info, info);
    check(r, ctx, sunras_inspect(ctx, &in, &info));
    put_facts(r, info);
    put_colormap(r, ctx);
  });
}

// The picture of the rasterfile in `bytes` as dsunras reads it, as RGBA
// pixels, with its facts and its colour map; status 2 before any decoding
// when the pixels need more than `room` bytes (SIZE_MAX: any).
EMSCRIPTEN_KEEPALIVE int sr_decode(const std::uint8_t* bytes, std::size_t size, std::size_t room, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(bytes, size);
    SUNRAS_INIT(sunras_info, info);
    check(r, ctx, sunras_inspect(ctx, &in, &info));
    const auto width = static_cast<std::size_t>(info.width);
    const auto height = static_cast<std::size_t>(info.height);
    const bool addressable = height == 0 || width <= SIZE_MAX / 4 / height;
    // Where the picture is past this memory, a row that fits still has its
    // size (the library refuses a row that does not).
    const std::size_t row = width <= SIZE_MAX / 4 ? width * 4 : SIZE_MAX;
    if (room != SIZE_MAX && (!addressable || row * height > room)) throw too_small{addressable ? row * height : SIZE_MAX};
    if ((info.oddities & SUNRAS_ODD_DATA_SHORT) == 0) {
      // The data fills the picture: its memory is made at once.
      if (!addressable) throw std::bad_alloc();
      r->data = allocate(row * height);
      check(r, ctx, sunras_decode(ctx, &in, SUNRAS_FORMAT_RGBA8, r->data, row, row * height, nullptr));
    } else {
      // The data ends early, and a short file may claim a huge picture:
      // rows are kept as they come, so that memory follows the rows decoded
      // and a file refused for its data is refused with dsunras's message
      // before memory for the whole picture is sought.
      struct rows_kept {
        std::vector<std::uint8_t> bytes;
        std::size_t row;
      } kept{{}, row};
      const auto keep = [](void* user, const sunras_info*, std::uint32_t, const std::uint8_t* pixels) {
        auto* k = static_cast<rows_kept*>(user);
        try {
          k->bytes.insert(k->bytes.end(), pixels, pixels + k->row);
        } catch (...) {  // out of memory, or past what a vector can hold
          return 1;
        }
        return 0;
      };
      const int status = sunras_decode_rows(ctx, &in, SUNRAS_FORMAT_RGBA8, keep, &kept, nullptr);
      if (status == SUNRAS_ERROR_STOPPED) throw std::bad_alloc();
      check(r, ctx, status);
      r->data = allocate(kept.bytes.size());
      if (!kept.bytes.empty()) std::memcpy(r->data, kept.bytes.data(), kept.bytes.size());
    }
    r->size = static_cast<std::uint32_t>(row * height);
    put_facts(r, info);
    put_colormap(r, ctx);
  });
}

// The most bytes sr_decode_pnm gives for the rasterfile in `bytes`, from
// its header, in the record's size: the C API's bound for the PNM form the
// file becomes (PBM, PGM or PPM, raw or plain).
EMSCRIPTEN_KEEPALIVE int sr_decode_pnm_bound(const std::uint8_t* bytes, std::size_t size, int plain, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(bytes, size);
    SUNRAS_INIT(sunras_info, info);
    check(r, ctx, sunras_read_header(ctx, &in, &info));
    const std::size_t bound = sunras_pnm_bound(&info, plain);
    if (bound > UINT32_MAX - 1) throw std::bad_alloc();  // past this memory's 4 GiB
    r->size = static_cast<std::uint32_t>(bound);
  });
}

// The header of the PNM image in `bytes`, as csunras reads it: form (1 to
// 6), plain, kind, width, height and maxval in the facts.
EMSCRIPTEN_KEEPALIVE int sr_pnm_header(const std::uint8_t* bytes, std::size_t size, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(bytes, size);
    SUNRAS_INIT(sunras_pnm_info, info);
    check(r, ctx, sunras_read_pnm_header(ctx, &in, &info));
    const std::int32_t facts[] = {info.form,
                                  info.plain,
                                  info.kind,
                                  static_cast<std::int32_t>(info.width),
                                  static_cast<std::int32_t>(info.height),
                                  static_cast<std::int32_t>(info.maxval)};
    std::copy(std::begin(facts), std::end(facts), r->facts);
  });
}

// The PNM image dsunras writes for the rasterfile in `bytes` (the raw forms,
// or the plain ones when `plain` is not 0).
EMSCRIPTEN_KEEPALIVE int sr_decode_pnm(const std::uint8_t* bytes, std::size_t size, int plain, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(bytes, size);
    SUNRAS_INIT(sunras_output, out);
    check(r, ctx, sunras_to_pnm(ctx, &in, plain, &out));
    put_output(r, out);
  });
}

// A picture's RGBA pixels (alpha ignored) reduced to at most `ncolors`
// colours as tintcut reduces the PPM image of them: each pixel's palette
// index (a byte, or two above 256 colours), the palette, and the reduced
// picture's RGBA pixels.
EMSCRIPTEN_KEEPALIVE int sr_quantize_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                          int ncolors, int dither, sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const std::size_t n = std::size_t{width} * height;
    const std::size_t index_bytes = ncolors <= 256 ? 1 : 2;
    if (height != 0 && width > SIZE_MAX / 4 / height) throw std::bad_alloc();
    const sunras_picture picture = rgba_picture(pixels, width, height);
    r->data = allocate(n * index_bytes);
    r->size = static_cast<std::uint32_t>(n * index_bytes);
    r->extra = allocate(static_cast<std::size_t>(std::max(ncolors, 1)) * 3);
    std::uint32_t entries = 0;
    check(r, ctx, sunras_quantize(ctx, &picture, ncolors, dither, r->data, width * index_bytes, n * index_bytes, r->extra,
                                  static_cast<std::size_t>(std::max(ncolors, 1)) * 3, &entries));
    r->extra_size = entries * 3;
    std::vector<std::uint32_t> table(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint8_t* c = r->extra + 3 * i;
      table[i] = std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | 0xff000000u;
    }
    r->pixels = allocate(n * 4);
    r->pixels_size = static_cast<std::uint32_t>(n * 4);
    std::uint8_t* out = r->pixels;
    const std::uint8_t* index = r->data;
    if (index_bytes == 1) {
      for (std::size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, &table[index[i]], 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t wide;
        std::memcpy(&wide, index + 2 * i, 2);
        std::memcpy(out + 4 * i, &table[wide], 4);
      }
    }
    r->facts[0] = static_cast<std::int32_t>(width);
    r->facts[1] = static_cast<std::int32_t>(height);
  });
}

// The PNM image tintcut writes for the PNM image in `pnm`.
EMSCRIPTEN_KEEPALIVE int sr_quantize_pnm(const std::uint8_t* pnm, std::size_t size, int ncolors, int dither,
                                         sr_result* r) {
  return run(r, [&](sunras_ctx* ctx) {
    const sunras_input in = memory(pnm, size);
    SUNRAS_INIT(sunras_output, out);
    check(r, ctx, sunras_quantize_pnm(ctx, &in, ncolors, dither, &out));
    put_output(r, out);
  });
}

}  // extern "C"
