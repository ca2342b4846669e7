// The decoding command: one rasterfile in, the picture out as PNM.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "converter/converter.h"
#include "converter/internal.h"
#include "support/alloc_fault.h"
#include "support/command.h"
#include "support/page_populator.h"
#include "support/platform.h"
#include "support/pnm_file.h"
#include "support/work_buffer.h"

namespace {

// The PNM form a rasterfile becomes, and how its pixels are found.
enum class pixel_source {
  bits,          // depth 1 without a colour map: PBM, a 1 bit is black
  grey_bytes,    // depth 8 without a colour map: PGM
  mapped_bits,   // depth 1 with a colour map
  mapped_bytes,  // depth 8 with a colour map
  true_color,    // depth 24 or 32
};

pixel_source choose_source(const raster_header& h) {
  if (h.depth != 1 && h.depth != 8 && h.depth != 24 && h.depth != 32) {
    tvk_fail(fault::unsupported, "depth %d is not supported: only 1, 8, 24 and 32", h.depth);
  }
  if (h.depth == 24 || h.depth == 32) return pixel_source::true_color;
  switch (h.maptype) {
    case RMT_NONE:
      return h.depth == 1 ? pixel_source::bits : pixel_source::grey_bytes;
    case RMT_EQUAL_RGB:
      return h.depth == 1 ? pixel_source::mapped_bits : pixel_source::mapped_bytes;
    case RMT_RAW:
      tvk_fail(fault::unsupported, "a raw colour map cannot be shown: the pixels of a depth-%d image need a colour map of red, green and blue", h.depth);
    default:
      tvk_fail(kUnknownColormapType);
  }
}

// Ends the run after a loader gave none or -1 on `in`: the stream ended
// (`eof_message`) or failed (the system's reason), else, since the loaders
// fail only so or for want of memory, memory ran out.
[[noreturn]] void stream_failed(std::FILE* in, const char* eof_message) {
  const int error = errno;
  if (std::ferror(in) != 0) tvk_fail(fault::read, "error reading the rasterfile: %s", std::strerror(error));
  if (std::feof(in) != 0) tvk_error("%s", eof_message);
  tvk_fail(kOutOfMemory);
}

// Pixel x of a depth-1 row: column 0 is the most significant bit.
unsigned bit_at(const std::uint8_t* row, std::size_t x) {
  return (unsigned{row[x / 8]} >> (7 - x % 8)) & 1u;
}

// The colour-map index of pixel x of a mapped row.
unsigned map_index(const std::uint8_t* row, std::size_t x, pixel_source source) {
  if (source == pixel_source::mapped_bits) return bit_at(row, x);
  return row[x];
}

// The `width` pixels of a depth-1 row as a byte each, 0 or 1: the bits of
// each row byte after an exclusive or with `flip`, eight at a time.
void expand_bits(const std::uint8_t* row, std::uint8_t* out, std::size_t width, std::uint8_t flip) {
  static constexpr auto kBytesOfBits = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned k = 0; k < 8; ++k) table[b] |= std::uint64_t{(b >> (7 - k)) & 1u} << (std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k);
    }
    return table;
  }();
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) std::memcpy(out + x, &kBytesOfBits[row[x / 8] ^ flip], 8);
  for (; x < width; ++x) out[x] = static_cast<std::uint8_t>((unsigned{row[x / 8]} ^ flip) >> (7 - x % 8) & 1u);
}

// The red, green and blue bytes of `width` true-colour pixels of
// `pixel_bytes` bytes each (3, or 4 with a pad byte first), blue first
// unless `rgb_order`.
void copy_true_color(const std::uint8_t* row, std::uint8_t* out, std::size_t width, std::size_t pixel_bytes,
                     bool rgb_order) {
  const std::uint8_t* p = row + (pixel_bytes - 3);  // past a pad byte
  if (rgb_order && pixel_bytes == 3) {
    std::memcpy(out, p, width * 3);
  } else if (rgb_order) {
    for (std::size_t x = 0; x < width; ++x, p += pixel_bytes, out += 3) std::memcpy(out, p, 3);
  } else if (pixel_bytes == 3) {
    swap_red_blue(p, out, width);
  } else {
    for (std::size_t x = 0; x < width; ++x, p += pixel_bytes, out += 3) {
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
    }
  }
}

