// PNM input: opening streams and reading one PBM, PGM or PPM image, plain or
// raw, into rows of pixels.
//
// The header is read a byte at a time (it is a few bytes long); raw data goes
// through a block buffer that never reads past the image's last byte, and
// plain data through a buffered tokenizer. Row storage grows with the data
// read, so a header that claims a huge image in a short file fails when the
// data ends, without first reserving memory for the claim.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "support/tvk.h"

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 18;

// Ends the process when the stream failed rather than ended.
void check_read_error(std::FILE* in) {
  if (std::ferror(in) != 0) tvk_error("error reading the image: %s", std::strerror(errno));
}

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// --- Header -----------------------------------------------------------------

// Skips whitespace and comments ("#" to the end of the line) and reads an
// unsigned decimal number, saturated above 2^32. The character that ends the
// number is consumed: whitespace (the one byte before raw data), or a comment.
std::uint64_t read_header_number(std::FILE* in, const char* what) {
  int c = std::getc(in);
  for (;;) {
    if (c == '#') {
      while (c != '\n' && c != EOF) c = std::getc(in);
    } else if (is_space(c)) {
      c = std::getc(in);
    } else {
      break;
    }
  }
  if (c == EOF) {
    check_read_error(in);
    tvk_error("unexpected end of file in the header, before the %s", what);
  }
  if (!is_digit(c)) tvk_error("bad %s in the header: not an unsigned number", what);
  std::uint64_t value = 0;
  while (is_digit(c)) {
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'),
                                    std::uint64_t{1} << 32);
    c = std::getc(in);
  }
  if (c == '#') {
    while (c != '\n' && c != EOF) c = std::getc(in);
  } else if (c != EOF && !is_space(c)) {
    tvk_error("bad %s in the header: not an unsigned number", what);
  }
  return value;
}

// --- Data buffer ------------------------------------------------------------

// A block buffer over a stream that reads at most `limit` bytes from it.
class input_buffer {
 public:
  input_buffer(std::FILE* in, std::uint64_t limit)
      : in_(in), limit_(limit), buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kBufferBytes))) {}

  // Makes at least n bytes available (n no more than the capacity); returns
  // how many are, fewer than n only at the end of the stream.
  std::size_t fill(std::size_t n) {
    if (end_ - pos_ >= n) return end_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n && !eof_) {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer_.size() - end_, limit_));
      const std::size_t got = want == 0 ? 0 : std::fread(buffer_.data() + end_, 1, want, in_);
      limit_ -= got;
      end_ += got;
      if (got < want || want == 0) {
        check_read_error(in_);
        eof_ = true;
      }
    }
    return end_;
  }

  const std::uint8_t* data() const { return buffer_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }
  std::size_t capacity() const { return buffer_.size(); }

  // The next byte, or EOF.
  int peek() {
    if (pos_ == end_ && fill(1) == 0) return EOF;
    return buffer_[pos_];
  }
  void skip() { ++pos_; }

  // Gives the bytes read ahead back to a stream that can seek; on a pipe
  // they are lost.
  void give_back() {
    if (end_ > pos_) {
      (void)fseeko(in_, -static_cast<off_t>(end_ - pos_), SEEK_CUR);
      end_ = pos_;
    }
  }

 private:
  std::FILE* in_;
  std::uint64_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

struct image_shape {
  std::size_t cols;
  std::size_t rows;
  std::uint32_t maxval;
};

[[noreturn]] void data_ended(std::size_t row) {
  tvk_error("unexpected end of file in row %zu", row);
}

[[noreturn]] void sample_too_big(std::uint32_t value, std::uint32_t maxval, std::size_t row,
                                 std::size_t col) {
  tvk_error("sample value %u above maxval %u at row %zu column %zu", value, maxval, row, col);
}

// --- Raw data ---------------------------------------------------------------

// Unpacks `n` pixels of a P4 row from `bits`, starting at column `col`.
void unpack_bits(const std::uint8_t* bits, pixel* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // A 1 bit is black, level 0.
    const std::uint32_t level = ((std::uint32_t{bits[i >> 3]} >> (7 - (i & 7))) & 1u) ^ 1u;
    out[i] = pixel{level, level, level};
  }
}

