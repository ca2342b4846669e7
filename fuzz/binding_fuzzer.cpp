// Fuzzes the entry points of the npm package's WebAssembly module
// (js/src/binding.cpp), built natively. The first byte picks one, the rest
// is its input: a rasterfile decoded to RGBA pixels or to PNM, a PNM image's
// header, a PNM image encoded in either layout or reduced, RGBA pixels
// encoded or reduced. Every input gives a result or the commands' message,
// never a crash and never "internal error"; and each agrees with the
// command it stands for: the PNM is dsunras's bytes or message, the
// rasterfile csunras's, the reduced image tintcut's, the RGBA pixels those
// of dsunras's PNM, pixels encoded decode back to themselves. Pictures are
// kept near 64K pixels, so that a run costs microseconds.
#include "js/src/binding.cpp"

#include "converter/converter.h"
#include "quantizer/quantizer.h"
#include "fuzz_common.h"

namespace {

// What the exit handler throws when a command's own function, run here to
// compare, would end the process.
struct library_exit {};

constexpr std::uint64_t kMaxPixels = 1u << 16;

// A result record, released when it goes.
struct result {
  sr_result r;
  int failed = 0;
  ~result() { sr_release(&r); }
  std::string_view data() const { return {reinterpret_cast<const char*>(r.data), r.size}; }
};

// The outcome of a command's function, with the binding's exit handler (which
// throws library_exit) in place.
template <class Body>
fuzz_outcome command(Body&& body) {
  return fuzz_run<library_exit>(std::forward<Body>(body));
}

// Whether the binding's result is the command's: the same bytes, or the
// same message.
bool agrees(const result& got, const fuzz_outcome& want) {
  if (want.ended) return got.failed == 1 && want.message == got.r.message;
  return got.failed == 0 && got.data() == want.written;
}

void check_no_internal_error(const result& got) {
  if (got.failed != 0 && std::string_view(got.r.message) == "internal error") __builtin_trap();
}

// Whether the rasterfile's header claims more pixels than the fuzzer keeps to.
bool raster_too_large(const std::uint8_t* data, std::size_t size) {
  std::FILE* in = fuzz_stream(data, size);
  raster_header h;
  const bool large = raster_load_header(in, h) == 0 && fuzz_too_large(h.width, h.height, kMaxPixels);
  std::fclose(in);
  return large;
}

bool pnm_too_large(const std::uint8_t* data, std::size_t size) {
  std::FILE* in = fuzz_stream(data, size);
  bool large = false;
  {
    tvk_message_capture capture;
    try {
      const pnm_header h = tvk_read_header(in);
      large = fuzz_too_large(static_cast<std::int64_t>(h.cols), static_cast<std::int64_t>(h.rows), kMaxPixels);
    } catch (const library_exit&) {
    }
  }
  std::fclose(in);
  return large;
}

void fuzz_raster(const std::uint8_t* data, std::size_t size, bool plain) {
  if (raster_too_large(data, size)) return;
  result pnm;
  pnm.failed = sr_decode_pnm(data, size, plain ? 1 : 0, &pnm.r);
  check_no_internal_error(pnm);
  std::FILE* in = fuzz_stream(data, size);
  const fuzz_outcome want = command([&](std::FILE* out) { dsunras_write(in, out, plain); });
  std::fclose(in);
  if (!agrees(pnm, want)) __builtin_trap();

  result rgba;
  rgba.failed = sr_decode(data, size, SIZE_MAX, &rgba.r);
  check_no_internal_error(rgba);
  if (rgba.failed != pnm.failed) __builtin_trap();
  if (rgba.failed != 0) {
    if (std::string_view(rgba.r.message) != pnm.r.message) __builtin_trap();
    return;
  }
  const auto width = static_cast<std::size_t>(rgba.r.facts[0]);
  const auto height = static_cast<std::size_t>(rgba.r.facts[1]);
  if (rgba.r.size != width * height * 4) __builtin_trap();
  for (std::size_t i = 0; i < width * height; ++i) {
    if (rgba.r.data[4 * i + 3] != 255) __builtin_trap();
  }
  // The raw PNM's samples, after its header, are the RGBA pixels' (grey or
  // colour; bilevel rows are bits).
  if (plain || pnm.r.size < 2 || pnm.r.data[1] == '4') return;
  const bool grey = pnm.r.data[1] == '5';
  const std::size_t samples = width * height * (grey ? 1 : 3);
  if (pnm.r.size < samples) __builtin_trap();
  const std::uint8_t* at = pnm.r.data + pnm.r.size - samples;
  for (std::size_t i = 0; i < width * height; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      if (rgba.r.data[4 * i + a] != at[grey ? i : 3 * i + a]) __builtin_trap();
    }
  }
}

