// Fuzzes the rasterfile reader: header, colour map and image of any input are
// read or refused, never a crash; what is read has the sizes it claims.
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
      if (auto pr = raster_load_image(in, h)) {
        if (pr->bytes().size() != static_cast<std::size_t>(pr->height) *
                                      static_cast<std::size_t>(pixrect_linebytes(h.width, h.depth))) {
          __builtin_trap();
        }
      }
    }
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  return 0;
}
