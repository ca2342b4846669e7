// The commands: csunras, PNM image in, rasterfile out, and dsunras, back. The driver reads the
// image, chooses depth, colour map and rasterfile type, packs the rows into
// a raster and writes it; the colour analysis turns a colour image into a
// colour map and a colour hash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "raster/raster.h"
#include "support/tvk.h"

// The number of colours a colour map holds, and the most a colour image may
// have to be written with one.
inline constexpr int kMaxColors = 256;

// The usage synopses of the two commands.
inline constexpr const char* kCsunrasSynopsis = "[-standard|-rle] [pnmfile]";
inline constexpr const char* kDsunrasSynopsis = "[-plain] [rasfile]";

// The lines -help prints for each command's own options.
inline constexpr const char* kCsunrasOptionLines =
    "  -standard  write the image data in the standard layout (type 1)\n"
    "  -rle       write the image data run-length encoded (type 2); the default\n";
inline constexpr const char* kDsunrasOptionLines =
    "  -plain     write plain (ASCII) PNM instead of raw\n";

// The rounded rescale of a colour sample to 0..255: (v*255 + maxval/2) / maxval.
constexpr std::uint32_t rescale_color_sample(std::uint32_t v, std::uint32_t maxval) noexcept {
  return (v * 255u + maxval / 2u) / maxval;
}

// The truncated rescale of a greyscale sample to 0..255: (v*255) / maxval.
constexpr std::uint32_t rescale_grey_sample(std::uint32_t v, std::uint32_t maxval) noexcept {
  return v * 255u / maxval;
}

// How a colour image is stored.
struct color_choice {
  int depth = 24;                        // 1, 8 or 24
  std::unique_ptr<colormap> map;         // the image's colours at depth 8, else none
  std::unique_ptr<colorhash> hash;       // colour -> map index at depth 1 and 8, else none
  // When the pixels' positions were recorded: the colour counted at each
  // position, rescaled as the hash is keyed, at depth 1 and 8.
  std::vector<pixel> counted;
};

// Chooses the storage of a colour image: depth 1 when it holds nothing but
// white and black, depth 8 with a colour map when it holds at most 256
// colours (white at index 0 and black at 1 where there is room), else depth
// 24, which also sets `type` to RT_STANDARD. Reports its progress through
// tvk_message. Samples above 255 (maxval not 255) are keyed rescaled.
// Given `positions`, a depth-8 raster of the image's size, it also writes
// there each pixel's position among the colours as they were counted (a
// byte, in the raster's row layout) and fills `counted`, so that a pixel's
// colour-map index is the hash's for the colour counted at its position: one
// lookup per colour rather than per pixel. Its bytes are meaningless at
// depth 24.
color_choice colormap_compute(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                              std::int32_t& type, pixrect* positions = nullptr);

// A 256-entry colour map of the histogram's first `count` colours (at most
// 256), the rest black.
std::unique_ptr<colormap> colormap_from_histogram(const colorhist& hist, int count);

// A 256-entry colour map whose entry i is (i, i, i).
std::unique_ptr<colormap> colormap_grey_ramp();

// A colour map of type RMT_EQUAL_RGB and length 256 with three 256-byte
// arrays (zeroed); ends the process with "out of memory" when memory runs out.
std::unique_ptr<colormap> colormap_alloc();

// Everything after reading: chooses depth, colour map and type for the image
// (format code `format`), packs the rows into a raster, releases the rows and
// writes the rasterfile to `out`. Ends the process on failure.
void csunras_write(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int format,
                   std::FILE* out, std::int32_t type);

// The whole command: arguments, reading, conversion, writing to standard
// output. Returns the exit status (0); every failure ends the process with a
// message and status 1.
int csunras_main(int argc, char** argv);

// Everything after the options: reads one rasterfile from `in` and writes
// its picture to `out` as PNM (see dsunras_main), once the whole image is
// decoded. Ends the process on failure, with nothing written.
void dsunras_write(std::FILE* in, std::FILE* out, bool plain);

// The decoding command: one rasterfile from the named file or standard input
// to standard output as PNM (raw forms, or plain ones with "-plain"): PBM for
// depth 1 without a colour map, PGM for depth 8 without one or with an all-grey
// one, PPM otherwise. Returns 0; every failure ends the process with a
// message and status 1 before anything is written.
int dsunras_main(int argc, char** argv);