// The rows of the image data, read in order by the reader's rules, with
// dsunras's refusals: data that ends early, and an index beyond the colour
// map, which is told once all the data is read, so that a file that is also
// short is reported as such.
class checked_rows {
 public:
  checked_rows(std::FILE* in, const raster_header& h, const colormap& map, pixel_source source)
      : in_(in), h_(h), map_(map), source_(source), reader_(in, h) {
    if (!reader_.ok()) tvk_error("bad image data length %d", h.length);  // the sizes were checked before
  }

  std::size_t linebytes() const noexcept { return reader_.linebytes(); }
  // Rows of no bytes (width 0) have nothing to read.
  std::size_t height() const noexcept { return linebytes() == 0 ? 0 : static_cast<std::size_t>(h_.height); }

  // Reads row y, the next, into row[0, linebytes). False when the rows can
  // no longer all be shown (an index beyond the map); the caller need not
  // convert it then.
  bool read(std::span<std::uint8_t> row, std::size_t y) { return read(row, 1, y); }

  // Reads row y, the next, into `row`, as read does, first making room for
  // it: a long row a piece at a time, so that the memory taken follows the
  // data read and a short file that claims a huge row costs little.
  bool read_grown(std::vector<std::uint8_t>& row, std::size_t y) {
    const std::size_t size = linebytes();
    if (row.size() >= size || size <= kFirstPiece) {
      row.resize(std::max(row.size(), size));
      return read(row, y);
    }
    tvk_progress("reading the rasterfile", y + 1, height());
    row.clear();
    for (std::size_t have = 0; have < size;) {
      const std::size_t piece = std::min(size - have, std::max(have, kFirstPiece));
      row.resize(have + piece);
      if (reader_.next_bytes({row.data() + have, piece}) != 0) data_ended();
      have += piece;
    }
    return checked(row, 1, y);
  }

  // Reads the n rows from row y into rows[0, n * linebytes), as n calls of
  // read would.
  bool read(std::span<std::uint8_t> rows, std::size_t n, std::size_t y) {
    if (y % 64 == 0 || n > 1) tvk_progress("reading the rasterfile", y + n, height());
    if (reader_.next_rows(rows, n) != 0) data_ended();
    return checked(rows, n, y);
  }

  // Passes over the next n rows, unread and unchecked.
  void skip(std::size_t n) {
    if (reader_.skip_rows(n) != 0) data_ended();
  }

  // Reads what is left of the image data; then refuses the first index
  // beyond the map.
  void finish() {
    if (reader_.finish() != 0) data_ended();
    refuse_bad_index();
  }

  // Refuses the first index beyond the map in the rows read so far.
  void refuse_bad_index() const {
    if (bad_index_) {
      tvk_error("colour map index %u at row %zu column %zu is beyond the map's %d entries", bad_.index,
                bad_.row, bad_.col, map_.length);
    }
  }

 private:
  static constexpr std::size_t kFirstPiece = std::size_t{1} << 20;

  // Whether the n rows read from row y can be shown: no index beyond the map.
  bool checked(std::span<const std::uint8_t> rows, std::size_t n, std::size_t y) {
    if (bad_index_) return false;
    const bool mapped = source_ == pixel_source::mapped_bits || source_ == pixel_source::mapped_bytes;
    if (!mapped || map_.length >= (source_ == pixel_source::mapped_bits ? 2 : 256)) return true;
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t* row = rows.data() + r * linebytes();
      for (std::size_t x = 0; x < static_cast<std::size_t>(h_.width); ++x) {
        const unsigned index = map_index(row, x, source_);
        if (index >= static_cast<unsigned>(map_.length)) {
          bad_ = {index, y + r, x};
          bad_index_ = true;
          return false;
        }
      }
    }
    return true;
  }

  [[noreturn]] void data_ended() const { stream_failed(in_, kDataCutShort.text); }

  struct index_fault {
    unsigned index = 0;
    std::size_t row = 0;
    std::size_t col = 0;
  };

  std::FILE* in_;
  const raster_header& h_;
  const colormap& map_;
  pixel_source source_;
  raster_row_reader reader_;
  bool bad_index_ = false;
  index_fault bad_;
};

