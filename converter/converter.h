// The commands: csunras, PNM image in, rasterfile out, and dsunras, back. The driver reads the
// image, chooses depth, colour map and rasterfile type, packs the rows into
// a raster and writes it; the colour analysis turns a colour image into a
// colour map and a colour hash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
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

// The choice colormap_compute makes from the image's histogram (none for
// more than 256 colours) and its count, after it has printed "computing
// colormap...": the messages that follow, and the storage. With
// `keep_counted`, fills `counted` with the histogram's colours in its order.
color_choice colormap_choose(std::unique_ptr<colorhist> hist, int count, std::uint32_t maxval, std::int32_t& type,
                             bool keep_counted);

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

// Everything from reading on, for an image in a regular file: in passes over
// the file, in memory that does not grow with the image, with the bytes and
// messages csunras_write gives. Every refusal comes before the first byte
// written; a file that changes between passes ends the process with "the
// image file changed while it was read".
void csunras_write_file(std::FILE* in, std::FILE* out, std::int32_t type);
// The same from any stream (a pipe): the image read into memory, then written.
void csunras_write_stream(std::FILE* in, std::FILE* out, std::int32_t type);

// The whole command: arguments, reading, conversion, writing to standard
// output. Returns the exit status (0); every failure ends the process with a
// message and status 1.
int csunras_main(int argc, char** argv);

// Everything after the options: reads one rasterfile from `in` and writes
// its picture to `out` as PNM (see dsunras_main), once the whole image is
// decoded. Ends the process on failure, with nothing written.
void dsunras_write(std::FILE* in, std::FILE* out, bool plain);

// --- Pictures held by a program -------------------------------------------------
//
// For programs that hold pictures as arrays of samples (picture_view) rather
// than as PNM files, such as the Python binding: the same rasterfiles
// csunras writes, and the pictures dsunras reads. Failures end the process
// as the commands' do (see tvk_set_exit_handler and tvk_message_capture to
// turn that into an error).

// Writes the picture to `out` as a rasterfile of `type`, byte for byte what
// csunras writes for the PNM image of the same pixels: a PBM for a bilevel
// picture, a PGM of maxval 255 or 65535 for a grey one, a PPM of maxval 255 or
// 65535 for a colour one, and a PPM of the palette's colours for an indexed
// one (see tvk_picture_rows). Failures as csunras's.
void csunras_write_picture(const picture_view& picture, std::FILE* out, std::int32_t type);

// The depths csunras may write a picture in, as bits (1u << depth's index:
// 1, 8, 24), by what its pixels are.
inline constexpr unsigned kDepth1 = 1u, kDepth8 = 2u, kDepth24 = 4u;

// The most bytes csunras writes for a picture of these sizes at any of
// `depths`: room enough for a caller's buffer. SIZE_MAX where no rasterfile
// of those depths holds it.
std::size_t csunras_size_bound(std::size_t width, std::size_t height, unsigned depths = kDepth1 | kDepth8 | kDepth24) noexcept;

// The kind of a picture: what a rasterfile's pixels become (as the
// comments say) and what a PNM image is (bilevel, grey or rgb); the C API's
// sunras_kind, value for value.
enum class picture_kind : std::uint8_t {
  bilevel,  // depth 1 without a colour map: a byte a pixel, 0 black, 1 white
  grey,     // depth 8 without a colour map: a byte a pixel
  indexed,  // depth 1 or 8 with a colour map: a byte a pixel, its index
  rgb,      // depth 24 or 32: bytes red, green, blue
};

// A rasterfile's header and colour map, read by dsunras_read_header.
struct raster_picture {
  raster_header header;
  colormap map;  // an indexed picture's colours (RMT_EQUAL_RGB)
  picture_kind kind = picture_kind::bilevel;
  std::size_t width() const noexcept { return static_cast<std::size_t>(header.width); }
  std::size_t height() const noexcept { return static_cast<std::size_t>(header.height); }
  // Bytes a row of the picture takes.
  std::size_t row_bytes() const noexcept { return width() * (kind == picture_kind::rgb ? 3 : 1); }
};

// Reads a rasterfile's header and colour map from `in`, refusing what dsunras
// refuses with its messages.
raster_picture dsunras_read_header(std::FILE* in);

// Whether every entry of a colour map is grey (red = green = blue): such a
// picture becomes a PGM.
bool colormap_is_grey(const colormap& map) noexcept;

// Reads the image data that follows into `out`, one row of row_bytes() every
// `stride` bytes, the samples as `picture.kind` says; refuses what dsunras
// refuses (data that ends early, an index beyond the colour map) with its
// messages, having read the whole image data first.
void dsunras_read_picture(std::FILE* in, const raster_picture& picture, std::uint8_t* out,
                          std::size_t stride);

// Reads the image data like dsunras_read_picture, a few rows at a time into
// memory of its own, handing each row (y, its row_bytes() bytes) to `row`
// as soon as it is read: memory for a block of rows, whatever the image's
// size. A refusal may come after rows were handed over.
void dsunras_read_rows(std::FILE* in, const raster_picture& picture,
                       const std::function<void(std::size_t, const std::uint8_t*)>& row);

// Reads the image data of a rasterfile in order from where the stream stands
// (the data's start, after dsunras_read_header), as dsunras_read_picture
// gives it, for a caller that takes a band of rows at a time: the rows read
// are checked as dsunras checks them (data that ends before them, an index
// beyond the map in them) and refused with its messages; rows passed over
// are neither turned into the picture's nor checked. Memory for a block of
// rows.
class dsunras_row_cursor {
 public:
  dsunras_row_cursor(std::FILE* in, const raster_picture& picture);
  ~dsunras_row_cursor();
  dsunras_row_cursor(const dsunras_row_cursor&) = delete;
  dsunras_row_cursor& operator=(const dsunras_row_cursor&) = delete;
  // The row the next read gives.
  std::size_t row() const noexcept;
  // Passes over the rows up to row y, when y is past row().
  void skip_to(std::size_t y);
  // The next n rows into `out`, a row every `stride` bytes.
  void read(std::size_t n, std::uint8_t* out, std::size_t stride);
  // Of a 1-bit picture without a colour map: the next n rows as the file
  // holds their bits ((width + 7) / 8 bytes, 1 black), the bits past the
  // last pixel 0.
  void read_bits(std::size_t n, std::uint8_t* out, std::size_t stride);

 private:
  void read_rows(std::size_t n, std::uint8_t* out, std::size_t stride, bool bits);
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The size of the raw PNM image dsunras writes for `picture` (without
// -plain), header and rows, known before the image data is read.
std::uint64_t dsunras_pnm_bytes(const raster_picture& picture);

// Like dsunras_write, for a rasterfile in a regular file: a first pass over
// the image data makes every refusal, then the PNM is written as the data is
// read again, in memory that does not grow with the image. A file that
// changes between the passes ends the process with "the rasterfile changed
// while it was read".
void dsunras_write_file(std::FILE* in, std::FILE* out, bool plain);

// The decoding command: one rasterfile from the named file or standard input
// to standard output as PNM (raw forms, or plain ones with "-plain"): PBM for
// depth 1 without a colour map, PGM for depth 8 without one or with an all-grey
// one, PPM otherwise. Returns 0; every failure ends the process with a
// message and status 1 before anything is written.
int dsunras_main(int argc, char** argv);
