// Sun rasterfiles: the in-memory raster image and colour map records, the
// writer with its run-length encoder, and the reader with its decoder.
//
// File layout: a 32-byte header of eight big-endian signed 32-bit words
// (magic, width, height, depth, length, type, maptype, maplength), then
// `maplength` bytes of colour map, then `length` bytes of image data. The
// image is `height` rows of `linebytes` bytes, each row padded to a whole
// number of 16-bit units; at depth 1 the most significant bit of a byte is
// the leftmost pixel.
//
// RT_BYTE_ENCODED data is run-length coded with the escape byte 0x80:
//   b (not 0x80)      the byte b
//   80 00             one byte 0x80
//   80 n v (n 1-255)  n + 1 bytes of value v
// The rows are coded as one sequence, so a run may cross a row end.
//
// This module prints nothing and never ends the process, except for the
// type codes it refuses, which end it through tvk_error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

inline constexpr std::int32_t RAS_MAGIC = 0x59a66a95;

// Rasterfile types.
inline constexpr std::int32_t RT_OLD = 0;
inline constexpr std::int32_t RT_STANDARD = 1;
inline constexpr std::int32_t RT_BYTE_ENCODED = 2;
inline constexpr std::int32_t RT_FORMAT_RGB = 3;
inline constexpr std::int32_t RT_FORMAT_TIFF = 4;
inline constexpr std::int32_t RT_FORMAT_IFF = 5;
inline constexpr std::int32_t RT_EXPERIMENTAL = 0xffff;

// Colour map types.
inline constexpr std::int32_t RMT_NONE = 0;
inline constexpr std::int32_t RMT_EQUAL_RGB = 1;
inline constexpr std::int32_t RMT_RAW = 2;

struct raster_header {
  std::int32_t magic = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t depth = 0;
  std::int32_t length = 0;
  std::int32_t type = 0;
  std::int32_t maptype = 0;
  std::int32_t maplength = 0;
};

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// The raster's memory: `linebytes` bytes per row (always even) and
// height * linebytes image bytes in rasterfile row layout.
struct pixrect_data {
  std::int32_t linebytes = 0;
  std::unique_ptr<std::uint8_t[], free_deleter> image;
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  std::uint16_t primary = 0;
  std::uint16_t flags = 0;
};

struct pixrect {
  std::uint32_t reserved = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t depth = 0;
  std::unique_ptr<pixrect_data> data;

  // The height * linebytes image bytes.
  std::span<std::uint8_t> bytes() const noexcept {
    return {data->image.get(),
            static_cast<std::size_t>(height) * static_cast<std::size_t>(data->linebytes)};
  }
};

// A colour map. RMT_EQUAL_RGB: map[0], map[1] and map[2] are the red, green
// and blue components, `length` bytes each, entry i being
// (map[0][i], map[1][i], map[2][i]). RMT_RAW: `length` bytes of map data in
// map[0] alone; map[1] and map[2] are empty.
struct colormap {
  std::int32_t type = RMT_EQUAL_RGB;
  std::int32_t length = 0;
  std::array<std::vector<std::uint8_t>, 3> map;
};

// Bytes per row of a raster: ((width * depth + 15) / 16) * 2, or -1 when
// width or depth is negative or the row does not fit a signed 32-bit count.
std::int32_t pixrect_linebytes(std::int32_t width, std::int32_t depth) noexcept;

// A new raster with zeroed image bytes, or none (nullptr) when memory runs
// out or the sizes are negative or break the signed 32-bit limits: width *
// depth and height * linebytes must each fit. The caller owns it.
std::unique_ptr<pixrect> pixrect_create(std::int32_t width, std::int32_t height,
                                        std::int32_t depth);

// Releases a raster (the image bytes, its data record, then the record).
void pixrect_free(std::unique_ptr<pixrect> pr) noexcept;

// Writes `pr` and `map` (nullptr for none) to `stream` as a rasterfile of
// `type` (RT_STANDARD, RT_BYTE_ENCODED or RT_FORMAT_RGB). 0 on success, -1
// when memory for the encoding runs out, a write fails, the encoded data
// would not fit the 32-bit length word, or `map`'s arrays are shorter than
// its length; nothing is written before these refusals. Other type codes end
// the process with a message naming the type, a colour map type other than
// RMT_EQUAL_RGB and RMT_RAW with "unknown colormap type". Neither flushes
// nor closes the stream; reads only its arguments.
int raster_dump(const pixrect& pr, std::FILE* stream, const colormap* map, std::int32_t type);

