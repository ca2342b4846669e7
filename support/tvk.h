// The image-support layer: argument handling, PNM input, colour histograms
// and colour hashes, messages and fatal errors, and big-endian 32-bit words on
// byte streams.
//
// Operations that "end the process" print "NAME: message" on standard error
// and exit with status 1; they never return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

// One image pixel: three samples from 0 to the image's maxval. Bilevel and
// greyscale images carry their level in all three samples.
struct pixel {
  std::uint32_t r;
  std::uint32_t g;
  std::uint32_t b;
  friend bool operator==(const pixel&, const pixel&) = default;
};

// Maps the pages of a block of fresh memory on a second thread, so that the
// kernel's clearing of them overlaps the work that will fill them. Mapping
// writes nothing a reader could see: the pages are the zero pages first
// touch would give, only mapped sooner. The block must stay allocated until
// join(), which the destructor, a new start() and a move assignment call.
// Blocks under 4 MiB, a system without a thread to spare or a kernel without
// support are left to first touch.
class page_populator {
 public:
  page_populator() = default;
  page_populator(void* p, std::size_t bytes) { start(p, bytes); }
  page_populator(page_populator&&) noexcept = default;
  page_populator& operator=(page_populator&& other) noexcept;  // joins first
  ~page_populator() { join(); }
  void start(void* p, std::size_t bytes);
  void join() noexcept;

 private:
  std::thread thread_;
};

// The rows of an image, top to bottom; rows[r] points at the row's pixels,
// left to right. Storage grows in blocks as rows are added, so memory follows
// the data actually read rather than the size an image header claims.
class pixel_rows {
 public:
  pixel_rows() = default;
  pixel_rows(pixel_rows&&) noexcept = default;
  pixel_rows& operator=(pixel_rows&&) noexcept = default;
  ~pixel_rows() { populator_.join(); }
  // An empty set of at most `max_rows` rows, `cols` pixels wide.
  pixel_rows(std::size_t cols, std::size_t max_rows);

  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return count_; }
  pixel* operator[](std::size_t r) const noexcept {
    if (rows_per_block_ == 0) return blocks_[r].get();
    if (cols_ == 0) return nullptr;
    if (r < first_rows_) return blocks_[0].get() + r * cols_;
    r -= first_rows_;
    return blocks_[1 + r / rows_per_block_].get() + (r % rows_per_block_) * cols_;
  }

  // Starts a new last row, of pixels not yet initialised. Throws
  // std::length_error past max_rows.
  void add_row();
  // Adds all `max_rows` rows at once to rows of no pixels (cols 0).
  void add_empty_rows() noexcept {
    if (cols_ == 0) count_ = max_rows_;
  }
  // Makes sure the last row has room for at least `n` pixels (n <= cols) and
  // returns its start; earlier pixels of the row are kept. Very wide rows
  // grow as they are filled, so the result may move between calls.
  pixel* reserve_last(std::size_t n);

 private:
  std::size_t cols_ = 0;
  std::size_t rows_per_block_ = 0;  // after the first block; 0: one block per (wide) row
  std::size_t first_rows_ = 0;      // rows in the first block
  std::size_t max_rows_ = 0;
  std::size_t count_ = 0;
  std::size_t last_capacity_ = 0;   // pixels in a wide row's block
  struct block_deleter {
    void operator()(pixel* p) const noexcept;
  };
  using block = std::unique_ptr<pixel[], block_deleter>;
  block allocate(std::size_t pixels);

  // Declared before the blocks, so that a move assignment joins it before the
  // old blocks go; the destructor joins it before they go.
  page_populator populator_;
  std::vector<block> blocks_;
};

// PNM format codes: the magic number's two characters, 'P' * 256 + digit.
inline constexpr int PBM_FORMAT = 0x5031;
inline constexpr int PGM_FORMAT = 0x5032;
inline constexpr int PPM_FORMAT = 0x5033;
inline constexpr int RPBM_FORMAT = 0x5034;
inline constexpr int RPGM_FORMAT = 0x5035;
inline constexpr int RPPM_FORMAT = 0x5036;

// --- Arguments and messages ----------------------------------------------

// Keeps the program's name (the last component of argv[0]) for messages, and
// takes the options every command shares from the front of the argument list
// (up to the first argument that is not an option: one not starting with '-',
// or a lone "-"), removing them from the count and the entries:
//   -quiet          silences tvk_message (errors and usage are still printed)
//   -version        prints "NAME VERSION" on standard output and exits 0
//   -help, --help   prints the usage and the options on standard output and
//                   exits 0
// -quiet, -version and -help may be cut to two characters or more. The caller
// reads its remaining arguments from index 1 of the same vector afterwards.
void tvk_init(int* argc, char** argv);