// Converts n pixels of raw samples; returns the index of the first pixel
// with a sample above maxval, or n. At the largest maxval of the sample size
// no sample can exceed it, and the check is left out.
template <bool kWide, bool kColor>
std::size_t convert_samples(const std::uint8_t* src, pixel* out, std::size_t n,
                            std::uint32_t maxval) {
  constexpr std::size_t kSample = kWide ? 2 : 1;
  auto sample = [](const std::uint8_t* s) -> std::uint32_t {
    if constexpr (kWide) {
      return std::uint32_t{s[0]} << 8 | s[1];
    } else {
      return s[0];
    }
  };
  auto convert = [&](std::size_t i) -> const pixel& {
    if constexpr (kColor) {
      const std::uint8_t* s = src + i * 3 * kSample;
      out[i] = pixel{sample(s), sample(s + kSample), sample(s + 2 * kSample)};
    } else {
      const std::uint32_t v = sample(src + i * kSample);
      out[i] = pixel{v, v, v};
    }
    return out[i];
  };
  if (maxval == (kWide ? 65535u : 255u)) {
    for (std::size_t i = 0; i < n; ++i) convert(i);
    return n;
  }
  std::uint32_t over = 0;  // set by any sample above maxval
  for (std::size_t i = 0; i < n; ++i) {
    const pixel& p = convert(i);
    over |= static_cast<std::uint32_t>(p.r > maxval || p.g > maxval || p.b > maxval);
  }
  if (over == 0) return n;
  for (std::size_t i = 0;; ++i) {
    if (out[i].r > maxval || out[i].g > maxval || out[i].b > maxval) return i;
  }
}

void read_raw(std::FILE* in, int format, const image_shape& shape, pixel_rows& rows) {
  const bool bits = format == RPBM_FORMAT;
  const bool color = format == RPPM_FORMAT;
  const bool wide = shape.maxval > 255;
  const std::size_t pixel_bytes = (color ? std::size_t{3} : std::size_t{1}) * (wide ? 2u : 1u);
  const std::uint64_t row_bytes =
      bits ? (shape.cols + 7) / 8 : std::uint64_t{shape.cols} * pixel_bytes;
  input_buffer buffer(in, row_bytes * shape.rows);
  // Pixels converted per block: a whole number of bytes (8 pixels) for P4.
  const std::size_t step = bits ? buffer.capacity() * 8 : buffer.capacity() / pixel_bytes;

  for (std::size_t r = 0; r < shape.rows; ++r) {
    rows.add_row();
    for (std::size_t col = 0; col < shape.cols;) {
      const std::size_t n = std::min(shape.cols - col, step);
      const std::size_t need = bits ? (n + 7) / 8 : n * pixel_bytes;
      if (buffer.fill(need) < need) data_ended(r);
      pixel* out = rows.reserve_last(col + n) + col;
      const std::uint8_t* src = buffer.data();
      std::size_t bad = n;
      if (bits) {
        unpack_bits(src, out, n);
      } else if (color) {
        bad = wide ? convert_samples<true, true>(src, out, n, shape.maxval)
                   : convert_samples<false, true>(src, out, n, shape.maxval);
      } else {
        bad = wide ? convert_samples<true, false>(src, out, n, shape.maxval)
                   : convert_samples<false, false>(src, out, n, shape.maxval);
      }
      if (bad < n) {
        const pixel& p = out[bad];
        sample_too_big(p.r > shape.maxval ? p.r : p.g > shape.maxval ? p.g : p.b, shape.maxval,
                       r, col + bad);
      }
      buffer.consume(need);
      col += n;
    }
  }
}

// --- Plain data -------------------------------------------------------------

class plain_tokenizer {
 public:
  explicit plain_tokenizer(std::FILE* in)
      : buffer_(in, std::numeric_limits<std::uint64_t>::max()) {}
  ~plain_tokenizer() { buffer_.give_back(); }
  plain_tokenizer(const plain_tokenizer&) = delete;
  plain_tokenizer& operator=(const plain_tokenizer&) = delete;

  // The next sample: one digit in bilevel data, where digits may run
  // together, else a decimal number. Whitespace and comments may stand
  // between samples.
  std::uint32_t next(bool single_digit, std::size_t row, std::size_t col) {
    // Fast path: white space and a token that both end within the bytes at
    // hand, scanned by pointer. Anything else (comments, junk, a token that
    // runs past the buffered bytes) takes the byte-at-a-time path below.
    const std::size_t avail = buffer_.fill(kLookahead);
    const std::uint8_t* const start = buffer_.data();
    const std::uint8_t* const end = start + avail;
    const std::uint8_t* p = start;
    while (p < end && is_space(*p)) ++p;
    if (p < end && is_digit(*p)) {
      if (single_digit) {
        if (*p > '1') return next_slowly(single_digit, row, col);  // which says what is wrong
        buffer_.consume(static_cast<std::size_t>(p - start) + 1);
        return static_cast<std::uint32_t>(*p - '0');
      }
      std::uint32_t value = 0;
      const std::uint8_t* q = p;
      for (; q < end && is_digit(*q); ++q) {
        value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(*q - '0'), 1u << 20);
      }
      if (q < end || avail < kLookahead) {  // the token ended, or so did the stream
        buffer_.consume(static_cast<std::size_t>(q - start));
        return value;
      }
    }
    return next_slowly(single_digit, row, col);
  }

 private:
  static constexpr std::size_t kLookahead = 64;

  std::uint32_t next_slowly(bool single_digit, std::size_t row, std::size_t col) {
    int c = skip_separators(row, col);
    if (single_digit) {
      buffer_.skip();
      if (c != '0' && c != '1') tvk_error("bad bit '%c' at row %zu column %zu", c, row, col);
      return static_cast<std::uint32_t>(c - '0');
    }
    std::uint32_t value = 0;
    while (is_digit(c)) {
      // Saturate: anything this large is above every maxval.
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 1u << 20);
      buffer_.skip();
      c = buffer_.peek();
    }
    return value;
  }

  int skip_separators(std::size_t row, std::size_t col) {
    for (;;) {
      const int c = buffer_.peek();
      if (is_digit(c)) return c;
      if (c == EOF) data_ended(row);
      if (c == '#') {
        int d = c;
        while (d != '\n' && d != EOF) {
          buffer_.skip();
          d = buffer_.peek();
        }
      } else if (is_space(c)) {
        buffer_.skip();
      } else if (c >= 0x21 && c < 0x7f) {
        tvk_error("junk '%c' in the image data at row %zu column %zu", c, row, col);
      } else {
        tvk_error("junk byte 0x%02x in the image data at row %zu column %zu", static_cast<unsigned>(c), row, col);
      }
    }
  }

  input_buffer buffer_;
};

