// Fuzzes the Python package's decoding for Pillow (python/src/pillow_rows.h):
// a rasterfile read in each of Pillow's modes that fits its picture. Never a
// crash; the same refusal as the npm package's decode (js/src/binding.cpp,
// built natively), and where both read it, the same picture: RGBA alike,
// "1" and "L" the red of each pixel, "P" the colour map's entry of each
// index. Pictures are kept near 64K pixels.
#include "js/src/binding.cpp"
#include "python/src/pillow_rows.h"

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    sr_init();
    return true;
  }();
  static_cast<void>(ready);
  {
    std::FILE* in = fuzz_stream(data, size);
    raster_header h;
    const bool large = raster_load_header(in, h) == 0 && fuzz_too_large(h.width, h.height, 1u << 16);
    std::fclose(in);
    if (large) return 0;
  }
  sr_result rgba;
  const int failed = sr_decode(data, size, &rgba);
  for (const pillow_mode mode : {pillow_mode::bilevel, pillow_mode::grey, pillow_mode::indexed, pillow_mode::rgb}) {
    std::FILE* in = fuzz_stream(data, size);
    std::vector<std::uint8_t> pixels;
    std::string message;
    bool fits = false;
    {
      tvk_message_capture capture;
      try {
        const raster_picture picture = dsunras_read_header(in);
        fits = pillow_mode_fits(picture, mode);
        if (fits) {
          pixels.resize(picture.width() * picture.height() * pillow_pixel_bytes(mode));
          pillow_read_rows(in, picture, mode, pixels.data());
        }
      } catch (const library_exit&) {
        message = capture.fatal_message();
      }
    }
    std::fclose(in);
    if (!message.empty()) {
      if (failed == 0 || message != rgba.message) __builtin_trap();
      continue;
    }
    if (!fits) continue;
    if (failed != 0) __builtin_trap();
    const std::size_t n = rgba.size / 4;
    if (pixels.size() != n * pillow_pixel_bytes(mode)) __builtin_trap();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* want = rgba.data + 4 * i;
      switch (mode) {
        case pillow_mode::rgb:
          if (std::memcmp(pixels.data() + 4 * i, want, 4) != 0) __builtin_trap();
          break;
        case pillow_mode::indexed:
          if (pixels[i] * 3u + 2 >= rgba.extra_size || std::memcmp(rgba.extra + 3 * pixels[i], want, 3) != 0) __builtin_trap();
          break;
        default:
          if (pixels[i] != want[0]) __builtin_trap();
      }
    }
  }
  sr_release(&rgba);
  return 0;
}
