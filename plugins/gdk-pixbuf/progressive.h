// The gdk-pixbuf loader's reading of a rasterfile whose bytes come a piece
// at a time, over the library's C API alone (no GTK, so that it is fuzzed
// and tested natively). The header is read once the bytes it and its
// colour map take are in, and checked as decoding checks it before the
// first row (type, depth, map, limits), so that the picture's size is told
// only for a file that can become a picture. Then the rows are decoded as
// their bytes come, a band at a time, through rows on demand reading the
// bytes held; bytes decoded are dropped. Time is linear in the bytes given,
// whatever the pieces, and memory holds the bytes not yet decoded.
//
// Rows on demand read through stdio, which takes what a read gives and
// asks again, and ends the data for good when a read gives nothing; so the
// reader asks only for rows whose bytes are surely in: in the standard
// layout those that lie within the bytes given, and for run-length data as
// many rows as the bytes held would make even at the code's worst (two
// bytes for one), beyond what one refill of the library's decoder and of
// stdio's buffer take. The rest is decoded once the last byte is in.
#pragma once

#include <sunras/sunras.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class progressive_reader {
 public:
  // Where decoded rows go: rows y to y + n - 1 at `pixels`, a row every
  // `stride` bytes (rows_for), told once they are there (rows_done).
  struct band {
    std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
  };
  class target {
   public:
    virtual band rows_for(std::uint32_t y, std::uint32_t n) = 0;
    virtual void rows_done(std::uint32_t y, std::uint32_t n) = 0;

   protected:
    ~target() = default;
  };

  // `ctx` (with its limits) is the caller's and outlives the reader; rows
  // are decoded in `format`.
  progressive_reader(sunras_ctx* ctx, int format) : ctx_(ctx), format_(format) {
    input_.read = &progressive_reader::read;
    input_.user = this;
  }
  ~progressive_reader() { sunras_rows_close(rows_); }
  progressive_reader(const progressive_reader&) = delete;
  progressive_reader& operator=(const progressive_reader&) = delete;

  // Takes the next piece: SUNRAS_OK, or the status of a refusal (the
  // message in the context), after which the reader takes no more.
  // Throws std::bad_alloc when the bytes cannot be kept.
  int feed(const std::uint8_t* piece, std::size_t size) {
    if (status_ != SUNRAS_OK) return status_;
    if (taken_ >= (std::size_t{1} << 16) && taken_ >= bytes_.size() - taken_) {
      // Bytes decoded are dropped once they are as many as those left,
      // which move to the front (linear time), so that the bytes held stay
      // few and in the cache.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(taken_));
      dropped_ += taken_;
      taken_ = 0;
    }
    bytes_.insert(bytes_.end(), piece, piece + size);
    if (!header_ready_) status_ = try_header();
    return status_;
  }

  // Whether the header and map are in and have passed: info() then holds
  // the file's facts.
  bool header_ready() const noexcept { return header_ready_; }
  const sunras_info& info() const noexcept { return info_; }

  // Decodes the rows whose bytes are in, into `to`: SUNRAS_OK, or the
  // status of a refusal (the message in the context).
  int decode_ready(target& to) {
    if (status_ != SUNRAS_OK || !header_ready_) return status_;
    return decode_to(ready_rows(), to);
  }

  // Once the last byte is in: the rest of the rows into `to` (null while
  // the header is not whole): SUNRAS_OK when the picture is whole, else
  // the status of the refusal (a header cut short, data cut short or
  // wrong), with its message in the context.
  int finish(target* to) {
    if (status_ != SUNRAS_OK) return status_;
    ended_ = true;
    if (!header_ready_) {
      // The library's message for the header that never came whole.
      SUNRAS_INIT(sunras_input, in);
      static const std::uint8_t nothing = 0;
      in.data = bytes_.empty() ? &nothing : bytes_.data();
      in.size = bytes_.size();
      SUNRAS_INIT(sunras_info, facts);
      status_ = sunras_read_header(ctx_, &in, &facts);
      return status_ != SUNRAS_OK ? status_ : (status_ = SUNRAS_ERROR_INVALID);
    }
    if (to == nullptr) return status_ = SUNRAS_ERROR_ARGUMENT;
    return decode_to(static_cast<std::uint32_t>(info_.height), *to);
  }

 private:
  // The bytes a refill of the library's run-length decoder reads at most,
  // and stdio's buffer over a read function, with some to spare.
  static constexpr std::uint64_t kReadAhead = (std::uint64_t{1} << 18) + 3 + 8192 + 64;
  static constexpr std::size_t kBandBytes = std::size_t{1} << 18;

  // Reads bytes_[at, end) and fails (-1) where they end, so that bytes not
  // yet in tell themselves apart (SUNRAS_ERROR_READ) from bad ones.
  struct held {
    const std::vector<std::uint8_t>* bytes;
    std::size_t end;
    std::size_t at = 0;
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t size) {
      auto* h = static_cast<held*>(user);
      const std::size_t n = std::min(size, h->end - h->at);
      if (n == 0) return -1;
      std::memcpy(buffer, h->bytes->data() + h->at, n);
      h->at += n;
      return static_cast<std::ptrdiff_t>(n);
    }
  };

  // The rows object's input: the bytes held, from the file's start; their
  // end is the data's end only once the last byte is in. Asked for more
  // than is held before then, it fails rather than end the data early.
  static std::ptrdiff_t read(void* user, void* buffer, std::size_t size) {
    auto* r = static_cast<progressive_reader*>(user);
    const std::size_t n = std::min(size, r->bytes_.size() - r->taken_);
    if (n == 0) return r->ended_ ? 0 : -1;
    std::memcpy(buffer, r->bytes_.data() + r->taken_, n);
    r->taken_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

  static int stop_at_once(void*, const sunras_info*, uint32_t, const uint8_t*) { return 1; }

  // The rows whose bytes are surely in (see above).
  std::uint32_t ready_rows() const noexcept {
    const auto height = static_cast<std::uint64_t>(info_.height);
    const std::uint64_t row = info_.row_bytes;
    if (row == 0) return static_cast<std::uint32_t>(height);
    std::uint64_t rows = 0;
    if (info_.type != SUNRAS_TYPE_BYTE_ENCODED) {
      const std::uint64_t given = dropped_ + bytes_.size();
      rows = given > info_.data_offset ? (given - info_.data_offset) / row : 0;
    } else {
      const std::uint64_t waiting = bytes_.size() - taken_;
      rows = next_row_ + (waiting > kReadAhead ? (waiting - kReadAhead) / (2 * row) : 0);
    }
    return static_cast<std::uint32_t>(std::min(rows, height));
  }

  // Rows up to `end` into `to`, a band at a time.
  int decode_to(std::uint32_t end, target& to) {
    if (rows_ == nullptr) {
      SUNRAS_INIT(sunras_info, facts);
      status_ = sunras_rows_open(ctx_, &input_, format_, &facts, &rows_);
      if (status_ != SUNRAS_OK) return status_;
      row_size_ = sunras_row_size(&info_, format_);
    }
    if (next_row_ >= end) return status_;
    if (row_size_ == 0) {  // rows of no pixels: nothing to read or give
      next_row_ = end;
      return status_;
    }
    const std::uint32_t band_rows = static_cast<std::uint32_t>(
        std::max<std::size_t>(1, kBandBytes / std::max<std::size_t>(row_size_, 1)));
    while (next_row_ < end) {
      const std::uint32_t n = std::min(band_rows, end - next_row_);
      const band b = to.rows_for(next_row_, n);
      if (b.pixels == nullptr) return status_ = SUNRAS_ERROR_NO_MEMORY;
      const std::size_t size = (n - 1) * b.stride + row_size_;
      status_ = sunras_rows_read(ctx_, rows_, next_row_, n, b.pixels, b.stride, size);
      if (status_ != SUNRAS_OK) return status_;
      to.rows_done(next_row_, n);
      next_row_ += n;
    }
    return status_;
  }

  int try_header() {
    if (bytes_.size() < header_bytes_) return SUNRAS_OK;
    if (!map_length_known_) {
      // The map's type and length from the header's last words: the bytes
      // still to come (an RGB map's whole entries; a remainder is data).
      const auto word = [&](std::size_t at) {
        const std::uint8_t* w = bytes_.data() + at;
        return static_cast<std::int32_t>(std::uint32_t{w[0]} << 24 | std::uint32_t{w[1]} << 16 |
                                         std::uint32_t{w[2]} << 8 | w[3]);
      };
      const std::int32_t maptype = word(24);
      const std::int32_t maplength = word(28);
      map_length_known_ = true;
      if (maplength > 0) {
        header_bytes_ += static_cast<std::size_t>(maptype == 1 ? maplength / 3 * 3 : maplength);
        if (bytes_.size() < header_bytes_) return SUNRAS_OK;
      }
    }
    // The header read, and what decoding refuses before its first row, on
    // the header and map alone: decoding then stops for want of the data.
    held map_only{&bytes_, header_bytes_};
    SUNRAS_INIT(sunras_input, before_data);
    before_data.read = &held::read;
    before_data.user = &map_only;
    SUNRAS_INIT(sunras_info, facts);
    const int status = sunras_decode_rows(ctx_, &before_data, format_, &stop_at_once, nullptr, &facts);
    if (status != SUNRAS_OK && status != SUNRAS_ERROR_READ && status != SUNRAS_ERROR_STOPPED) return status;
    if (facts.magic == 0) return SUNRAS_OK;  // the header itself not whole: more bytes to come
    info_ = facts;
    header_ready_ = true;
    return SUNRAS_OK;
  }

  sunras_ctx* ctx_;
  int format_;
  SUNRAS_INIT(sunras_input, input_);
  sunras_rows* rows_ = nullptr;
  std::size_t row_size_ = 0;
  std::vector<std::uint8_t> bytes_;  // the bytes given and not yet dropped
  std::size_t taken_ = 0;            // of them, read by the rows object
  std::uint64_t dropped_ = 0;        // bytes given before bytes_[0]
  bool ended_ = false;               // the last byte is in
  std::uint32_t next_row_ = 0;
  std::size_t header_bytes_ = 32;  // the bytes the header and map take, once known
  bool map_length_known_ = false;
  bool header_ready_ = false;
  int status_ = SUNRAS_OK;
  SUNRAS_INIT(sunras_info, info_);
};