// What -help prints besides the common options: the command's synopsis, as
// tvk_usage takes it, and lines describing the command's own options, each
// ending in a newline. Both must outlive the process's use of them (string
// literals); called before tvk_init.
void tvk_set_help(const char* synopsis, const char* option_lines) noexcept;

// The project's version, like "1.2.3".
const char* tvk_version() noexcept;

// The name messages are prefixed with.
const char* tvk_program_name() noexcept;

// Nonzero when `arg` is `keyword`, whole or cut to at least `min_length`
// characters; case-sensitive.
int tvk_option_match(const char* arg, const char* keyword, int min_length) noexcept;

// Prints "usage: NAME SYNOPSIS" on standard error; ends the process.
[[noreturn]] void tvk_usage(const char* synopsis);

// One line "NAME: text" on standard error, unless -quiet was given.
void tvk_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Like tvk_message, then ends the process with status 1.
[[noreturn]] void tvk_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How the process ends on a fatal condition: std::exit with the status,
// unless a handler is set. Tests and fuzzing set one that throws, turning the
// end of the process into a return to the harness; a handler must not return.
using tvk_exit_handler = void (*)(int status);
void tvk_set_exit_handler(tvk_exit_handler handler) noexcept;

// Ends the process with `status` through the handler.
[[noreturn]] void tvk_exit(int status);

// --- Streams and PNM input -------------------------------------------------

// Opens `name` for reading; "-" is standard input. A file that cannot be
// opened ends the process with a message naming the file and the reason.
std::FILE* tvk_open_read(const char* name);

// Closes a stream from tvk_open_read, standard input included.
void tvk_close(std::FILE* stream);

// Reads one PNM image (P1 to P6, maxval 1 to 65535) and returns its rows;
// fills the columns, rows, maxval (at least 1; 1 for PBM) and format code.
// A PBM pixel is level 0 for black and 1 for white. Raw forms consume exactly
// the image's bytes; plain forms may read ahead past the last sample, and give
// those bytes back when the stream can seek. Bad or truncated input ends the
// process with a message that says what is wrong and where.
pixel_rows tvk_read_image(std::FILE* stream, int* cols, int* rows, std::uint32_t* maxval,
                          int* format);

// Releases the rows.
void tvk_free_rows(pixel_rows& rows, int nrows);

// --- Big-endian words --------------------------------------------------------

// Writes four bytes, most significant first. 0 on success, -1 on failure.
int tvk_write_be32(std::FILE* stream, std::int32_t value);

// Reads four bytes, most significant first, into *value. 0 on success, -1 if
// the stream ends or fails first (*value is then unchanged).
int tvk_read_be32(std::FILE* stream, std::int32_t* value);

// --- Colour histograms and hashes --------------------------------------------

struct hist_entry {
  pixel color;
  std::uint32_t value;
};

// Entries from position 0; the number of valid entries is held by the caller.
using colorhist = std::vector<hist_entry>;

// Spreads a colour over the bits of a table index.
inline std::uint32_t tvk_color_code(const pixel& c) noexcept {
  const std::uint32_t h = c.r * 0x9E3779B1u ^ c.g * 0x85EBCA77u ^ c.b * 0xC2B2AE3Du;
  return h ^ (h >> 15);
}

// Map from a colour to its histogram position: open addressing over a table
// at most a quarter full, each slot holding its colour and position, so that a
// lookup costs a probe or two within one cache line each.
class colorhash {
 public:
  colorhash(const colorhist& hist, int count);

  int find(const pixel& color) const noexcept {
    for (std::size_t i = tvk_color_code(color) & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.position < 0) return -1;
      if (s.color == color) return s.position;
    }
  }

 private:
  struct slot {
    pixel color;
    std::int32_t position;  // -1 for an empty slot
  };
  std::vector<slot> slots_;
  std::size_t mask_ = 0;
};

// One entry per distinct colour, in the order of first appearance (rows top
// to bottom, columns left to right), each with its pixel count; sets *count.
// None (nullptr) when the image holds more than `cap` colours.
std::unique_ptr<colorhist> tvk_hist_build(const pixel_rows& rows, int cols, int nrows, int cap,
                                          int* count);

// Puts `color` at `position` with `value`. A colour already present is moved
// there; a new one is inserted while *count is below `cap`, and otherwise
// nothing changes. The other colours keep their order and none is lost.
void tvk_hist_place(colorhist& hist, int* count, int cap, const pixel* color,
                    std::uint32_t value, int position);

// A hash of the first `count` entries that outlives the histogram. A colour
// that stands twice maps to its first position.
std::unique_ptr<colorhash> tvk_hist_to_hash(const colorhist& hist, int count);

// Releases the histogram.
void tvk_hist_free(std::unique_ptr<colorhist>& hist);

// The position of the equal colour, or -1 if it is not in the hash.
inline int tvk_hash_lookup(const colorhash& hash, const pixel* color) noexcept {
  return hash.find(*color);
}