void fuzz_pnm(const std::uint8_t* data, std::size_t size, std::uint8_t choice) {
  result header;
  header.failed = sr_pnm_header(data, size, &header.r);
  check_no_internal_error(header);
  if (pnm_too_large(data, size)) return;
  const bool rle = (choice & 1) != 0;
  result ras;
  ras.failed = sr_encode_pnm(data, size, rle ? 1 : 0, &ras.r);
  check_no_internal_error(ras);
  std::FILE* in = fuzz_stream(data, size);
  const fuzz_outcome want = command([&](std::FILE* out) {
    csunras_write_stream(in, out, rle ? RT_BYTE_ENCODED : RT_STANDARD);
  });
  std::fclose(in);
  if (!agrees(ras, want)) __builtin_trap();
  // A header the binding reads is read the same by the conversion.
  if (header.failed != 0 && !want.ended) __builtin_trap();

  const int ncolors = 1 + (choice >> 2);
  const bool dither = (choice & 2) != 0;
  result reduced;
  reduced.failed = sr_quantize_pnm(data, size, ncolors, dither ? 1 : 0, &reduced.r);
  check_no_internal_error(reduced);
  in = fuzz_stream(data, size);
  const fuzz_outcome tintcut = command([&](std::FILE* out) { tintcut_write_stream(in, out, ncolors, dither); });
  std::fclose(in);
  if (!agrees(reduced, tintcut)) __builtin_trap();
}

void fuzz_pixels(const std::uint8_t* data, std::size_t size, std::uint8_t choice) {
  if (size < 2) return;
  const std::uint32_t width = data[0] % 64;
  const std::uint32_t height = data[1] % 64;
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size() && size != 0; ++i) rgba[i] = data[i % size];
  const bool rle = (choice & 1) != 0;
  result ras;
  ras.failed = sr_encode_rgba(rgba.data(), width, height, rle ? 1 : 0, &ras.r);
  check_no_internal_error(ras);
  if (ras.failed == 0) {
    result back;
    back.failed = sr_decode(ras.r.data, ras.r.size, SIZE_MAX, &back.r);
    if (back.failed != 0 || back.r.size != rgba.size()) __builtin_trap();
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      if (i % 4 != 3 && back.r.data[i] != rgba[i]) __builtin_trap();
    }
  } else if (width != 0 && height != 0) {
    __builtin_trap();  // a picture of pixels is always written
  }
  const int ncolors = 1 + (choice >> 2);
  result reduced;
  reduced.failed = sr_quantize_rgba(rgba.data(), width, height, ncolors, (choice & 2) != 0 ? 1 : 0, &reduced.r);
  check_no_internal_error(reduced);
  if (reduced.failed != 0) return;
  const std::size_t colours = reduced.r.extra_size / 3;
  if (colours > static_cast<std::size_t>(ncolors) || reduced.r.size != std::size_t{width} * height) __builtin_trap();
  for (std::size_t i = 0; i < reduced.r.size; ++i) {
    const std::size_t index = reduced.r.data[i];
    if (index >= colours) __builtin_trap();
    for (std::size_t a = 0; a < 3; ++a) {
      if (reduced.r.pixels[4 * i + a] != reduced.r.extra[3 * index + a]) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    tvk_set_exit_handler([](int) { throw library_exit{}; });
    return true;
  }();
  static_cast<void>(ready);
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  switch (choice % 4) {
    case 0: fuzz_raster(data + 1, size - 1, false); break;
    case 1: fuzz_raster(data + 1, size - 1, true); break;
    case 2: fuzz_pnm(data + 1, size - 1, static_cast<std::uint8_t>(choice >> 2)); break;
    default: fuzz_pixels(data + 1, size - 1, static_cast<std::uint8_t>(choice >> 2)); break;
  }
  return 0;
}
