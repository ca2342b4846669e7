// Helpers shared by the tests: byte strings, running a command, and a
// reference rasterfile decoder that is independent of the library's code.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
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

// Runs `argv` with `input` on standard input, through a pipe. When `stdout_path` is given,
// standard output goes there (a file made if need be, or a closed pipe,
// kClosedPipe) instead of
// being captured. An `address_limit` other than 0 limits the child's
// address space to that many bytes (RLIMIT_AS).
run_result run(const std::vector<std::string>& argv, const bytes& input = {},
               const char* stdout_path = nullptr, std::uint64_t address_limit = 0);

// How a child's standard input reaches it: a pipe fed from a file, as from
// another program, or the file itself, as from a shell's redirection.
enum class stdin_as { pipe, file };

// Like run, with standard input the contents of the file at `input_path`.
run_result run_from_file(const std::vector<std::string>& argv, const std::string& input_path,
                         const char* stdout_path = nullptr, std::uint64_t address_limit = 0,
                         stdin_as how = stdin_as::pipe);

// The path of program `name` found on PATH, or empty.
std::string find_tool(const char* name);

// Sets `var` to the path of program `name`, or skips the test when it is not
// installed; under CI (the variable set) a missing program fails it instead.
#define REQUIRE_TOOL(var, name)                                               \
  const std::string var = ::testutil::find_tool(name);                        \
  if (var.empty()) {                                                          \
    if (std::getenv("CI") != nullptr) FAIL() << name << " is not installed";  \
    GTEST_SKIP() << name << " is not installed; install it to run this test"; \
  }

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

// n pixels of `colours` distinct colours (as far as maxval allows), each
// seen at least once, in random order.
std::vector<rgb> random_pixels(std::mt19937& rng, std::size_t n, std::uint32_t maxval, std::size_t colours);

// A PNM image like make_pnm's, with what the reader must cope with: junk in
// the pad bits of raw bilevel rows, and in plain forms runs of mixed white
// space, comments and leading zeros between the numbers.
bytes awkward_pnm(std::mt19937& rng, int form, int cols, int rows, std::uint32_t maxval,
                  const std::vector<rgb>& px);

// One image of the forms table.
struct form_case {
  int form = 0;  // 1 to 6, as in the magic number
  std::string label;
  bytes pnm;
};

// The forms table: every PNM form, plain and raw, at maxval 1, 2, 255, 256
// and 65535 (1 alone for bilevel forms), widths at the bit and byte
// boundaries (1, 7, 8, 9, 15, 16, 17, 33), and colour images of white and
// black only, of 256 and of 257 colours; always the same images.
std::vector<form_case> forms_table();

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
