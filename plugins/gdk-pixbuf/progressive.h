// The gdk-pixbuf loader's reading of a rasterfile whose bytes come a piece
// at a time, over the library's C API alone (no GTK, so that it is fuzzed
// and tested natively): the bytes are kept; the header is read once the
// bytes it and its colour map take are in, and checked as decoding checks
// it before the first row (type, depth, map, limits), so that the picture's
// size is told only for a file that can become a picture; the picture is
// decoded once the last byte is in. Time is linear in the bytes given,
// whatever the pieces.
#pragma once

#include <sunras/sunras.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class progressive_reader {
 public:
  // `ctx` (with its limits) is the caller's and outlives the reader.
  explicit progressive_reader(sunras_ctx* ctx) : ctx_(ctx) {}

  // Takes the next piece: SUNRAS_OK, or the status of a refusal (the
  // message in the context), after which the reader takes no more.
  // Throws std::bad_alloc when the bytes cannot be kept.
  int feed(const std::uint8_t* piece, std::size_t size) {
    if (status_ != SUNRAS_OK) return status_;
    bytes_.insert(bytes_.end(), piece, piece + size);
    if (!header_ready_) status_ = try_header();
    return status_;
  }

  // Whether the header and map are in and have passed: info() then holds
  // the file's facts.
  bool header_ready() const noexcept { return header_ready_; }
  const sunras_info& info() const noexcept { return info_; }

  // Once the last byte is in: SUNRAS_OK when the picture can be made, else
  // the status of the refusal (a header cut short, data in the standard
  // layout cut short), with its message in the context. A header that never
  // came whole is refused with the library's message for it.
  int finish() {
    if (status_ != SUNRAS_OK) return status_;
    const sunras_input in = whole();
    if (!header_ready_) {
      SUNRAS_INIT(sunras_info, facts);
      status_ = sunras_read_header(ctx_, &in, &facts);
      return status_ != SUNRAS_OK ? status_ : (status_ = SUNRAS_ERROR_INVALID);
    }
    // Data in the standard layout cut short: refused with the library's
    // message (run-length data is told only as it is decoded).
    if (info_.type != 2 && bytes_.size() - std::min<std::uint64_t>(bytes_.size(), info_.data_offset) < info_.raster_bytes) {
      const int status = sunras_decode_rows(ctx_, &in, SUNRAS_FORMAT_RGB8, &stop_at_once, nullptr, nullptr);
      if (status != SUNRAS_OK && status != SUNRAS_ERROR_STOPPED) status_ = status;
    }
    return status_;
  }

  // Decodes the whole picture into the caller's memory (see sunras_decode).
  int decode(int format, void* pixels, std::size_t stride, std::size_t size) {
    const sunras_input in = whole();
    return sunras_decode(ctx_, &in, format, pixels, stride, size, nullptr);
  }

 private:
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

  static int stop_at_once(void*, const sunras_info*, uint32_t, const uint8_t*) { return 1; }

  sunras_input whole() const {
    static const std::uint8_t nothing = 0;
    SUNRAS_INIT(sunras_input, in);
    in.data = bytes_.empty() ? &nothing : bytes_.data();
    in.size = bytes_.size();
    return in;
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
    const int status = sunras_decode_rows(ctx_, &before_data, SUNRAS_FORMAT_RGB8, &stop_at_once, nullptr, &facts);
    if (status != SUNRAS_OK && status != SUNRAS_ERROR_READ && status != SUNRAS_ERROR_STOPPED) return status;
    if (facts.magic == 0) return SUNRAS_OK;  // the header itself not whole: more bytes to come
    info_ = facts;
    header_ready_ = true;
    return SUNRAS_OK;
  }

  sunras_ctx* ctx_;
  std::vector<std::uint8_t> bytes_;
  std::size_t header_bytes_ = 32;  // the bytes the header and map take, once known
  bool map_length_known_ = false;
  bool header_ready_ = false;
  int status_ = SUNRAS_OK;
  SUNRAS_INIT(sunras_info, info_);
};
