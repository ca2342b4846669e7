// PNM input: opening streams and reading one PBM, PGM or PPM image, plain or
// raw, into rows of pixels.
//
// The header is read a byte at a time (it is a few bytes long); raw data goes
// through a block buffer that never reads past the image's last byte, and
// plain data through a buffered tokenizer. Row storage grows with the data
// read, so a header that claims a huge image in a short file fails when the
// data ends, without first reserving memory for the claim.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "support/alloc_fault.h"
#include "support/pixel_forms.h"
#include "support/platform.h"
#include "support/tvk.h"

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 18;

// Ends the process when the stream failed rather than ended.
void check_read_error(std::FILE* in) {
  if (std::ferror(in) != 0) tvk_fail(fault::read, "error reading the image: %s", std::strerror(errno));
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

// The first sample above maxval in `n` bytes of whole pixels of `form`, as an
// index into the bytes, or n when there is none.
std::size_t first_sample_above(const std::uint8_t* p, std::size_t n, pixel_form form,
                               std::uint32_t maxval) {
  if (form == pixel_form::grey8 || form == pixel_form::rgb8) {
    if (maxval >= 255) return n;
    std::uint8_t high = 0;  // a loop the compiler vectorises
    for (std::size_t i = 0; i < n; ++i) high = std::max(high, p[i]);
    if (high <= maxval) return n;
    for (std::size_t i = 0;; ++i) {
      if (p[i] > maxval) return i;
    }
  }
  if (maxval >= 65535) return n;
  std::uint32_t over = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) over |= static_cast<std::uint32_t>(load_be16(p + i) > maxval);
  if (over == 0) return n;
  for (std::size_t i = 0;; i += 2) {
    if (load_be16(p + i) > maxval) return i;
  }
}

// Checks `n` bytes of whole pixels of `form`, in rows of `row_bytes`, of row
// `row` on, from column `col`; ends the process at the first sample above
// maxval.
void check_samples(const std::uint8_t* p, std::size_t n, pixel_form form, std::size_t row_bytes,
                   std::uint32_t maxval, std::size_t row, std::size_t col) {
  const std::size_t at = first_sample_above(p, n, form, maxval);
  if (at == n) return;
  const bool wide = form == pixel_form::grey16 || form == pixel_form::rgb16;
  const std::size_t offset = col * form_bytes_per_pixel(form) + at;
  sample_too_big(wide ? load_be16(p + at) : p[at], maxval, row + offset / row_bytes,
                 offset % row_bytes / form_bytes_per_pixel(form));
}

// Clears the bits after the last of `cols` pixels of `count` bilevel rows
// of `row_bytes` from `p`.
void clear_pad_bits(std::uint8_t* p, std::size_t count, std::size_t cols, std::size_t row_bytes) {
  if (cols % 8 == 0) return;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> (cols % 8));
  for (std::size_t r = 1; r <= count; ++r) p[r * row_bytes - 1] &= mask;
}

// Reads `n` whole raw rows of `form`, from row `first`, into `dst`. Only
// complete rows are checked before a short read is reported, so that the
// message names the row where the data ended.
// Checks n raw rows of which `got` bytes were read into dst: pad bits
// cleared, samples within maxval, and a short read reported: the error of a
// read that failed (read_error, or the stream's), else where the data ended.
void check_raw_rows(std::FILE* in, const image_shape& shape, pixel_form form, std::size_t row_bytes,
                    std::uint8_t* dst, std::size_t first, std::size_t n, std::size_t got, int read_error = 0) {
  const std::size_t want = n * row_bytes;
  const std::size_t complete = got / row_bytes;
  if (form == pixel_form::bits) {
    clear_pad_bits(dst, complete, shape.cols, row_bytes);
  } else {
    check_samples(dst, complete * row_bytes, form, row_bytes, shape.maxval, first, 0);
  }
  if (got < want) {
    if (read_error != 0) tvk_fail(fault::read, "error reading the image: %s", std::strerror(read_error));
    check_read_error(in);
    data_ended(first + complete);
  }
}

void read_raw_rows(std::FILE* in, const image_shape& shape, pixel_form form, std::size_t row_bytes,
                   std::uint8_t* dst, std::size_t first, std::size_t n) {
  const std::size_t want = n * row_bytes;
  check_raw_rows(in, shape, form, row_bytes, dst, first, n, want == 0 ? 0 : std::fread(dst, 1, want, in));
}

