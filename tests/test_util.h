// Helpers shared by the tests: byte strings, running a command, and a
// reference rasterfile decoder that is independent of the library's code.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/tvk.h"

namespace testutil {

using bytes = std::vector<std::uint8_t>;

inline bytes to_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

// "01 02 80" -> {1, 2, 0x80}
bytes hex(std::string_view text);

// Hex dump of a few bytes around the first difference, for failure messages.
std::string first_difference(const bytes& have, const bytes& want);

// A read stream over `data` (a temporary file, so that it can seek).
std::FILE* stream_of(const bytes& data);

// Everything a stream holds from its current position.
bytes drain(std::FILE* stream);

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  bytes out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident size
};

// Standard output for run(): a pipe whose reading end is already closed.
inline constexpr const char* kClosedPipe = "|closed";

// Runs `argv` with `input` on standard input. When `stdout_path` is given,
// standard output goes there (or to a closed pipe, kClosedPipe) instead of
// being captured. An `address_limit` other than 0 limits the child's
// address space to that many bytes (RLIMIT_AS).
run_result run(const std::vector<std::string>& argv, const bytes& input = {},
               const char* stdout_path = nullptr, std::uint64_t address_limit = 0);

// Writes `data` to a new temporary file and returns its path.
std::string temp_file(const bytes& data, const char* suffix = "");

std::uint32_t be32(const bytes& b, std::size_t offset);

// The 32-byte rasterfile header: the magic number and the seven given words,
// big-endian.
bytes raster_header_bytes(std::int32_t width, std::int32_t height, std::int32_t depth,
                          std::int32_t length, std::int32_t type, std::int32_t maptype,
                          std::int32_t maplength);

// A rasterfile taken apart by the reference decoder.
struct decoded_raster {
  std::int32_t width = 0, height = 0, depth = 0, length = 0, type = 0, maptype = 0, maplength = 0;
  bytes map;    // the colour map section
  bytes image;  // height * linebytes bytes, decoded
};

// Decodes a rasterfile of type 1, 2 or 3; fails the test on a malformed one.
decoded_raster decode_raster(const bytes& file);

// Run-length decoding by the format's table, one group at a time.
bytes rle_decode(const bytes& encoded);

// --- PNM images ---------------------------------------------------------------

using rgb = std::array<std::uint32_t, 3>;

// An image in PNM form 1 to 6. Bilevel and greyscale forms take each pixel's
// first sample as its level (0 black).
bytes make_pnm(int form, int cols, int rows, std::uint32_t maxval, const std::vector<rgb>& px);

// cols x rows pixels of at most `colours` colours, samples within maxval.
std::vector<rgb> pattern(int cols, int rows, std::uint32_t maxval, std::uint32_t colours);

// The pixels csunras's rasterfile shows for an image of form `form`: levels
// for bilevel forms, grey samples rescaled with truncation and colour samples
// with rounding when maxval is not 255.
std::vector<rgb> converted_pixels(int form, std::uint32_t maxval, const std::vector<rgb>& px);

// The pixels of a PNM image scaled to 0..255, read with the support layer's
// reader; sets *format to its format code.
std::vector<rgb> pnm_pixels(const bytes& pnm, int* format = nullptr);

bytes read_file(const std::string& path);

// Colour rows of `cols` pixels each from `pixels`, row after row: one byte a
// sample when every sample fits one, else two.
pixel_rows color_rows(const std::vector<pixel>& pixels, std::size_t cols);

}  // namespace testutil
