// Fuzzes the whole conversion: the first byte picks the rasterfile type, the
// rest is a PNM image. Every input converts or is refused, never a crash, and
// what is written reads back with the reader.
#include <cstdlib>

#include "converter/converter.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  if (size < 1) return 0;
  const std::int32_t type = (data[0] & 1) != 0 ? RT_STANDARD : RT_BYTE_ENCODED;
  std::FILE* in = fuzz_stream(data + 1, size - 1);
  char* written = nullptr;
  std::size_t written_size = 0;
  std::FILE* out = open_memstream(&written, &written_size);
  bool converted = false;
  try {
    int cols = 0, rows = 0, format = 0;
    std::uint32_t maxval = 0;
    pixel_rows image = tvk_read_image(in, &cols, &rows, &maxval, &format);
    // Keep the fuzzer on the decoding paths rather than on huge rasters.
    if (static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) <= (1u << 22)) {
      csunras_write(image, cols, rows, maxval, format, out, type);
      converted = true;
    }
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  std::fclose(out);
  if (converted) {
    std::FILE* back = fuzz_stream(reinterpret_cast<const std::uint8_t*>(written), written_size);
    raster_header h;
    if (raster_load_header(back, h) != 0 || raster_load_colormap(back, h, nullptr) != 0 ||
        !raster_load_image(back, h) || std::fgetc(back) != EOF) {
      __builtin_trap();
    }
    std::fclose(back);
  }
  std::free(written);
  return 0;
}