// Output bytes in blocks of fresh memory (on huge pages where the system
// has them).
using byte_block = std::unique_ptr<std::uint8_t[], platform_block_deleter>;

byte_block allocate_block(std::size_t bytes) {
  byte_block block(static_cast<std::uint8_t*>(platform_allocate_block(bytes)));
  if (!block) throw std::bad_alloc();
  return block;
}

// Raw PNM rows of a fixed size, kept in blocks of whole rows that are made as
// the rows are reached, so that memory follows the rows actually decoded
// (an image whose data ends early costs only what was read). Each block has
// `slack` bytes after its last row. A second thread maps a block's pages
// while its rows are filled.
class row_blocks {
 public:
  row_blocks(std::size_t row_bytes, std::size_t rows, std::size_t slack)
      : row_bytes_(row_bytes), rows_(rows), slack_(slack),
        first_rows_(std::max<std::size_t>(1, kFirstBlockBytes / std::max<std::size_t>(row_bytes, 1))),
        per_block_(std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(row_bytes, 1))) {}

  // The start of row y; rows are reached in order.
  std::uint8_t* row(std::size_t y) {
    if (y == next_block_row_) {
      const bool first = blocks_.empty();
      const std::size_t rows = std::min(first ? first_rows_ : per_block_, rows_ - y);
      blocks_.push_back({allocate_block(rows * row_bytes_ + slack_), rows});
      // The first block's pages are touched only as its data comes: it may
      // be a single long row that a short file never fills.
      if (!first) pages_.start(blocks_.back().bytes.get(), rows * row_bytes_);
      block_start_ = y;
      next_block_row_ = y + rows;
    }
    return blocks_.back().bytes.get() + (y - block_start_) * row_bytes_;
  }

  // Writes the rows in blocks; false when a write fails.
  bool write(std::FILE* out) {
    pages_.join();
    for (const block& b : blocks_) {
      const std::size_t n = b.rows * row_bytes_;
      if (n != 0 && std::fwrite(b.bytes.get(), 1, n, out) != n) return false;
    }
    return true;
  }

 private:
  // A small first block, so that a header whose data soon ends costs
  // little; then blocks of a few huge pages.
  static constexpr std::size_t kFirstBlockBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBlockBytes = std::size_t{8} << 20;
  struct block {
    byte_block bytes;
    std::size_t rows;
  };
  std::size_t row_bytes_;
  std::size_t rows_;
  std::size_t slack_;
  std::size_t first_rows_;
  std::size_t per_block_;
  std::size_t block_start_ = 0;     // the first row of the last block
  std::size_t next_block_row_ = 0;  // the first row of the next block
  std::vector<block> blocks_;
  page_populator pages_;  // declared after the blocks: joined before they go
};

// Plain PNM text: samples separated by spaces, lines of at most 70
// characters, each row starting a new line.
class plain_text {
 public:
  explicit plain_text(std::vector<std::uint8_t>& out) : out_(out) {}

  void sample(unsigned v) {
    char digits[3];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 3);
    if (column_ + static_cast<std::size_t>(n) + 1 > 70) end_line();
    if (column_ > 0) {
      out_.push_back(' ');
      ++column_;
    }
    column_ += static_cast<std::size_t>(n);
    while (n > 0) out_.push_back(static_cast<std::uint8_t>(digits[--n]));
  }

  void end_line() {
    if (column_ > 0) out_.push_back('\n');
    column_ = 0;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t column_ = 0;
};