// Raw rows are read straight into their storage: the stored form is the
// file's. Rows that share a block are read together; a row alone in its
// block (a very wide one grows as it is read), a piece of whole pixels at a
// time. Only complete rows (or pieces) are checked before a short read is
// reported, so the message names the row where the data ended.
void read_raw(std::FILE* in, const image_shape& shape, pixel_rows& rows) {
  const std::size_t row_bytes = rows.row_bytes();
  const bool bits = rows.form() == pixel_form::bits;
  const std::size_t unit = form_bytes_per_pixel(rows.form());  // a byte of eight pixels for bits
  for (std::size_t r = 0; r < shape.rows;) {
    std::size_t added = 0;
    std::uint8_t* dst = rows.add_rows(shape.rows - r, &added);
    if (added > 1) {
      read_raw_rows(in, shape, rows.form(), row_bytes, dst, r, added);
    } else {
      const std::size_t piece = kBufferBytes / unit * unit;
      for (std::size_t done = 0; done < row_bytes;) {
        const std::size_t n = std::min(piece, row_bytes - done);
        std::uint8_t* p = rows.reserve_last(done + n) + done;
        if (std::fread(p, 1, n, in) < n) {
          check_read_error(in);
          data_ended(r);
        }
        if (!bits) check_samples(p, n, rows.form(), row_bytes, shape.maxval, r, done / unit);
        done += n;
      }
      if (bits) clear_pad_bits(rows.data(r), 1, shape.cols, row_bytes);
    }
    r += added;
    tvk_progress("reading the image", r, shape.rows);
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

  // Up to `n` samples at once, as next() gives them, scanned 64 bytes at a
  // time while they are plain: numbers of up to seven digits, each ended by
  // white space, well within the buffered bytes. Returns how many; stops
  // early (perhaps at 0) before anything else (comments, junk, long
  // numbers, the last bytes buffered), which next() then takes one at a time.
  std::size_t next_batch(std::uint32_t* out, std::size_t n, bool single_digit) {
    const std::size_t avail = buffer_.fill(kWindow);
    const std::uint8_t* const start = buffer_.data();
    const std::uint8_t* p = start;
    std::size_t i = 0;
    if (single_digit) {
      i = take_bits(p, start + avail, out, n);
    } else if (avail > kWordSlack) {
      i = take_numbers(p, start + avail - kWordSlack, out, n);
    }
    buffer_.consume(static_cast<std::size_t>(p - start));
    return i;
  }

  // The bits of a plain PBM image from p up to `end`, each 0 or 1 with
  // white space between; p is left at the first byte not taken.
  static std::size_t take_bits(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t* out, std::size_t n) {
    std::size_t i = 0;
    while (i < n && p < end) {
      const std::uint8_t c = *p;
      if (c == '0' || c == '1') {
        out[i++] = c - '0';
      } else if (!is_space(c)) {
        break;
      }
      ++p;
    }
    return i;
  }

  // Numbers from p, scanned 64 bytes at a time while whole windows lie
  // before `end`; p is left after the last number taken.
  static std::size_t take_numbers(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t* out, std::size_t n) {
    std::size_t i = 0;
    // Whole windows of 64 bytes while they last: the digits and white
    // space of a window are found as bit masks first, so that its numbers
    // are then parsed independently of one another.
    while (i < n && end - p >= 64) {
      const std::uint64_t digits = window_mask(p, kDigitClass);
      const std::uint64_t spaces = window_mask(p, kSpaceClass);
      const std::uint64_t odd = ~(digits | spaces);  // neither: the fast path stops there
      std::uint64_t starts = digits & ~(digits << 1);
      // Only the bytes before the first odd one are taken here.
      const int valid = odd == 0 ? 64 : std::countr_zero(odd);
      int next = 0;         // after the last number taken
      bool more = true;     // whether the next window may go on
      for (;;) {
        if (i == n) {
          more = false;
          break;
        }
        if (starts == 0) {  // the rest is white space up to `valid`
          if (valid < 64) more = false;
          next = valid;
          break;
        }
        const int s0 = std::countr_zero(starts);
        starts &= starts - 1;
        const int length = std::countr_zero(~(digits >> s0));
        if (s0 + length >= valid) {
          // A number running into the next window is taken from there;
          // one that touches an odd byte, the slower way.
          if (valid == 64 && s0 > 0) {
            next = s0;
          } else {
            more = false;
          }
          break;
        }
        if (length > 7) {
          more = false;
          break;
        }
        out[i++] = std::min<std::uint32_t>(number_at(p + s0, length), 1u << 20);
        next = s0 + length;
      }
      p += next;
      if (!more) break;
    }
    return i;
  }

 private:
  static constexpr std::size_t kLookahead = 64;
  static constexpr std::size_t kWindow = std::size_t{1} << 14;
  static constexpr std::size_t kWordSlack = 16;  // bytes a scanned word may need past a token

  enum byte_class { kDigitClass, kSpaceClass };

  // One bit for each of the 64 bytes from p, bit k for byte k: set when the
  // byte is a digit (kDigitClass) or white space (kSpaceClass).
  static std::uint64_t window_mask(const std::uint8_t* p, byte_class which) {
    std::uint64_t mask = 0;
#ifdef __SSE2__
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      __m128i in;
      if (which == kDigitClass) {  // b - '0' <= 9, unsigned
        const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        in = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x);
      } else {  // b == ' ', or b - '\t' <= 4, unsigned
        const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
        in = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                          _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(4)), x));
      }
      mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(in))) << (16 * k);
    }
