// Colour analysis: colour maps and the colour hash of a colour image.
#include <algorithm>
#include <new>

#include "converter/converter.h"
#include "support/alloc_fault.h"

std::unique_ptr<colormap> colormap_alloc() {
  try {
    tvk_alloc_fault_check(alloc_site::colormap);
    auto map = std::make_unique<colormap>();
    map->type = RMT_EQUAL_RGB;
    map->length = kMaxColors;
    // Each of the three component arrays gets the full 256 entries whatever the number of colours,
    // so any 8-bit pixel value is a valid index.
    for (auto& component : map->map) component.assign(kMaxColors, 0);
    return map;
  } catch (const std::bad_alloc&) {
    tvk_fail(kOutOfMemory);
  }
}

std::unique_ptr<colormap> colormap_from_histogram(const colorhist& hist, int count) {
  auto map = colormap_alloc();
  // A negative count gives an all-black map and one above 256 fills 256 entries; the loop also
  // stops at the histogram's end. The casts keep only the low 8 bits, so colours must already be
  // rescaled to 0..255.
  const auto n = static_cast<std::size_t>(std::clamp(count, 0, kMaxColors));
  for (std::size_t i = 0; i < n && i < hist.size(); ++i) {
    map->map[0][i] = static_cast<std::uint8_t>(hist[i].color.r);
    map->map[1][i] = static_cast<std::uint8_t>(hist[i].color.g);
    map->map[2][i] = static_cast<std::uint8_t>(hist[i].color.b);
  }
  return map;  // entries from count on stay 0
}

std::unique_ptr<colormap> colormap_grey_ramp() {
  auto map = colormap_alloc();
  for (auto& component : map->map) {
    for (std::size_t i = 0; i < component.size(); ++i) component[i] = static_cast<std::uint8_t>(i);
  }
  return map;
}

color_choice colormap_compute(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                              std::int32_t& type, pixrect* positions) {
  tvk_message("computing colormap...");
  int count = 0;
  std::unique_ptr<colorhist> hist =
      positions != nullptr
          ? tvk_hist_build_positions(rows, cols, nrows, kMaxColors, &count, positions->data->image.get(),
                                     static_cast<std::size_t>(positions->data->linebytes))
          : tvk_hist_build(rows, cols, nrows, kMaxColors, &count);
  return colormap_choose(std::move(hist), count, maxval, type, positions != nullptr);
}

color_choice colormap_choose(std::unique_ptr<colorhist> hist, int count, std::uint32_t maxval, std::int32_t& type,
                             bool keep_counted) {
  color_choice choice;
  // No histogram means more than kMaxColors colours: count is not used, the caller's type is
  // overwritten, and map, hash and counted stay empty.
  if (!hist) {
    tvk_message("Too many colors - proceeding to write a 24-bit non-mapped");
    tvk_message("rasterfile.  If you want 8 bits, try doing a 'tintcut %d'.", kMaxColors);
    choice.depth = 24;
    type = RT_STANDARD;
    return choice;
  }
  tvk_message("%d colors found", count);

  // The hash is keyed by the colours as the driver looks them up: rescaled.
  if (maxval != 255) {
    // Distinct colours can become equal here and are not merged: at maxval 1000, samples 0 and 1
    // both give 0, while 2 gives (510 + 500) / 1000 = 1.
    for (int i = 0; i < count; ++i) {
      pixel& c = (*hist)[static_cast<std::size_t>(i)].color;
      c = pixel{rescale_color_sample(c.r, maxval), rescale_color_sample(c.g, maxval),
                rescale_color_sample(c.b, maxval)};
    }
  }
  // Copied after the rescale, to match the hash's keys, but before white and black are placed,
  // which may shift the entries that recorded positions refer to.
  if (keep_counted) {
    for (int i = 0; i < count; ++i) choice.counted.push_back((*hist)[static_cast<std::size_t>(i)].color);
  }
  const pixel white{255, 255, 255};
  const pixel black{0, 0, 0};
  // Placing may raise count: an all-black image goes from 1 to 2, but red and blue alone go from 2
  // to 4, so a count of 2 below cannot mean two other colours.
  tvk_hist_place(*hist, &count, kMaxColors, &white, 0, 0);
  tvk_hist_place(*hist, &count, kMaxColors, &black, 0, 1);

  // Only white and black: a bit per pixel, 1 for black (position 1).
  if (count == 2) {
    choice.depth = 1;
  } else {
    choice.depth = 8;
    choice.map = colormap_from_histogram(*hist, count);
  }
  // Built from the same final order as the map, so that a looked-up index names the right map
  // entry.
  choice.hash = tvk_hist_to_hash(*hist, count);
  tvk_hist_free(hist);
  return choice;
}