// The PNM image of a rasterfile: built whole in memory before a byte is
// written, so that a file that fails part way writes nothing (read, then
// write), or, from a file that a first pass has checked, written as its rows
// are read again (stream). Rows are decoded one at a time; where the raster
// row is already the raw PNM row (bits, grey bytes) it is decoded in place.
class pnm_image {
 public:
  pnm_image(const raster_header& h, const colormap& map, pixel_source source, bool plain)
      : h_(h), map_(map), source_(source), plain_(plain),
        width_(static_cast<std::size_t>(h.width)),
        mapped_(source == pixel_source::mapped_bits || source == pixel_source::mapped_bytes),
        grey_(source == pixel_source::grey_bytes || (mapped_ && colormap_is_grey(map))) {
    const char* magic = source == pixel_source::bits ? (plain ? "P1" : "P4")
                        : grey_                       ? (plain ? "P2" : "P5")
                                                      : (plain ? "P3" : "P6");
    char header[64];
    const int n = std::snprintf(header, sizeof header, "%s\n%zu %zu\n%s", magic, width_,
                                static_cast<std::size_t>(h.height),
                                source == pixel_source::bits ? "" : "255\n");
    text_.assign(reinterpret_cast<const std::uint8_t*>(header), reinterpret_cast<const std::uint8_t*>(header) + n);
    if (mapped_) {
      // Each index's colour, as the bytes the output takes; zero past the map.
      // A grey map that gives each index its own value (a ramp) leaves the
      // rows as they are.
      identity_ = grey_ && source == pixel_source::mapped_bytes;
      for (std::size_t i = 0; i < 256; ++i) {
        if (i < static_cast<std::size_t>(map.length)) {
          colors_[i] = {map.map[0][i], map.map[1][i], map.map[2][i], 0};
          identity_ = identity_ && colors_[i][0] == i;
        }
      }
    }
    row_bytes_ = source == pixel_source::bits ? (width_ + 7) / 8 : width_ * (grey_ ? 1 : 3);
  }

  // The bytes of the raw PNM image, header and rows.
  std::uint64_t raw_bytes() const noexcept {
    return text_.size() + std::uint64_t{row_bytes_} * static_cast<std::uint64_t>(h_.height);
  }

  // Reads every row; ends the process when the data ends early or an index
  // lies beyond the map.
  void read(std::FILE* in) {
    checked_rows rows(in, h_, map_, source_);
    const std::size_t linebytes = rows.linebytes();
    const std::size_t height = rows.height();
    // Rows of bits or grey bytes are decoded where they are kept; but a row
    // longer than a megabyte is read into memory made as its data comes
    // (read_grown), so that a short file that claims a huge row takes no
    // block for it before its data is read.
    const bool in_place = !plain_ && (source_ == pixel_source::bits || source_ == pixel_source::grey_bytes) &&
                          linebytes <= (std::size_t{1} << 20);
    std::vector<std::uint8_t> row;
    // Raw rows go to blocks, with room after the last row for its pad bytes
    // when decoded in place; plain text after the header.
    rows_.emplace(row_bytes_, height, in_place ? linebytes : 0);
    plain_text text(text_);
    for (std::size_t y = 0; y < height; ++y) {
      if (in_place) {
        std::uint8_t* out = rows_->row(y);
        rows.read({out, linebytes}, y);
        if (source_ == pixel_source::bits && width_ % 8 != 0) {
          out[row_bytes_ - 1] &= static_cast<std::uint8_t>(0xff00u >> (width_ % 8));
        }
      } else if (rows.read_grown(row, y)) {
        if (plain_) {
          write_plain_row(row.data(), text);
        } else {
          write_raw_row(row.data(), rows_->row(y));
        }
      }
    }
    rows.finish();
  }

  // Writes the image to standard output: the header (and plain text), then
  // the raw rows block by block.
  void write(std::FILE* out) {
    if (std::fwrite(text_.data(), 1, text_.size(), out) != text_.size() ||
        (!plain_ && !rows_->write(out))) {
      tvk_fail(kPnmWriteFailed);
    }
  }

