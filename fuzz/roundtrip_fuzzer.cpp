// Fuzzes the writer against the reader: the first bytes pick the raster's
// shape, type and colour map, the rest fills its image bytes. Whatever is
// written must read back to the same header, colour map and image bytes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "raster/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_init();
  if (size < 4) return 0;
  const std::int32_t depths[] = {1, 8, 24, 32};
  const std::int32_t types[] = {RT_STANDARD, RT_BYTE_ENCODED, RT_FORMAT_RGB};
  const std::int32_t width = data[0] % 80;
  const std::int32_t height = data[1] % 24;
  const std::int32_t depth = depths[data[2] % 4];
  const std::int32_t type = types[(data[2] >> 2) % 3];
  const int map_kind = (data[2] >> 4) % 3;  // none, red-green-blue, raw
  const std::size_t map_length = data[3];
  data += 4;
  size -= 4;

  auto pr = pixrect_create(width, height, depth);
  if (!pr) __builtin_trap();
  const auto image = pr->bytes();
  // Repeat the input over the image, so that long runs appear.
  for (std::size_t i = 0; i < image.size() && size > 0; ++i) image[i] = data[i % size];

  colormap map;
  map.type = map_kind == 2 ? RMT_RAW : RMT_EQUAL_RGB;
  map.length = static_cast<std::int32_t>(map_length);
  for (std::size_t c = 0; c < (map_kind == 2 ? 1u : 3u); ++c) {
    map.map[c].resize(map_length);
    for (std::size_t i = 0; i < map_length; ++i) map.map[c][i] = static_cast<std::uint8_t>(i * 7 + c);
  }

  char* written = nullptr;
  std::size_t written_size = 0;
  std::FILE* out = open_memstream(&written, &written_size);
  if (raster_dump(*pr, out, map_kind == 0 ? nullptr : &map, type) != 0) __builtin_trap();
  std::fclose(out);

  std::FILE* in = fuzz_stream(reinterpret_cast<const std::uint8_t*>(written), written_size);
  raster_header h;
  colormap back_map;
  if (raster_load_header(in, h) != 0 || h.width != width || h.height != height || h.depth != depth ||
      h.type != type) {
    __builtin_trap();
  }
  if (raster_load_colormap(in, h, &back_map) != 0) __builtin_trap();
  if (map_kind != 0 && (back_map.type != map.type || back_map.map[0] != map.map[0] ||
                        (map_kind == 1 && back_map.map[2] != map.map[2]))) {
    __builtin_trap();
  }
  auto back = raster_load_image(in, h);
  if (!back || back->bytes().size() != image.size() ||
      !std::equal(image.begin(), image.end(), back->bytes().begin()) || std::fgetc(in) != EOF) {
    __builtin_trap();
  }
  std::fclose(in);
  std::free(written);
  return 0;
}
