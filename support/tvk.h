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
#include <span>
#include <vector>

#include "support/cpu.h"
#include "support/faults.h"

// One image pixel: three samples from 0 to the image's maxval. Bilevel and
// greyscale images carry their level in all three samples.
struct pixel {
  std::uint32_t r;
  std::uint32_t g;
  std::uint32_t b;
  friend bool operator==(const pixel&, const pixel&) = default;
};

// How the pixels of a row are stored: the narrowest exact form of the
// image's PNM kind, the same bytes as a row of the raw PNM forms.
enum class pixel_form : std::uint8_t {
  bits,    // PBM: eight pixels a byte, column 0 in the most significant bit, 1 black
  grey8,   // PGM up to maxval 255: a byte a pixel
  grey16,  // PGM above 255: two bytes a pixel, most significant first
  rgb8,    // PPM up to maxval 255: bytes r, g, b
  rgb16,   // PPM above 255: r, g, b of two bytes each, most significant first
};

// The form of an image of PNM format code `format` and `maxval`; codes of no
// known kind are bilevel.
pixel_form tvk_pixel_form(int format, std::uint32_t maxval) noexcept;

// Bytes a row of `cols` pixels takes in `form`.
std::size_t tvk_row_bytes(pixel_form form, std::size_t cols) noexcept;

// One row: its pixels read and written as `pixel`s. A bilevel pixel reads as
// level 0 (black) or 1, in all three samples, a grey one as its level in all
// three.
class pixel_row {
 public:
  pixel_row(pixel_form form, std::uint8_t* data) noexcept : form_(form), data_(data) {}

  pixel operator[](std::size_t c) const noexcept;
  // Stores `p` at column c: its b sample for bilevel (0 black) and grey
  // forms, all three for colour. Samples must fit the form.
  void set(std::size_t c, const pixel& p) const noexcept;
  std::uint8_t* data() const noexcept { return data_; }

 private:
  pixel_form form_;
  std::uint8_t* data_;
};

class row_storage;  // the blocks that hold the rows

// The rows of an image, top to bottom, in their form. Storage grows in blocks
// as rows are added, so memory follows the data actually read rather than the
// size an image header claims. The last row of the image is followed by a few
// bytes of slack, so that a consumer may load a word that ends past it.
class pixel_rows {
 public:
  pixel_rows() noexcept;
  // An empty set of at most `max_rows` rows of `cols` pixels in `form`.
  pixel_rows(pixel_form form, std::size_t cols, std::size_t max_rows);
  pixel_rows(pixel_rows&&) noexcept;
  pixel_rows& operator=(pixel_rows&&) noexcept;
  ~pixel_rows();

  // All `nrows` rows of an image that lies in the caller's memory, in
  // `form`, one row every `stride` bytes: read where they lie, but for the
  // last, which is copied so that it has the slack after it unless the
  // memory has it (`slack_after`: readable bytes past the last row). The
  // memory must outlive the rows, and the rows must not be changed (they
  // are for code that reads them, such as the conversion).
  static pixel_rows borrow(pixel_form form, std::size_t cols, std::size_t nrows,
                           const std::uint8_t* data, std::size_t stride, bool slack_after = false);

  pixel_form form() const noexcept { return form_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return count_; }
  std::size_t row_bytes() const noexcept { return row_bytes_; }

  pixel_row operator[](std::size_t r) const noexcept { return {form_, data(r)}; }
  // The bytes of row r, row_bytes() of them (none when cols is 0).
  std::uint8_t* data(std::size_t r) const noexcept;

  // Appends up to `n` rows, whose bytes are not yet initialised, and returns
  // the start of the first; they lie back to back in memory. Sets *added to
  // how many were added: at least one, fewer where a block ends. A row wider
  // than a block is added alone, with room for only part of its bytes (see
  // reserve_last). Throws std::length_error past max_rows, std::bad_alloc
  // when memory runs out.
  std::uint8_t* add_rows(std::size_t n, std::size_t* added);
  std::uint8_t* add_row() {
    std::size_t added = 0;
    return add_rows(1, &added);
  }
  // Adds all `max_rows` rows at once to rows of no bytes (cols 0).
  void add_empty_rows();
  // Makes sure the last row has room for at least `n` bytes (n <= row_bytes)
  // and returns its start; earlier bytes of the row are kept. Very wide rows
  // grow as they are filled, so the result may move between calls.
  std::uint8_t* reserve_last(std::size_t n);

 private:
  pixel_form form_ = pixel_form::grey8;
  std::size_t cols_ = 0;
  std::size_t row_bytes_ = 0;
  std::size_t max_rows_ = 0;
  std::size_t count_ = 0;
  std::unique_ptr<row_storage> storage_;
};

// PNM format codes: the magic number's two characters, 'P' * 256 + digit.
inline constexpr int PBM_FORMAT = 0x5031;
inline constexpr int PGM_FORMAT = 0x5032;
inline constexpr int PPM_FORMAT = 0x5033;
inline constexpr int RPBM_FORMAT = 0x5034;
inline constexpr int RPGM_FORMAT = 0x5035;
inline constexpr int RPPM_FORMAT = 0x5036;