// Writes the header and colour map section raster_dump writes for a raster
// of these sizes and `length` bytes of image data of `type`, and `map`
// (nullptr for none), for a caller that writes the image data itself. 0, or
// -1 when a write fails, `length` does not fit the length word or `map`'s
// arrays are shorter than its length; nothing is written before these
// refusals. A colour map type other than RMT_EQUAL_RGB and RMT_RAW ends the
// process with "unknown colormap type".
int raster_dump_header(std::FILE* stream, std::int32_t width, std::int32_t height, std::int32_t depth,
                       std::size_t length, std::int32_t type, const colormap* map);

// The largest encoding of n image bytes (n even): 3n/2.
std::size_t raster_encode_bound(std::size_t n) noexcept;

// Where run-length data may be coded in two parts on two threads: a point
// near the middle where a new run starts (a byte unlike the one before), so
// that the two codings joined are the coding of the whole. 0 when the data
// is too small to repay a thread, the system runs no threads, or no run
// starts within 64 KB past the middle.
std::size_t raster_encode_split(std::span<const std::uint8_t> data) noexcept;

// Run-length codes `in` into `out`, which has room for
// raster_encode_bound(in.size()) bytes; returns the encoded byte count.
std::size_t raster_encode(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept;

// The run-length encoder fed the image a piece at a time: together, the
// bytes it gives are those raster_encode gives for the whole image. It holds
// back the end of a piece that may go on into the next: fewer than 256 bytes
// of one value.
class rle_encoder {
 public:
  // The most bytes one call of feed can give for a piece of n bytes.
  static std::size_t bound(std::size_t n) noexcept { return raster_encode_bound(n + 256) + 3; }

  // Encodes `in` after the pieces before it into `out`, which has room for
  // bound(in.size()) bytes; returns the bytes written.
  std::size_t feed(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept;
  // Encodes what is held back, as the end of the image; returns the bytes
  // written (at most 6).
  std::size_t finish(std::uint8_t* out) noexcept;
  // The bytes feed and finish would give, without writing them: for a
  // caller that needs the code's length before the code.
  std::size_t count(std::span<const std::uint8_t> in) noexcept;
  std::size_t count_finish() noexcept;

 private:
  template <class Sink>
  void step(std::span<const std::uint8_t> in, Sink& sink) noexcept;
  template <class Sink>
  void end(Sink& sink) noexcept;

  std::uint8_t value_ = 0;  // the run held back, and its length
  std::size_t held_ = 0;
};

// --- Reading ------------------------------------------------------------------
//
// Call the three in file order on one stream: header, colour map (also to
// pass over it), image. Each leaves the stream just behind the last byte it
// consumed and prints nothing on failure.
//
// Header values the writer never writes are refused before any memory is
// obtained, and memory for a section grows with the bytes actually read, so
// a small file that claims a huge section fails when its data ends.

// Reads the 32-byte header. -1 when the stream ends first (the fields before
// the missing word are filled) or the first word is not RAS_MAGIC (then only
// those four bytes are consumed); else 0.
int raster_load_header(std::FILE* stream, raster_header& header);

// Reads the colour map section into `map`, or passes over it when `map` is
// nullptr or the header's maptype is RMT_NONE (0 unless the stream ends
// first). RMT_EQUAL_RGB: length = maplength / 3 and three arrays; the one or
// two bytes of a maplength that is no multiple of three stay in the stream.
// RMT_RAW: length = maplength, the bytes in map[0]. -1 when the stream ends
// first, memory runs out or maplength is negative; the arrays are then empty,
// while type and length keep the values set. Another maptype ends the
// process with "unknown colormap type".
int raster_load_colormap(std::FILE* stream, const raster_header& header, colormap* map);

// Reads the image data section into a new raster of the header's width,
// height and depth (any depth whose sizes fit). RT_STANDARD and RT_FORMAT_RGB
// data is taken as it lies (the length word is not consulted); RT_BYTE_ENCODED
// data is decoded from the groups that are there: `length` bytes of them, and
// when those do not fill the image, more, a byte at a time, until it is full
// or the stream ends (some writers put the unencoded size in `length`). Data
// that ends before `length` bytes is whole once it has filled the image. None
// when the sizes are negative or break the signed 32-bit limits, memory runs
// out, or the data ends before `length` bytes without filling the image; the
// caller owns the result. Types 0, 4, 5, 0xffff and unknown codes end the
// process with the writer's messages, once the raster's sizes are known good.
//
// Decoding is lenient, as readers of this format from other programs are:
// a group cut short by the end of the data ends the decoding quietly, and so
// does data that decodes to more bytes than the image holds (the rest is
// dropped). Image bytes the data does not reach are 0.
std::unique_ptr<pixrect> raster_load_image(std::FILE* stream, const raster_header& header);

// Decodes run-length coded `in` into `out` by the rules above; returns the
// number of image bytes written.
std::size_t raster_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// The run-length decoder, fed its input a piece at a time: a run may go on
// from one output span into the next, and a group may be split between two
// pieces of input.
class rle_decoder {
 public:
  // The next piece of input; what the last piece left undecoded must be at
  // its start.
  void feed(const std::uint8_t* begin, const std::uint8_t* end) noexcept {
    p_ = begin;
    end_ = end;
  }
  // Decodes into out[0, n) and returns the bytes written: fewer than n when
  // the input runs out. Unless `final`, a group that may go on past the
  // input is left for the next piece (see pos()). When `final`, a group cut
  // short by the end of the input ends the decoding for good (ended()).
  std::size_t decode(std::uint8_t* out, std::size_t n, bool final) noexcept;
  // Where decoding stopped in the input.
  const std::uint8_t* pos() const noexcept { return p_; }
  bool ended() const noexcept { return ended_; }

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::size_t run_ = 0;  // bytes of value_ still to write
  std::uint8_t value_ = 0;
  bool ended_ = false;
};

// Reads the image data section a row at a time, for a caller that turns
// each row into something else and needs no whole raster: the rows are those
// raster_load_image would give, read and decoded by the same rules, with
// memory for a row and a piece of encoded data only. Called after
// raster_load_colormap, like raster_load_image.
class raster_row_reader {
 public:
  // How far run-length data is read: within its `length` (past it a byte
  // at a time, so that nothing after the last group the image needs is
  // taken), or on to the end of the stream whatever `length` says, for a
  // caller that checks the length word against the data.
  enum class extent { length, stream };
  // Types the module refuses end the process with their messages, as in
  // raster_load_image; sizes that break the limits make a reader that is
  // not ok().
  raster_row_reader(std::FILE* stream, const raster_header& header, extent reach = extent::length);
  bool ok() const noexcept { return ok_; }
  // Whether the reader failed for want of memory for its input.
  bool out_of_memory() const noexcept { return out_of_memory_; }
  // Of run-length data: the bytes read from the stream, and those of them
  // read but not yet decoded (what follows the data, once the rows are all
  // read).
  std::uint64_t encoded_read() const noexcept { return encoded_read_; }
  std::size_t encoded_held() const noexcept {
    return buffer_ ? static_cast<std::size_t>(end_of_input_ - decoder_.pos()) : 0;
  }
  std::size_t linebytes() const noexcept { return linebytes_; }
  // Fills row[0, linebytes) with the next row. -1 when the data ends before
  // `length` bytes without filling the row, the stream fails, memory runs
  // out, the rows are all read, or the reader is not ok.
  int next_row(std::span<std::uint8_t> row) { return next_rows(row, 1); }
  // Fills rows[0, n * linebytes) with the next n rows, as n calls of
  // next_row would. Rows the caller has already zeroed (`zeroed`) are not
  // zeroed again where the data does not reach them, so that the untouched
  // pages of a large, lazily mapped image cost nothing.
  int next_rows(std::span<std::uint8_t> rows, std::size_t n, bool zeroed = false);
  // Fills `part` with the next bytes of the rows, which may end within a
  // row: a long row read a piece at a time, so that memory for it is taken
  // only as far as the data goes. Fails as next_rows does.
  int next_bytes(std::span<std::uint8_t> part);
  // Passes over the next n rows, as n calls of next_row would read them:
  // rows in the standard layout by seeking the stream where it can seek,
  // else read and dropped; run-length data decoded and dropped.
  int skip_rows(std::size_t n);
  // Reads what is left of an encoded section's `length` after the last row
  // (a stream that ends first is no failure: the image is full); -1 when
  // the stream fails.
  int finish();

 private:
  static constexpr std::size_t kEncodedChunk = std::size_t{1} << 18;
  bool refill();
  int read_bytes(std::uint8_t* out, std::size_t bytes, bool zeroed);

  std::FILE* stream_;
  std::int32_t type_;
  bool ok_ = false;
  std::size_t linebytes_ = 0;
  std::uint64_t bytes_left_ = 0;  // of the rows not yet read
  std::size_t encoded_left_ = 0;  // bytes of `length` not yet read
  bool stream_ended_ = false;     // no more bytes to read
  bool ended_short_ = false;      // ... and it ended before `length` bytes
  bool out_of_memory_ = false;
  std::uint64_t encoded_read_ = 0;
  struct buffer_deleter {
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::unique_ptr<std::uint8_t, buffer_deleter> buffer_;  // encoded data read
  std::size_t buffer_size_ = 0;
  const std::uint8_t* end_of_input_ = nullptr;  // of the bytes in buffer_
  rle_decoder decoder_;
};
