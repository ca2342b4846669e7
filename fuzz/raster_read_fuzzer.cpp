// Fuzzes the rasterfile reader: header, colour map and image of any input are
// read or refused, never a crash; what is read has the sizes it claims, and
// the row reader gives the same rows from the same bytes.
#include <algorithm>
#include <vector>

#include "fuzz_common.h"
#include "raster/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  std::FILE* in = fuzz_stream(data, size);
  try {
    raster_header h;
    colormap map;
    if (raster_load_header(in, h) == 0 && raster_load_colormap(in, h, &map) == 0) {
      if (h.maptype == RMT_EQUAL_RGB) {
        for (const auto& component : map.map) {
          if (component.size() != static_cast<std::size_t>(map.length)) __builtin_trap();
        }
      }
      const long image_start = std::ftell(in);
      auto pr = raster_load_image(in, h);
      if (pr && pr->bytes().size() != static_cast<std::size_t>(pr->height) *
                                          static_cast<std::size_t>(pixrect_linebytes(h.width, h.depth))) {
        __builtin_trap();
      }
      const long image_end = std::ftell(in);
      // The row reader gives the same rows, reading the same bytes.
      if (pr && pr->bytes().size() <= (std::size_t{1} << 22) && pr->height <= (1 << 22)) {
        std::fseek(in, image_start, SEEK_SET);
        raster_row_reader reader(in, h);
        const std::size_t linebytes = reader.linebytes();
        std::vector<std::uint8_t> row(linebytes);
        for (std::size_t y = 0; y < static_cast<std::size_t>(pr->height); ++y) {
          if (reader.next_row(row) != 0 ||
              !std::equal(row.begin(), row.end(), pr->bytes().begin() + static_cast<std::ptrdiff_t>(y * linebytes))) {
            __builtin_trap();
          }
        }
        if (reader.finish() != 0 || std::ftell(in) != image_end) __builtin_trap();
      }
    }
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  return 0;
}