// --- Pictures held by a program ---------------------------------------------

// How the samples of a picture in a program's memory lie, row after row.
enum class picture_samples : std::uint8_t {
  bilevel,  // a byte a pixel: 0 black, any other value white
  grey8,    // a byte a pixel
  grey16,   // two bytes a pixel, in the machine's byte order
  rgb8,     // bytes red, green, blue
  rgb16,    // red, green, blue of two bytes each, in the machine's byte order
  indexed,  // a byte a pixel, an index into the palette
};

// A picture in the caller's memory: `height` rows of `width` pixels, one row
// every `stride` bytes. An indexed picture has a palette of up to 256
// entries, each three bytes red, green, blue.
struct picture_view {
  picture_samples samples = picture_samples::grey8;
  std::size_t width = 0;
  std::size_t height = 0;
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::span<const std::uint8_t> palette;
};

// The PNM image a picture stands for: its format code (raw PBM for bilevel,
// PGM for grey, PPM for colour and indexed) and maxval (1 for bilevel, 65535
// for 16-bit samples, else 255).
int tvk_picture_format(picture_samples samples) noexcept;
std::uint32_t tvk_picture_maxval(picture_samples samples) noexcept;

// The rows of that PNM image, as tvk_read_image would give them. Rows of
// 8-bit grey and colour samples are read where they lie (see
// pixel_rows::borrow); the others are made in the form that holds them. Ends
// the process with "image dimensions WxH too large" past the PNM reader's
// limits, and with "colour index I at row R column C is beyond the palette's
// N entries".
pixel_rows tvk_picture_rows(const picture_view& picture);

// --- Arguments and messages ----------------------------------------------

// Keeps the program's name (the last component of argv[0]) for messages, and
// takes the options every command shares from the front of the argument list
// (up to the first argument that is not an option: one not starting with '-',
// or a lone "-"), removing them from the count and the entries:
//   -quiet               silences tvk_message (errors and usage are still
//                        printed)
//   -version, --version  prints "NAME VERSION" on standard output and exits 0
//   -help, --help        prints the usage and the options on standard output
//                        and exits 0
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

// Formats are checked as the C library's printf reads them: with mingw-w64,
// its own C99 printf rather than the system's.
#ifdef __MINGW_PRINTF_FORMAT
#define TVK_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define TVK_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

// One line "NAME: text" on standard error, unless -quiet was given.
void tvk_message(const char* format, ...) TVK_PRINTF_FORMAT(1, 2);

// A long run's progress: "NAME: WHAT NN%" on one line of standard error,
// drawn over again as the run goes on, where standard error is a terminal,
// -quiet was not given and no capture is active, once the run has gone on
// for a second (SUNRAS_PROGRESS_DELAY in the environment: milliseconds). The
// line is cleared before any message and when the process ends, so that
// messages and notes read as they would without it; where standard error
// is not a terminal nothing is written. `done` of `total` units of the step
// `what` are done (total 0: the step alone is shown). From the main
// thread only.
void tvk_progress(const char* what, std::uint64_t done, std::uint64_t total) noexcept;

// Like tvk_message, then ends the process with status 1: a fault of the
// input (fault::invalid).
[[noreturn]] void tvk_error(const char* format, ...) TVK_PRINTF_FORMAT(1, 2);

// The same for a failure of another kind, whose status a capture keeps
// with the message (see tvk_message_capture).
[[noreturn]] void tvk_fail(fault status, const char* format, ...) TVK_PRINTF_FORMAT(2, 3);
[[noreturn]] void tvk_fail(const fault_message& message);

// How the process ends on a fatal condition: std::exit with the status,
// unless a handler is set. Tests and fuzzing set one that throws, turning the
// end of the process into a return to the harness; a handler must not return.
using tvk_exit_handler = void (*)(int status);
void tvk_set_exit_handler(tvk_exit_handler handler) noexcept;

// Ends the process with `status` through the handler.
[[noreturn]] void tvk_exit(int status);

// Names the stream a command writes its one file to (standard output), so
// that a run that ends on a fatal condition after writing began leaves no
// part of a file behind where it can take it back: into a regular file, what
// the run wrote is cut off again, the file left at the length it had when
// this was called. Into a pipe or a terminal, what has gone cannot be taken
// back: the status alone tells the reader. Null forgets the stream.
void tvk_guard_output(std::FILE* out);

