// Makes a small 8-bit raster with a colour map, writes it as a run-length
// encoded rasterfile with raster_dump, reads it back with the reader and
// checks that the pixels and the colour map came back unchanged.
//
//   raster_roundtrip [file.ras]     (default: roundtrip.ras)
//
// Exit status 0 when everything matched, 1 otherwise.
#include <sunras/raster.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file = std::unique_ptr<std::FILE, file_closer>;

int fail(const char* what) {
  std::fprintf(stderr, "raster_roundtrip: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "roundtrip.ras";
  constexpr std::int32_t width = 33;  // odd: every row carries a pad byte
  constexpr std::int32_t height = 20;

  // Horizontal bands of 16 colours, each band a run the encoder can shorten.
  std::unique_ptr<pixrect> pr = pixrect_create(width, height, 8);
  if (!pr) return fail("pixrect_create failed");
  for (std::int32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pr->data->image.get() + y * pr->data->linebytes;
    for (std::int32_t x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>((x / 4 + y) % 16);
  }
  colormap map;
  map.type = RMT_EQUAL_RGB;
  map.length = 16;
  for (int i = 0; i < 16; ++i) {
    map.map[0].push_back(static_cast<std::uint8_t>(i * 17));
    map.map[1].push_back(static_cast<std::uint8_t>(255 - i * 17));
    map.map[2].push_back(static_cast<std::uint8_t>(i * 8));
  }

  {
    file out(std::fopen(path, "wb"));
    if (!out) return fail("cannot create the file");
    if (raster_dump(*pr, out.get(), &map, RT_BYTE_ENCODED) != 0) return fail("raster_dump failed");
    if (std::fflush(out.get()) != 0) return fail("writing the file failed");
  }

  file in(std::fopen(path, "rb"));
  if (!in) return fail("cannot open the file again");
  raster_header header;
  if (raster_load_header(in.get(), header) != 0) return fail("bad header");
  colormap back_map;
  if (raster_load_colormap(in.get(), header, &back_map) != 0) return fail("bad colour map");
  std::unique_ptr<pixrect> back = raster_load_image(in.get(), header);
  if (!back) return fail("bad image data");

  if (header.width != width || header.height != height || header.depth != 8 ||
      header.type != RT_BYTE_ENCODED) {
    return fail("the header does not match");
  }
  if (back_map.length != map.length || back_map.map != map.map) return fail("the colour map differs");
  const auto a = pr->bytes();
  const auto b = back->bytes();
  if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return fail("the pixels differ");

  std::printf("%s: %dx%d, depth %d, %d bytes of run-length data for %zu image bytes: read back unchanged\n",
              path, header.width, header.height, header.depth, header.length, a.size());
  pixrect_free(std::move(pr));
  pixrect_free(std::move(back));
  return 0;
}