  // Reads the rows again, a block at a time, and writes the image as they
  // come: the header, then each block's rows. For a file whose rows a first
  // pass has checked; ends the process if they no longer pass.
  void stream(std::FILE* in, std::FILE* out) {
    checked_rows rows(in, h_, map_, source_);
    const std::size_t linebytes = rows.linebytes();
    // Rows enough for a block of about 256 KB on each side: of the data
    // decoded and of the image written (whose plain text takes up to four
    // bytes a sample byte).
    const std::size_t out_bytes = plain_ ? 4 * row_bytes_ : row_bytes_;
    const std::size_t per_block =
        std::max<std::size_t>(1, kStreamBlockBytes / std::max<std::size_t>({linebytes, out_bytes, 1}));
    work_buffer block(std::min(per_block, rows.height()) * linebytes, work_buffer::fill::none);
    work_buffer raw(plain_ ? 0 : std::min(per_block, rows.height()) * row_bytes_);
    plain_text text(text_);
    for (std::size_t y = 0; y < rows.height();) {
      const std::size_t n = std::min(per_block, rows.height() - y);
      if (!rows.read(block.span(), n, y)) rows.finish();  // which refuses the index
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t* row = block.data() + k * linebytes;
        if (plain_) {
          write_plain_row(row, text);
        } else {
          write_raw_row(row, raw.data() + k * row_bytes_);
        }
      }
      if (!write_bytes(out, text_) || (!plain_ && !write_bytes(out, {raw.data(), n * row_bytes_}))) {
        tvk_fail(kPnmWriteFailed);
      }
      text_.clear();
      y += n;
    }
    rows.finish();
    if (!write_bytes(out, text_)) tvk_fail(kPnmWriteFailed);
  }

 private:
  static constexpr std::size_t kStreamBlockBytes = std::size_t{256} << 10;

  static bool write_bytes(std::FILE* out, std::span<const std::uint8_t> bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  }

  void write_raw_row(const std::uint8_t* row, std::uint8_t* out) const {
    switch (source_) {
      case pixel_source::bits:
        std::memcpy(out, row, row_bytes_);
        if (width_ % 8 != 0) out[row_bytes_ - 1] &= static_cast<std::uint8_t>(0xff00u >> (width_ % 8));
        break;
      case pixel_source::grey_bytes:
        std::memcpy(out, row, width_);
        break;
      case pixel_source::mapped_bytes:
        if (identity_) {
          std::memcpy(out, row, width_);
        } else if (grey_) {
          for (std::size_t x = 0; x < width_; ++x) out[x] = colors_[row[x]][0];
        } else if (width_ != 0) {
          // Four bytes a pixel, the pad byte overwritten by the next pixel's
          // red; the last pixel's three alone.
          const std::size_t last = width_ - 1;
          for (std::size_t x = 0; x < last; ++x) std::memcpy(out + 3 * x, colors_[row[x]].data(), 4);
          std::memcpy(out + 3 * last, colors_[row[last]].data(), 3);
        }
        break;
      case pixel_source::mapped_bits:
        for (std::size_t x = 0; x < width_; ++x) {
          const auto& c = colors_[map_index(row, x, source_)];
          if (grey_) {
            *out++ = c[0];
          } else {
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
            out += 3;
          }
        }
        break;
      case pixel_source::true_color:
        copy_true_color(row, out, width_, static_cast<std::size_t>(h_.depth) / 8, h_.type == RT_FORMAT_RGB);
        break;
    }
  }

  void write_plain_row(const std::uint8_t* row, plain_text& text) const {
    const bool rgb_order = h_.type == RT_FORMAT_RGB;
    const std::size_t pixel_bytes = static_cast<std::size_t>(h_.depth) / 8;
    for (std::size_t x = 0; x < width_; ++x) {
      switch (source_) {
        case pixel_source::bits: text.sample(bit_at(row, x)); break;
        case pixel_source::grey_bytes: text.sample(row[x]); break;
        case pixel_source::mapped_bits:
        case pixel_source::mapped_bytes: {
          const auto& c = colors_[map_index(row, x, source_)];
          text.sample(c[0]);
          if (!grey_) {
            text.sample(c[1]);
            text.sample(c[2]);
          }
          break;
        }
        case pixel_source::true_color: {
          const std::uint8_t* p = row + x * pixel_bytes + (pixel_bytes - 3);  // past a pad byte
          text.sample(rgb_order ? p[0] : p[2]);
          text.sample(p[1]);
          text.sample(rgb_order ? p[2] : p[0]);
          break;
        }
      }
    }
    text.end_line();
  }

  const raster_header& h_;
  const colormap& map_;
  pixel_source source_;
  bool plain_;
  std::size_t width_;
  bool mapped_;
  bool grey_;
  std::size_t row_bytes_ = 0;
  std::array<std::array<std::uint8_t, 4>, 256> colors_{};
  bool identity_ = false;  // grey bytes whose map is the ramp  // red, green, blue and a pad byte
  std::vector<std::uint8_t> text_;   // the header, and the rows in plain form
  std::optional<row_blocks> rows_;   // the rows in raw form
};

}  // namespace