// For a program that embeds the library and turns the end of the process
// into an exception (see tvk_set_exit_handler): while an object of this class
// lives, the messages of the thread that made it are kept instead of
// printed. Progress notes go to the capture's `notes` function, if it has
// one, else are dropped; the text of the last fatal message (tvk_error's,
// without the program's name) is kept. Objects nest, the innermost taking
// the messages. Needs no memory, since memory may be what ran out.
//
// A capture made with `throws` also ends its thread's work in place of the
// process: tvk_exit throws tvk_exit_thrown there, whatever handler is set,
// so that a library may be called from many threads with no handler shared.
struct tvk_exit_thrown {
  int status;
};
class tvk_message_capture {
 public:
  using note_function = void (*)(void* user, const char* note);
  tvk_message_capture() noexcept;
  explicit tvk_message_capture(bool throws, note_function notes = nullptr, void* user = nullptr) noexcept;
  ~tvk_message_capture();
  tvk_message_capture(const tvk_message_capture&) = delete;
  tvk_message_capture& operator=(const tvk_message_capture&) = delete;
  // The fatal message, or "" when there was none, and its status.
  const char* fatal_message() const noexcept { return fatal_; }
  fault fatal_status() const noexcept { return fatal_status_; }
 private:
  friend struct tvk_message_capture_access;
  char fatal_[1024] = "";
  fault fatal_status_ = fault::internal;
  tvk_message_capture* outer_;
  bool throws_ = false;
  note_function notes_ = nullptr;
  void* user_ = nullptr;
};
// --- Streams and PNM input -------------------------------------------------

// Opens `name` for reading; "-" is standard input. A file that cannot be
// opened ends the process with a message naming the file and the reason.
std::FILE* tvk_open_read(const char* name);

// Closes a stream from tvk_open_read, standard input included.
void tvk_close(std::FILE* stream);

// The header of a PNM image: its format code, size and maxval (1 for PBM).
struct pnm_header {
  int format = 0;
  std::size_t cols = 0;
  std::size_t rows = 0;
  std::uint32_t maxval = 1;
  pixel_form form() const noexcept { return tvk_pixel_form(format, maxval); }
  bool plain() const noexcept { return format < RPBM_FORMAT; }
};

// Reads a PNM header, refusing a bad one as tvk_read_image does; the stream
// is left at the image data.
pnm_header tvk_read_header(std::FILE* stream);

// The data of a PNM image after its header, a few whole rows at a time into
// the caller's memory: the rows tvk_read_image would give, in the same form,
// checked as it checks them and refused with its messages. For code that
// goes over an image without holding it, or more than once.
class pnm_row_reader {
 public:
  pnm_row_reader(std::FILE* stream, const pnm_header& header);
  ~pnm_row_reader();
  pnm_row_reader(const pnm_row_reader&) = delete;
  pnm_row_reader& operator=(const pnm_row_reader&) = delete;

  std::size_t row_bytes() const noexcept { return row_bytes_; }
  // Reads the next n rows into out[0, n * row_bytes()). Plain data may be
  // read ahead past the last row.
  void read(std::uint8_t* out, std::size_t n);

 private:
  struct state;
  std::unique_ptr<state> state_;
  std::size_t row_bytes_;
};

// Reads one PNM image (P1 to P6, maxval 1 to 65535) and returns its rows, in
// the form tvk_pixel_form gives; fills the columns, rows, maxval (at least 1;
// 1 for PBM) and format code. A PBM pixel is level 0 for black and 1 for
// white. Raw forms consume exactly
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

// Like tvk_hist_build, and also gives each pixel's position in the
// histogram: the position of the pixel at row r, column c goes to
// positions[r * stride + c]. The cap must be at most 256, so that a position
// fits a byte.
std::unique_ptr<colorhist> tvk_hist_build_positions(const pixel_rows& rows, int cols, int nrows,
                                                    int cap, int* count, std::uint8_t* positions,
                                                    std::size_t stride);

// Counts the colours of an image given a block of rows at a time, as
// tvk_hist_build counts them all at once, for code that does not hold the
// whole image; then gives each pixel's position among them.
class tvk_hist_counter {
 public:
  // Counts colours of rows in `form`, at most `cap` (at most 256), with the
  // kernels of `level` (tests run each). Not `counted`: finds the colours
  // alone, in order, and may leave their pixels uncounted (each value in
  // the histogram 0), for a caller that needs the colours only.
  tvk_hist_counter(pixel_form form, int cap, cpu_level level = cpu_best(), bool counted = true);
  ~tvk_hist_counter();
  tvk_hist_counter(const tvk_hist_counter&) = delete;
  tvk_hist_counter& operator=(const tvk_hist_counter&) = delete;

  // Counts all of `rows`, the next rows of the image; false once the image
  // has shown more than `cap` colours (then the counter counts no more).
  // With `positions`, also writes each pixel's position among the colours
  // counted so far to positions[r * stride + c], as positions() would once
  // counting is done. Throws std::bad_alloc when memory runs out.
  bool add(const pixel_rows& rows, std::uint8_t* positions = nullptr, std::size_t stride = 0);
  // The histogram of the rows counted, as tvk_hist_build gives it for them;
  // sets *count. None past the cap.
  std::unique_ptr<colorhist> histogram(int* count) const;
  // Writes the position among the counted colours of each pixel of `rows`,
  // all of whose colours were counted, to out[r * stride + c]; with
  // `bytes`, bytes[position] instead (0 past its end). A colour not counted
  // gives 255, or bytes[255]. `level` picks the kernel (tests run each).
  void positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride,
                 std::span<const std::uint8_t> bytes = {}, cpu_level level = cpu_best());

  struct counter;  // what counts the rows of one form, within colorhist.cpp

 private:
  std::unique_ptr<counter> counter_;
};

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
