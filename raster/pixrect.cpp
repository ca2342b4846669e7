// Creation and release of in-memory rasters.
#include <cstdint>
#include <limits>
#include <new>

#include "raster/internal.h"
#include "raster/raster.h"
#include "support/platform.h"

// Sizes a raster, builds its record and then attaches zeroed image bytes; a failure at any stage
// gives a null pointer, and the unique_ptr releases whatever was already obtained.
std::int32_t pixrect_linebytes(std::int32_t width, std::int32_t depth) noexcept {
  if (width < 0 || depth < 0) return -1;
  const std::int64_t bits = std::int64_t{width} * depth;
  if (bits > std::numeric_limits<std::int32_t>::max() - 15) return -1;
  // Rounds up to whole 16-bit units: 17 pixels at depth 1 give 32 / 16 * 2 = 4 bytes, and zero
  // bits give 0.
  return static_cast<std::int32_t>((bits + 15) / 16 * 2);
}

std::unique_ptr<pixrect> pixrect_make_record(std::int32_t width, std::int32_t height,
                                             std::int32_t depth) {
  const std::int32_t linebytes = pixrect_linebytes(width, depth);
  // The sign of linebytes needs its own test, since a refused row's -1 would make the product
  // negative or zero and pass the limit.
  if (linebytes < 0 || height < 0 ||
      std::int64_t{height} * linebytes > std::numeric_limits<std::int32_t>::max()) {
    return nullptr;
  }
  std::unique_ptr<pixrect> pr;
  try {
    pr = std::make_unique<pixrect>();
    pr->data = std::make_unique<pixrect_data>();
  } catch (const std::bad_alloc&) {
    return nullptr;  // what was obtained is released with pr
  }
  pr->width = width;
  pr->height = height;
  pr->depth = depth;
  pr->data->linebytes = linebytes;
  return pr;
}

std::unique_ptr<pixrect> pixrect_create(std::int32_t width, std::int32_t height,
                                        std::int32_t depth) {
  auto pr = pixrect_make_record(width, height, depth);
  if (!pr) return nullptr;
  // Zeroed, so that pad bytes no caller writes are deterministic. calloc maps
  // large blocks lazily, so untouched pages cost nothing.
  const std::size_t size = pr->bytes().size();
  // An empty raster still asks for one byte, because calloc may return null for size zero, which
  // would read as a failure below.
  pr->data->image.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!pr->data->image) return nullptr;
  platform_advise_huge_pages(pr->data->image.get(), size);
  return pr;
}

void pixrect_free(std::unique_ptr<pixrect> pr) noexcept { pr.reset(); }