#else
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    for (int k = 0; k < 8; ++k) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * k, sizeof word);
      // The high bit of each byte of `in` set when the byte is of the class;
      // bytes above 0x7f are of neither.
      const std::uint64_t low = word & ~kHighBits;
      std::uint64_t in;
      if (which == kDigitClass) {
        // '0' <= b: b + (0x80 - 0x30) has its high bit; b <= '9': b + (0x80 - 0x3a) has not.
        in = (low + 0x5050505050505050ull) & ~(low + 0x4646464646464646ull);
      } else {
        // b == ' ', or '\t' <= b <= '\r'.
        const std::uint64_t blank = (low ^ 0x2020202020202020ull) + 0x7f7f7f7f7f7f7f7full;
        in = ~blank | ((low + 0x7777777777777777ull) & ~(low + 0x7272727272727272ull));
      }
      in &= ~word & kHighBits;
      mask |= ((in >> 7) * 0x0102040810204080ull >> 56) << (8 * k);
    }
#endif
    return mask;
  }

  // The number of `length` (1 to 7) digit characters from p.
  static std::uint32_t number_at(const std::uint8_t* p, int length) {
    if (length <= 4) {  // the usual case: two multiplications on a 32-bit word
      std::uint32_t word;
      std::memcpy(&word, p, sizeof word);
      word = (word << (32 - 8 * length) & 0x0f0f0f0fu) * 2561 >> 8;
      return (word & 0x00ff00ffu) * 6553601 >> 16;
    }
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return eight_digits(word << (64 - 8 * length));
  }

  // The number of eight digit characters, the first in the lowest byte
  // (leading '0's, or zero bytes, count as zeros).
  static std::uint32_t eight_digits(std::uint64_t word) {
    static_assert(std::endian::native == std::endian::little);
    word = (word & 0x0f0f0f0f0f0f0f0full) * 2561 >> 8;
    word = (word & 0x00ff00ff00ff00ffull) * 6553601 >> 16;
    return static_cast<std::uint32_t>((word & 0x0000ffff0000ffffull) * 42949672960001ull >> 32);
  }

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

// Parses row `r` of plain data: its samples a batch at a time into
// `values`, then checked and stored in the row's memory, which
// reserve(bytes) gives with room for at least `bytes`, so that very wide rows
// may grow with the data read.
template <class Reserve>
void read_plain_row(plain_tokenizer& tokens, const image_shape& shape, pixel_form form, std::size_t r,
                    Reserve&& reserve) {
  const bool bits = form == pixel_form::bits;
  const bool wide = form == pixel_form::grey16 || form == pixel_form::rgb16;
  const std::size_t per_pixel = form_is_color(form) ? 3 : 1;
  const std::size_t row_samples = shape.cols * per_pixel;
  constexpr std::size_t kBatch = 4096;
  std::uint32_t values[kBatch];
  auto bytes_for = [&](std::size_t samples) {
    return bits ? (samples + 7) / 8 : samples * (wide ? 2 : 1);
  };
  std::size_t reserved = 0;  // bytes of the row reserved, and cleared for bits
  for (std::size_t done = 0; done < row_samples;) {
    std::size_t got = tokens.next_batch(values, std::min(kBatch, row_samples - done), bits);
    if (got == 0) {
      values[0] = tokens.next(bits, r, done / per_pixel);
      got = 1;
    }
    const std::size_t need = bytes_for(done + got);
    std::uint8_t* const row = reserve(need);
    if (bits) {
      std::memset(row + reserved, 0, need - reserved);
      for (std::size_t k = 0; k < got; ++k) {
        const std::size_t s = done + k;  // "1" is black, a 1 bit
        row[s >> 3] = static_cast<std::uint8_t>(row[s >> 3] | values[k] << (7 - (s & 7)));
      }
    } else {
      // Stored first, checked after: a sample above maxval ends the run.
      std::uint32_t high = 0;
      if (wide) {
        std::uint8_t* out = row + 2 * done;
        for (std::size_t k = 0; k < got; ++k) {
          high = std::max(high, values[k]);
          out[2 * k] = static_cast<std::uint8_t>(values[k] >> 8);
          out[2 * k + 1] = static_cast<std::uint8_t>(values[k]);
        }
      } else {
        std::uint8_t* out = row + done;
        for (std::size_t k = 0; k < got; ++k) {
          high = std::max(high, values[k]);
          out[k] = static_cast<std::uint8_t>(values[k]);
        }
      }
      if (high > shape.maxval) {
        for (std::size_t k = 0;; ++k) {
          if (values[k] > shape.maxval) sample_too_big(values[k], shape.maxval, r, (done + k) / per_pixel);
        }
      }
    }
    reserved = need;
    done += got;
  }
}

