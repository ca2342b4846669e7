// Fuzzes dsunras's whole decoding path: the first byte picks raw or plain
// output, the rest is a rasterfile. Every input is decoded or refused, never
// a crash; a refusal writes nothing, and what is written is one PNM image of
// the rasterfile's size that the PNM reader reads back.
#include <algorithm>
#include <cstdlib>

#include "converter/converter.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  if (size < 1) return 0;
  const bool plain = (data[0] & 1) != 0;
  std::FILE* in = fuzz_stream(data + 1, size - 1);
  // Keep the fuzzer on the decoding paths rather than on huge images.
  raster_header h;
  auto side = [](std::int32_t v) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::abs(std::int64_t{v}))); };
  if (raster_load_header(in, h) == 0 && side(h.width) * side(h.height) > (1u << 22)) {
    std::fclose(in);
    return 0;
  }
  std::rewind(in);
  char* written = nullptr;
  std::size_t written_size = 0;
  std::FILE* out = open_memstream(&written, &written_size);
  bool decoded = false;
  try {
    dsunras_write(in, out, plain);
    decoded = true;
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  std::fclose(out);
  if (!decoded && written_size != 0) __builtin_trap();
  if (decoded) {
    std::FILE* back = fuzz_stream(reinterpret_cast<const std::uint8_t*>(written), written_size);
    try {
      int cols = 0, rows = 0, format = 0;
      std::uint32_t maxval = 0;
      pixel_rows image = tvk_read_image(back, &cols, &rows, &maxval, &format);
      if (cols != h.width || rows != h.height) __builtin_trap();
      // Nothing follows the image but the plain form's last line end.
      for (int c = std::fgetc(back); c != EOF; c = std::fgetc(back)) {
        if (!plain || c != '\n') __builtin_trap();
      }
    } catch (const fatal_exit&) {
      __builtin_trap();
    }
    std::fclose(back);
  }
  std::free(written);
  return 0;
}
