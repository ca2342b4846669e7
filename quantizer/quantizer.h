// Colour reduction: choosing a palette of at most N colours for an image so
// that the mean squared error of each pixel against its nearest palette
// colour is small, and mapping the pixels to it, with or without error
// diffusion; and tintcut, the command built on them.
//
// The palette is chosen in two steps. The image's colours are counted, each
// distinct colour with its number of pixels (an image of very many colours is
// counted in cells of nearby colours instead, each cell standing for the mean
// of its pixels, so that the table stays a few MB). A greedy split of those
// weighted colours into boxes, each step cutting the box whose best cut
// lowers the squared error most, gives a first palette: the boxes' means.
// Lloyd iterations (k-means, weighted by the counts) then move each palette
// colour to the mean of the colours nearest to it until the error stops
// falling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "support/tvk.h"

// The most colours a palette may hold.
inline constexpr int kMaxPaletteColors = 65536;

// The usage synopsis of tintcut and the line -help prints for its option.
inline constexpr const char* kTintcutSynopsis = "[-dither] ncolors [pnmfile]";
inline constexpr const char* kTintcutOptionLines =
    "  -dither    spread each pixel's error over its neighbours (Floyd-Steinberg)\n";

// What choosing a palette found and chose.
struct palette_choice {
  std::vector<pixel> colors;  // at most the number asked for; samples 0..maxval
  std::size_t found = 0;      // the image's distinct colours, or cells of them
  bool exact = true;          // whether `found` counts colours (else cells)
  // Whether the palette holds every colour of the image, so that mapping
  // changes no pixel.
  bool lossless() const noexcept { return exact && colors.size() == found; }
};

// Chooses at most `ncolors` (1 to kMaxPaletteColors) colours for the pixels
// of a grey or colour image (not bilevel) with samples up to `maxval`. An
// image of at most `ncolors` colours gets exactly its own colours. Otherwise
// the colours minimise, as well as the method finds, the squared error of
// every pixel against its nearest palette colour. The same image always gets
// the same palette. Throws std::bad_alloc when memory runs out.
palette_choice quantize_choose(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                               int ncolors);

// Replaces every pixel of a grey or colour image by its nearest colour in
// `palette` (by squared distance; the lowest index among equals) or, with
// `dither`, by Floyd-Steinberg error diffusion over the palette along rows
// taken left to right and right to left in turn. The palette must not be
// empty and its samples must fit the rows' form. Throws std::bad_alloc when
// memory runs out.
void quantize_remap(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                    std::span<const pixel> palette, bool dither);

// quantize_remap for an image given a block of rows at a time, in order:
// each block's pixels replaced as quantize_remap replaces those of the whole
// image, the searches kept and the dithering errors carried from block to
// block. Throws std::bad_alloc when memory runs out.
class quantize_mapper {
 public:
  quantize_mapper(pixel_form form, std::size_t cols, std::uint32_t maxval, std::span<const pixel> palette,
                  bool dither);
  ~quantize_mapper();
  quantize_mapper(const quantize_mapper&) = delete;
  quantize_mapper& operator=(const quantize_mapper&) = delete;

  // Maps all of `rows`, which stand from row `first_row` of the image.
  void map(pixel_rows& rows, std::size_t first_row);

  struct engine;  // the mapping of one form, within remap.cpp

 private:
  std::unique_ptr<engine> engine_;
};

// Like quantize_remap, but leaves the rows as they are: writes each pixel's
// palette index to `out`, one row of `cols` indices every `stride` bytes,
// each of `index_bytes` (1, or 2 in the machine's order).
void quantize_indices(const pixel_rows& rows, int cols, int nrows, std::uint32_t maxval,
                      std::span<const pixel> palette, bool dither, std::uint8_t* out, std::size_t stride,
                      std::size_t index_bytes);

// Reduces a grey or colour picture held by a program (not bilevel or
// indexed) to at most `ncolors` colours as tintcut does: chooses the palette,
// writes each pixel's index to `out` (one row of indices every `stride`
// bytes, a byte an index when ncolors is at most 256, else two in the
// machine's order) and returns the palette, its samples as the picture's
// (0 to 255, or 0 to 65535 for 16-bit samples). Ends the process with "out of
// memory" when memory runs out.
std::vector<pixel> quantize_picture(const picture_view& picture, int ncolors, bool dither, std::uint8_t* out,
                                    std::size_t stride);

// Everything after reading: reduces the image to at most `ncolors` colours,
// writes it to `out` as raw PNM of the same kind and maxval, and releases the
// rows. Bilevel images pass through unless one colour is asked for. Reports
// its progress through tvk_message; ends the process on failure.
void tintcut_write(pixel_rows& rows, int cols, int nrows, std::uint32_t maxval, int ncolors,
                   bool dither, std::FILE* out);

// Like tintcut_write (from reading on), for an image in a regular file: a
// pass that checks every row and counts the colours, then one that maps the
// rows and writes them as they are read again, in memory that does not grow
// with the image. A file that changes between the passes ends the process
// with "the image file changed while it was read".
void tintcut_write_file(std::FILE* in, std::FILE* out, int ncolors, bool dither);
// The same from any stream (a pipe): the image read into memory, then reduced.
void tintcut_write_stream(std::FILE* in, std::FILE* out, int ncolors, bool dither);

// The whole command: arguments, reading, reduction, writing to standard
// output. Returns the exit status (0); every failure ends the process with a
// message and status 1, with nothing written.
int tintcut_main(int argc, char** argv);