void read_plain(std::FILE* in, const image_shape& shape, pixel_rows& rows) {
  plain_tokenizer tokens(in);
  for (std::size_t r = 0; r < shape.rows; ++r) {
    rows.add_row();
    read_plain_row(tokens, shape, rows.form(), r, [&](std::size_t need) { return rows.reserve_last(need); });
    if (r % 64 == 0) tvk_progress("reading the image", r, shape.rows);
  }
}

}  // namespace

std::FILE* tvk_open_read(const char* name) {
  if (std::strcmp(name, "-") == 0) return stdin;
  std::FILE* stream = platform_open_read(name);
  if (stream == nullptr) tvk_fail(fault::read, "%s: %s", name, std::strerror(errno));
  return stream;
}

void tvk_close(std::FILE* stream) { std::fclose(stream); }

pnm_header tvk_read_header(std::FILE* stream) {
  const int p = std::getc(stream);
  const int digit = std::getc(stream);
  if (digit == EOF) check_read_error(stream);
  if (p != 'P' || digit < '1' || digit > '6') tvk_fail(kNotPnm);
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
  // Rows must be addressable: on a 64-bit system, within the 2^48 bytes of
  // an address space, else within the whole of it.
  constexpr std::uint64_t kMaxSide = std::numeric_limits<int>::max();
  constexpr std::uint64_t kMaxBytes =
      sizeof(std::size_t) >= 8 ? std::uint64_t{1} << 48 : std::uint64_t{SIZE_MAX} - 2 * kRowSlack;
  const pixel_form form = tvk_pixel_form(code, static_cast<std::uint32_t>(depth_max));
  const std::uint64_t row_bytes =
      form == pixel_form::bits ? (width + 7) / 8 : width * form_bytes_per_pixel(form);
  if (width > kMaxSide || height > kMaxSide || (height != 0 && row_bytes > kMaxBytes / height)) {
    tvk_error("image dimensions %llux%llu too large", static_cast<unsigned long long>(width),
              static_cast<unsigned long long>(height));
  }
  return pnm_header{code, static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                    static_cast<std::uint32_t>(depth_max)};
}

pixel_rows tvk_read_image(std::FILE* stream, int* cols, int* rows, std::uint32_t* maxval,
                          int* format) {
  const pnm_header header = tvk_read_header(stream);
  const image_shape shape{header.cols, header.rows, header.maxval};
  pixel_rows image = end_if_out_of_memory([&] {
    pixel_rows read(header.form(), shape.cols, shape.rows);
    if (shape.cols == 0) {
      read.add_empty_rows();  // nothing to read
    } else if (!header.plain()) {
      read_raw(stream, shape, read);
    } else {
      read_plain(stream, shape, read);
    }
    return read;
  });
  *cols = static_cast<int>(shape.cols);
  *rows = static_cast<int>(shape.rows);
  *maxval = shape.maxval;
  *format = header.format;
  return image;
}

// The reader's state: where it is, and for plain data the tokenizer with its
// buffered bytes.
struct pnm_row_reader::state {
  state(std::FILE* in, const pnm_header& h) : stream(in), header(h), shape{h.cols, h.rows, h.maxval} {
    if (h.plain()) tokens.emplace(in);
  }
  std::FILE* stream;
  pnm_header header;
  image_shape shape;
  std::size_t next_row = 0;
  std::optional<plain_tokenizer> tokens;
};

pnm_row_reader::pnm_row_reader(std::FILE* stream, const pnm_header& header)
    : state_(std::make_unique<state>(stream, header)),
      row_bytes_(tvk_row_bytes(header.form(), header.cols)) {}

pnm_row_reader::~pnm_row_reader() = default;

void pnm_row_reader::read(std::uint8_t* out, std::size_t n) {
  state& s = *state_;
  if (n > s.shape.rows - s.next_row) throw std::length_error("pnm_row_reader: more rows than the image has");
  if (row_bytes_ == 0) {  // rows of no pixels
    s.next_row += n;
    return;
  }
  const pixel_form form = s.header.form();
  if (!s.header.plain()) {
    read_raw_rows(s.stream, s.shape, form, row_bytes_, out, s.next_row, n);
    s.next_row += n;
    return;
  }
  for (std::size_t k = 0; k < n; ++k, ++s.next_row, out += row_bytes_) {
    read_plain_row(*s.tokens, s.shape, form, s.next_row, [out](std::size_t) { return out; });
  }
}

void tvk_free_rows(pixel_rows& rows, int /*nrows*/) { rows = pixel_rows(); }