bool colormap_is_grey(const colormap& map) noexcept {
  for (std::size_t i = 0; i < static_cast<std::size_t>(map.length); ++i) {
    if (map.map[0][i] != map.map[1][i] || map.map[1][i] != map.map[2][i]) return false;
  }
  return true;
}


raster_picture dsunras_read_header(std::FILE* in) {
  raster_picture p;
  raster_header& h = p.header;
  h.magic = RAS_MAGIC;  // still there after -1 only when the stream ended
  if (raster_load_header(in, h) != 0) {
    if (h.magic != RAS_MAGIC) tvk_fail(kNotRasterfile);
    stream_failed(in, "unexpected end of file in the rasterfile header");
  }
  const std::int32_t linebytes = pixrect_linebytes(h.width, h.depth);
  if (linebytes < 0 || h.height < 0 || std::int64_t{h.height} * linebytes > INT32_MAX) {
    tvk_error("bad image size %dx%d at depth %d", h.width, h.height, h.depth);
  }
  switch (choose_source(h)) {
    case pixel_source::bits: p.kind = picture_kind::bilevel; break;
    case pixel_source::grey_bytes: p.kind = picture_kind::grey; break;
    case pixel_source::mapped_bits:
    case pixel_source::mapped_bytes: p.kind = picture_kind::indexed; break;
    case pixel_source::true_color: p.kind = picture_kind::rgb; break;
  }
  if (raster_load_colormap(in, h, &p.map) != 0) {
    if (h.maplength < 0) tvk_error("bad colour map length %d", h.maplength);
    char eof_message[80];
    std::snprintf(eof_message, sizeof eof_message, "unexpected end of file in the colour map (%d bytes)",
                  h.maplength);
    stream_failed(in, eof_message);
  }
  return p;
}

namespace {

// A row of the image data turned into the picture's.
void picture_row(const raster_header& h, pixel_source source, const std::uint8_t* row, std::uint8_t* out,
                 std::size_t width) {
  switch (source) {
    case pixel_source::bits:
      expand_bits(row, out, width, 0xff);  // a 1 bit is black, 0
      break;
    case pixel_source::mapped_bits:
      expand_bits(row, out, width, 0);
      break;
    case pixel_source::grey_bytes:
    case pixel_source::mapped_bytes:
      std::memcpy(out, row, width);
      break;
    case pixel_source::true_color:
      copy_true_color(row, out, width, static_cast<std::size_t>(h.depth) / 8, h.type == RT_FORMAT_RGB);
      break;
  }
}

// The rows of the image data turned into the picture's, a block at a time:
// `at(y)` gives the memory for row y, `done(y)` is told once it is filled.
// With `direct` (the picture's rows lie back to back at at(0)), rows of
// bytes that already lie as the picture's are read straight there.
template <class At, class Done>
void read_picture_rows(std::FILE* in, const raster_picture& picture, At&& at, Done&& done, bool direct) {
  const raster_header& h = picture.header;
  const pixel_source source = choose_source(h);
  const std::size_t width = picture.width();
  end_if_out_of_memory([&] {
    checked_rows rows(in, h, picture.map, source);
    const std::size_t linebytes = rows.linebytes();
    if (direct && (source == pixel_source::grey_bytes || source == pixel_source::mapped_bytes) &&
        linebytes == width && rows.height() != 0) {
      rows.read({at(0), rows.height() * width}, rows.height(), 0);
      rows.finish();
      return;
    }
    // Others are read some rows at a time into a block of a few hundred KB,
    // which stays in the cache while its rows are turned into the picture's.
    const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(linebytes, 1));
    // A row longer than that is read into memory made as its data comes.
    std::vector<std::uint8_t> block(per_block == 1 ? 0 : std::min(per_block, rows.height()) * linebytes);
    for (std::size_t y = 0; y < rows.height();) {
      const std::size_t n = std::min(per_block, rows.height() - y);
      const bool showable = per_block == 1 ? rows.read_grown(block, y) : rows.read(block, n, y);
      for (std::size_t k = 0; k < n; ++k, ++y) {
        if (!showable) continue;
        picture_row(h, source, block.data() + k * linebytes, at(y), width);
        done(y);
      }
    }
    rows.finish();
  });
}

}  // namespace