void read_plain(std::FILE* in, int format, const image_shape& shape, pixel_rows& rows) {
  plain_tokenizer tokens(in);
  const bool bits = format == PBM_FORMAT;
  const bool color = format == PPM_FORMAT;
  // Rows are filled a stretch at a time, so that wide rows still grow with
  // the data read.
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  for (std::size_t r = 0; r < shape.rows; ++r) {
    rows.add_row();
    pixel* row = nullptr;
    for (std::size_t col = 0; col < shape.cols; ++col) {
      if (col % kStretch == 0) row = rows.reserve_last(std::min(shape.cols, col + kStretch));
      pixel* out = row + col;
      auto sample = [&] {
        const std::uint32_t v = tokens.next(bits, r, col);
        if (v > shape.maxval) sample_too_big(v, shape.maxval, r, col);
        return v;
      };
      if (bits) {
        const std::uint32_t level = tokens.next(true, r, col) ^ 1u;  // "1" is black
        *out = pixel{level, level, level};
      } else if (color) {
        const std::uint32_t red = sample();
        const std::uint32_t green = sample();
        *out = pixel{red, green, sample()};
      } else {
        const std::uint32_t v = sample();
        *out = pixel{v, v, v};
      }
    }
  }
}

}  // namespace

std::FILE* tvk_open_read(const char* name) {
  if (std::strcmp(name, "-") == 0) return stdin;
  std::FILE* stream = std::fopen(name, "rb");
  if (stream == nullptr) tvk_error("%s: %s", name, std::strerror(errno));
  struct stat info {};
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    tvk_error("%s: %s", name, std::strerror(EISDIR));
  }
  return stream;
}

void tvk_close(std::FILE* stream) { std::fclose(stream); }

pixel_rows tvk_read_image(std::FILE* stream, int* cols, int* rows, std::uint32_t* maxval,
                          int* format) {
  const int p = std::getc(stream);
  const int digit = std::getc(stream);
  if (digit == EOF) check_read_error(stream);
  if (p != 'P' || digit < '1' || digit > '6') tvk_error("bad magic number - not a PNM file");
  const int code = 'P' * 256 + digit;
  const bool bilevel = code == PBM_FORMAT || code == RPBM_FORMAT;

  const std::uint64_t width = read_header_number(stream, "width");
  const std::uint64_t height = read_header_number(stream, "height");
  std::uint64_t depth_max = 1;
  if (!bilevel) {
    depth_max = read_header_number(stream, "maxval");
    if (depth_max < 1 || depth_max > 65535) {
      tvk_error("maxval %llu out of range: it must be 1 to 65535",
                static_cast<unsigned long long>(depth_max));
    }
  }
  constexpr std::uint64_t kMaxSide = std::numeric_limits<int>::max();
  if (width > kMaxSide || height > kMaxSide ||
      (height != 0 && width > SIZE_MAX / sizeof(pixel) / height)) {
    tvk_error("image dimensions %llux%llu too large", static_cast<unsigned long long>(width),
              static_cast<unsigned long long>(height));
  }

  const image_shape shape{static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                          static_cast<std::uint32_t>(depth_max)};
  pixel_rows image(shape.cols, shape.rows);
  if (shape.cols == 0) {
    image.add_empty_rows();  // nothing to read
  } else if (code >= RPBM_FORMAT) {
    read_raw(stream, code, shape, image);
  } else {
    read_plain(stream, code, shape, image);
  }
  *cols = static_cast<int>(shape.cols);
  *rows = static_cast<int>(shape.rows);
  *maxval = shape.maxval;
  *format = code;
  return image;
}

void tvk_free_rows(pixel_rows& rows, int /*nrows*/) { rows = pixel_rows(); }
