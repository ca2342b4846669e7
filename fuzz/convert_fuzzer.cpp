// Fuzzes the whole conversion: the first byte picks the rasterfile type, the
// rest is a PNM image. Every input converts or is refused, never a crash;
// what is written reads back with the reader; and from a file, in passes,
// the conversion writes the same bytes or is refused with the same message.
#include <cstdlib>

#include "converter/converter.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  if (size < 1) return 0;
  const std::int32_t type = (data[0] & 1) != 0 ? RT_STANDARD : RT_BYTE_ENCODED;
  std::FILE* in = fuzz_stream(data + 1, size - 1);
  bool too_large = false;
  const fuzz_outcome memory = fuzz_run([&](std::FILE* out) {
    int cols = 0, rows = 0, format = 0;
    std::uint32_t maxval = 0;
    pixel_rows image = tvk_read_image(in, &cols, &rows, &maxval, &format);
    // Keep the fuzzer on the decoding paths rather than on huge rasters.
    too_large = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) > (1u << 22);
    if (!too_large) csunras_write(image, cols, rows, maxval, format, out, type);
  });
  std::fclose(in);
  if (too_large) return 0;
  if (!memory.ended) {
    std::FILE* back = fuzz_stream(reinterpret_cast<const std::uint8_t*>(memory.written.data()), memory.written.size());
    raster_header h;
    if (raster_load_header(back, h) != 0 || raster_load_colormap(back, h, nullptr) != 0 ||
        !raster_load_image(back, h) || std::fgetc(back) != EOF) {
      __builtin_trap();
    }
    std::fclose(back);
  }
  std::FILE* file = fuzz_file(data + 1, size - 1);
  const fuzz_outcome passes = fuzz_run([&](std::FILE* out) { csunras_write_file(file, out, type); });
  std::fclose(file);
  if (!(passes == memory)) __builtin_trap();
  return 0;
}