void dsunras_read_picture(std::FILE* in, const raster_picture& picture, std::uint8_t* out, std::size_t stride) {
  read_picture_rows(
      in, picture, [&](std::size_t y) { return out + y * stride; }, [](std::size_t) {},
      stride == picture.row_bytes());
}

void dsunras_read_rows(std::FILE* in, const raster_picture& picture,
                       const std::function<void(std::size_t, const std::uint8_t*)>& row) {
  // Made once the first row's data is read.
  std::vector<std::uint8_t> one;
  read_picture_rows(
      in, picture,
      [&](std::size_t) {
        if (one.empty()) one.resize(std::max<std::size_t>(picture.row_bytes(), 1));
        return one.data();
      },
      [&](std::size_t y) { row(y, one.data()); }, false);
}

struct dsunras_row_cursor::impl {
  impl(std::FILE* in, const raster_picture& p) : picture(p), rows(in, picture.header, picture.map, choose_source(picture.header)) {}
  raster_picture picture;
  checked_rows rows;
  std::vector<std::uint8_t> block;  // rows of the image data, a block at a time
  std::size_t next = 0;
};

dsunras_row_cursor::dsunras_row_cursor(std::FILE* in, const raster_picture& picture)
    : impl_(end_if_out_of_memory([&] { return std::make_unique<impl>(in, picture); })) {}

dsunras_row_cursor::~dsunras_row_cursor() = default;

std::size_t dsunras_row_cursor::row() const noexcept { return impl_->next; }

void dsunras_row_cursor::skip_to(std::size_t y) {
  if (y <= impl_->next) return;
  impl_->rows.skip(std::min(y, impl_->rows.height()) - std::min(impl_->next, impl_->rows.height()));
  impl_->next = y;
}

void dsunras_row_cursor::read(std::size_t n, std::uint8_t* out, std::size_t stride) { read_rows(n, out, stride, false); }

void dsunras_row_cursor::read_bits(std::size_t n, std::uint8_t* out, std::size_t stride) { read_rows(n, out, stride, true); }

void dsunras_row_cursor::read_rows(std::size_t n, std::uint8_t* out, std::size_t stride, bool bits) {
  impl& c = *impl_;
  const raster_header& h = c.picture.header;
  const pixel_source source = choose_source(h);
  const std::size_t width = c.picture.width();
  const std::size_t linebytes = c.rows.linebytes();
  // Rows of no bytes (width 0) have nothing to read.
  if (c.rows.height() == 0) {
    c.next += n;
    return;
  }
  end_if_out_of_memory([&] {
    const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{256} << 10) / linebytes);
    for (std::size_t done = 0; done < n;) {
      const std::size_t k = std::min(per_block, n - done);
      if (per_block == 1) {
        c.rows.read_grown(c.block, c.next);
      } else {
        if (c.block.size() < k * linebytes) c.block.resize(std::min(per_block, n) * linebytes);
        c.rows.read(c.block, k, c.next);
      }
      c.rows.refuse_bad_index();
      if (bits) {
        // The row's bytes as they lie, the pad bits of its last byte 0.
        const std::size_t bytes = (width + 7) / 8;
        const auto last = static_cast<std::uint8_t>(0xff00u >> (width % 8 == 0 ? 8 : width % 8));
        for (std::size_t i = 0; i < k; ++i) {
          std::uint8_t* row = out + (done + i) * stride;
          std::memcpy(row, c.block.data() + i * linebytes, bytes);
          row[bytes - 1] &= last;
        }
      } else {
        for (std::size_t i = 0; i < k; ++i) picture_row(h, source, c.block.data() + i * linebytes, out + (done + i) * stride, width);
      }
      done += k;
      c.next += k;
    }
  });
}

