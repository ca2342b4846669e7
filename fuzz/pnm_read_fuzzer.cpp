// Fuzzes the PNM reader: any input is read or refused with a message, never
// a crash; a read image is held in the narrowest form of its kind and has
// every sample within maxval.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  std::FILE* in = fuzz_stream(data, size);
  try {
    int cols = 0, rows = 0, format = 0;
    std::uint32_t maxval = 0;
    pixel_rows image = tvk_read_image(in, &cols, &rows, &maxval, &format);
    if (maxval < 1 || maxval > 65535 || image.size() != static_cast<std::size_t>(rows)) __builtin_trap();
    // The rows are in the narrowest form of their kind, and bilevel rows
    // carry no bits past their last pixel.
    const pixel_form form = tvk_pixel_form(format, maxval);
    if (image.form() != form || image.row_bytes() != tvk_row_bytes(form, static_cast<std::size_t>(cols))) {
      __builtin_trap();
    }
    if (form == pixel_form::bits && cols % 8 != 0) {
      for (std::size_t r = 0; r < image.size(); ++r) {
        if ((image.data(r)[image.row_bytes() - 1] & (0xffu >> (cols % 8))) != 0) __builtin_trap();
      }
    }
    for (std::size_t r = 0; cols > 0 && r < image.size(); ++r) {
      for (int c = 0; c < cols; ++c) {
        const pixel p = image[r][static_cast<std::size_t>(c)];
        if (p.r > maxval || p.g > maxval || p.b > maxval) __builtin_trap();
      }
    }
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  return 0;
}
