// Fuzzes dsunras's whole decoding path: the first byte picks raw or plain
// output, the rest is a rasterfile. Every input is decoded or refused, never
// a crash; a refusal writes nothing, and what is written is one PNM image of
// the rasterfile's size that the PNM reader reads back; from a file, in
// passes, the same bytes are written or the same refusal made.
#include <algorithm>
#include <cstdlib>

#include "converter/converter.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  if (size < 1) return 0;
  const bool plain = (data[0] & 1) != 0;
  std::FILE* in = fuzz_stream(data + 1, size - 1);
  // Keep the fuzzer on the decoding paths rather than on large images: near
  // 64K pixels a case, so that a run costs microseconds; the tests take the
  // large ones.
  raster_header h;
  if (raster_load_header(in, h) == 0 && fuzz_too_large(h.width, h.height, 1u << 16)) {
    std::fclose(in);
    return 0;
  }
  std::rewind(in);
  const fuzz_outcome memory = fuzz_run([&](std::FILE* out) { dsunras_write(in, out, plain); });
  std::fclose(in);
  if (memory.ended && !memory.written.empty()) __builtin_trap();
  if (!memory.ended) {
    std::FILE* back = fuzz_stream(reinterpret_cast<const std::uint8_t*>(memory.written.data()), memory.written.size());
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
  // From a file, in passes: the same bytes, or the same refusal.
  std::FILE* file = fuzz_file(data + 1, size - 1);
  const fuzz_outcome passes = fuzz_run([&](std::FILE* out) { dsunras_write_file(file, out, plain); });
  std::fclose(file);
  if (!(passes == memory)) __builtin_trap();
  return 0;
}