void dsunras_write_file(std::FILE* in, std::FILE* out, bool plain) {
  const raster_picture picture = dsunras_read_header(in);
  const raster_header& h = picture.header;
  const pixel_source source = choose_source(h);
  std::uint64_t data_start = 0;
  if (!platform_tell(in, &data_start)) stream_failed(in, kDataCutShort.text);
  const platform_file_state file = platform_stream_file(in);
  auto check_unchanged = [&] {
    if (platform_stream_file(in) != file) tvk_error("the rasterfile changed while it was read");
  };
  end_if_out_of_memory([&] {
    // Pass 1, the refusals: the data decoded without being kept, where it may
    // end early (run-length data) or hold an index beyond the colour map;
    // else the file's size says whether it is whole.
    const bool mapped = source == pixel_source::mapped_bits || source == pixel_source::mapped_bytes;
    const bool short_map = mapped && picture.map.length < (source == pixel_source::mapped_bits ? 2 : 256);
    checked_rows rows(in, h, picture.map, source);  // which refuses the types not shown
    if (h.type == RT_BYTE_ENCODED || short_map) {
      const std::size_t per_block = std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(rows.linebytes(), 1));
      work_buffer block(std::min(per_block, rows.height()) * rows.linebytes(), work_buffer::fill::none);
      for (std::size_t y = 0; y < rows.height(); y += per_block) {
        const std::size_t n = std::min(per_block, rows.height() - y);
        rows.read(block.span(), n, y);
      }
      rows.finish();
    } else {
      const std::uint64_t needed = std::uint64_t{static_cast<std::uint32_t>(h.height)} *
                                   static_cast<std::uint64_t>(pixrect_linebytes(h.width, h.depth));
      if (file.size < data_start || file.size - data_start < needed) {
        tvk_fail(kDataCutShort);
      }
    }
    // Pass 2: the image written as its rows are read again.
    tvk_before_later_pass();
    check_unchanged();
    if (!platform_seek(in, data_start)) stream_failed(in, kDataCutShort.text);
    pnm_image(h, picture.map, source, plain).stream(in, out);
    check_unchanged();
  });
  if (std::fflush(out) != 0 || std::ferror(out) != 0) tvk_fail(kPnmWriteFailed);
}

void dsunras_write(std::FILE* in, std::FILE* out, bool plain) {
  const raster_picture picture = dsunras_read_header(in);
  end_if_out_of_memory([&] {
    pnm_image image(picture.header, picture.map, choose_source(picture.header), plain);
    image.read(in);
    image.write(out);
  });
  if (std::fflush(out) != 0 || std::ferror(out) != 0) tvk_fail(kPnmWriteFailed);
}

std::uint64_t dsunras_pnm_bytes(const raster_picture& picture) {
  return pnm_image(picture.header, picture.map, choose_source(picture.header), false).raw_bytes();
}

int dsunras_main(int argc, char** argv) {
  bool plain = false;
  const tvk_command command{
      .synopsis = kDsunrasSynopsis,
      .option_lines = kDsunrasOptionLines,
      .write_failed = &kPnmWriteFailed,
      .option = [&](const char* word) { return plain = tvk_option_match(word, "-plain", 2) != 0; },
      // Checked in a first pass, then written as it is read, in memory that
      // does not grow with the image.
      .passes = [&](std::FILE* in, std::FILE* out) { dsunras_write_file(in, out, plain); },
      .stream = [&](std::FILE* in, std::FILE* out) { dsunras_write(in, out, plain); },
  };
  return tvk_run_command(argc, argv, command);
}
