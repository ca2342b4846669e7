// The rasterfile reader and its run-length decoder.
#include <algorithm>
#include <limits>
#include <cstring>
#include <new>
#include <vector>

#include "raster/internal.h"
#include "raster/raster.h"
#include "support/platform.h"
#include "support/tvk.h"

namespace {

constexpr std::size_t kFirstChunk = std::size_t{1} << 16;

// Reads exactly n bytes into storage that grows, by doubling, as the data
// arrives: a claim the stream cannot back costs no more memory than the
// bytes it does hold. grow(size) gives storage of at least `size` bytes that
// keeps what was read, or nullptr when memory runs out. False when the
// stream ends first or memory runs out.
template <class Grow>
bool read_growing(std::FILE* stream, std::size_t n, Grow&& grow) {
  std::size_t done = 0;
  std::size_t capacity = 0;
  while (done < n) {
    if (done == capacity) capacity = std::min(n, std::max(kFirstChunk, 2 * capacity));
    std::uint8_t* storage = grow(capacity);
    if (storage == nullptr) return false;
    const std::size_t got = std::fread(storage + done, 1, capacity - done, stream);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

bool read_vector(std::FILE* stream, std::size_t n, std::vector<std::uint8_t>& out) {
  try {
    return read_growing(stream, n, [&](std::size_t size) {
      if (out.size() < size) out.resize(size);
      return out.data();
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
}

using byte_block = std::unique_ptr<std::uint8_t[], free_deleter>;

// n bytes of the stream in a block from malloc, so that growing a large block
// can remap its pages rather than copy them. None when the stream ends first
// or memory runs out.
byte_block read_block(std::FILE* stream, std::size_t n) {
  byte_block block;
  std::size_t allocated = 0;
  const bool ok = read_growing(stream, n, [&](std::size_t size) -> std::uint8_t* {
    if (size > allocated) {
      void* grown = std::realloc(block.get(), size);
      if (grown == nullptr) return nullptr;
      static_cast<void>(block.release());
      block.reset(static_cast<std::uint8_t*>(grown));
      allocated = size;
    }
    return block.get();
  });
  return ok ? std::move(block) : nullptr;
}

}  // namespace

std::size_t rle_decoder::decode(std::uint8_t* out, std::size_t n, bool final) noexcept {
  std::uint8_t* o = out;
  std::uint8_t* const limit = out + n;
  // Every group is checked against both ends before it is used: a group cut
  // short by the end of the data ends the decoding, and a run that would go
  // past the end of the output is kept for the next call.
  while (o < limit) {
    if (run_ > 0) {
      const std::size_t k = std::min(run_, static_cast<std::size_t>(limit - o));
      std::memset(o, value_, k);
      o += k;
      run_ -= k;
      continue;
    }
    const auto avail = static_cast<std::size_t>(end_ - p_);
    if (avail == 0) break;
    if (*p_ != kEscape) {  // a stretch of plain bytes, up to the next escape
      const std::size_t k = std::min(avail, static_cast<std::size_t>(limit - o));
      const void* escape = std::memchr(p_, kEscape, k);
      const std::size_t plain = escape == nullptr ? k : static_cast<std::size_t>(static_cast<const std::uint8_t*>(escape) - p_);
      std::memcpy(o, p_, plain);
      o += plain;
      p_ += plain;
      continue;
    }
    if (avail < 3 && !final) break;  // the group may go on in bytes not yet here
    if (avail < 2) {
      ended_ = true;
      break;
    }
    if (p_[1] == 0) {
      *o++ = kEscape;
      p_ += 2;
      continue;
    }
    if (avail < 3) {
      ended_ = true;
      break;
    }
    run_ = std::size_t{p_[1]} + 1;
    value_ = p_[2];
    p_ += 3;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t raster_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  rle_decoder decoder;
  decoder.feed(in.data(), in.data() + in.size());
  return decoder.decode(out.data(), out.size(), true);
}

int raster_load_header(std::FILE* stream, raster_header& header) {
  if (tvk_read_be32(stream, &header.magic) != 0) return -1;
  if (header.magic != RAS_MAGIC) return -1;
  for (std::int32_t* field : {&header.width, &header.height, &header.depth, &header.length,
                              &header.type, &header.maptype, &header.maplength}) {
    if (tvk_read_be32(stream, field) != 0) return -1;
  }
  return 0;
}

int raster_load_colormap(std::FILE* stream, const raster_header& header, colormap* map) {
  if (map == nullptr || header.maptype == RMT_NONE) {
    for (std::int32_t i = 0; i < header.maplength; ++i) {
      if (std::getc(stream) == EOF) return -1;
    }
    return 0;
  }
  if (header.maptype != RMT_EQUAL_RGB && header.maptype != RMT_RAW) {
    tvk_fail(kUnknownColormapType);
  }
  map->type = header.maptype;
  map->length = header.maptype == RMT_EQUAL_RGB ? header.maplength / 3 : header.maplength;
  for (auto& component : map->map) component.clear();
  if (map->length < 0) return -1;

  const int arrays = header.maptype == RMT_EQUAL_RGB ? 3 : 1;
  for (int i = 0; i < arrays; ++i) {
    if (!read_vector(stream, static_cast<std::size_t>(map->length), map->map[static_cast<std::size_t>(i)])) {
      for (auto& component : map->map) std::vector<std::uint8_t>().swap(component);
      return -1;
    }
  }
  return 0;
}

std::unique_ptr<pixrect> raster_load_image(std::FILE* stream, const raster_header& header) {
  std::unique_ptr<pixrect> pr = pixrect_make_record(header.width, header.height, header.depth);
  if (!pr) return nullptr;
  const std::size_t size = pr->bytes().size();

  switch (header.type) {
    case RT_STANDARD:
    case RT_FORMAT_RGB:
      // The rows lie in the file as in memory, pad bytes included.
      if (size == 0) break;
      pr->data->image = read_block(stream, size);
      if (!pr->data->image) return nullptr;
      return pr;
    case RT_BYTE_ENCODED:
      if (header.length < 0) return nullptr;
      break;
    default:
      raster_refuse_type(header.type);
  }

  // Zeroed, so bytes the data does not reach are 0; calloc maps large blocks
  // lazily, so pages the data does not reach cost nothing.
  pr->data->image.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!pr->data->image) return nullptr;
  if (header.type != RT_BYTE_ENCODED) return pr;
  // Decoded all at once, by the row reader's rules.
  raster_row_reader reader(stream, header);
  if (reader.next_rows(pr->bytes(), static_cast<std::size_t>(pr->height), true) != 0 ||
      reader.finish() != 0) {
    return nullptr;
  }
  return pr;
}

// --- Row by row -----------------------------------------------------------------

raster_row_reader::raster_row_reader(std::FILE* stream, const raster_header& header, extent reach)
    : stream_(stream), type_(header.type) {
  const std::int32_t linebytes = pixrect_linebytes(header.width, header.depth);
  if (linebytes < 0 || header.height < 0 ||
      std::int64_t{header.height} * linebytes > std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  switch (header.type) {
    case RT_STANDARD:
    case RT_FORMAT_RGB:
      break;
    case RT_BYTE_ENCODED:
      if (header.length < 0) return;
      encoded_left_ = reach == extent::stream ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(header.length);
      break;
    default:
      raster_refuse_type(header.type);
  }
  linebytes_ = static_cast<std::size_t>(linebytes);
  bytes_left_ = std::uint64_t{static_cast<std::uint32_t>(header.height)} * linebytes_;
  ok_ = true;
}

void raster_row_reader::buffer_deleter::operator()(std::uint8_t* p) const noexcept { platform_free_block(p); }

bool raster_row_reader::refill() {
  // Decoding stops for more input only with less than a group left.
  const std::size_t kept = buffer_ ? static_cast<std::size_t>(end_of_input_ - decoder_.pos()) : 0;
  if (!buffer_) {
    buffer_size_ = std::min(encoded_left_, kEncodedChunk) + 3;  // room for a group's start and a byte
    buffer_.reset(static_cast<std::uint8_t*>(platform_allocate_work(buffer_size_)));
    if (!buffer_) {
      out_of_memory_ = true;
      return false;
    }
  }
  if (kept > 0) std::memmove(buffer_.get(), decoder_.pos(), kept);
  // Within `length`, a piece at a time; past it, a byte at a time, so that
  // no byte after the last group the image needs is taken from the stream.
  const bool within = encoded_left_ > 0;
  const std::size_t want = within ? std::min(encoded_left_, buffer_size_ - kept) : 1;
  const std::size_t got = std::fread(buffer_.get() + kept, 1, want, stream_);
  encoded_read_ += got;
  if (within) encoded_left_ -= got;
  if (got < want) {
    stream_ended_ = true;
    ended_short_ = within;
  }
  end_of_input_ = buffer_.get() + kept + got;
  decoder_.feed(buffer_.get(), end_of_input_);
  return std::ferror(stream_) == 0;
}

int raster_row_reader::next_rows(std::span<std::uint8_t> rows, std::size_t n, bool zeroed) {
  if (!ok_ || (linebytes_ != 0 && rows.size() / linebytes_ < n)) return -1;
  return read_bytes(rows.data(), n * linebytes_, zeroed);
}

int raster_row_reader::next_bytes(std::span<std::uint8_t> part) { return read_bytes(part.data(), part.size(), false); }

int raster_row_reader::skip_rows(std::size_t n) {
  if (!ok_ || (linebytes_ != 0 && n > bytes_left_ / linebytes_)) return -1;
  const std::uint64_t bytes = std::uint64_t{n} * linebytes_;
  std::uint64_t at = 0;
  if (type_ != RT_BYTE_ENCODED && bytes != 0 && platform_tell(stream_, &at) && platform_seek(stream_, at + bytes)) {
    bytes_left_ -= bytes;
    return 0;
  }
  std::uint8_t scratch[4096];
  for (std::uint64_t left = bytes; left > 0;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
    if (read_bytes(scratch, piece, false) != 0) return -1;
    left -= piece;
  }
  return 0;
}

int raster_row_reader::read_bytes(std::uint8_t* out, std::size_t bytes, bool zeroed) {
  if (!ok_ || bytes > bytes_left_) return -1;
  bytes_left_ -= bytes;
  if (type_ != RT_BYTE_ENCODED) {
    if (bytes != 0 && std::fread(out, 1, bytes, stream_) < bytes) ok_ = false;
    return ok_ ? 0 : -1;
  }
  std::size_t done = 0;
  for (;;) {
    done += decoder_.decode(out + done, bytes - done, stream_ended_);
    if (done == bytes || stream_ended_ || decoder_.ended()) break;
    if (!refill()) {  // memory ran out or the stream failed
      ok_ = false;
      return -1;
    }
  }
  if (done < bytes && ended_short_) {  // the data ends before its length
    ok_ = false;
    return -1;
  }
  if (done < bytes && !zeroed) std::memset(out + done, 0, bytes - done);  // bytes the data does not reach
  return 0;
}

int raster_row_reader::finish() {
  if (!ok_) return -1;
  // The rest of the section, as the writer's length gives it; the image is
  // whole, so a stream that ends first is no failure.
  while (type_ == RT_BYTE_ENCODED && encoded_left_ > 0 && !stream_ended_) {
    std::uint8_t scratch[4096];
    const std::size_t want = std::min(encoded_left_, sizeof scratch);
    const std::size_t got = std::fread(scratch, 1, want, stream_);
    encoded_left_ -= got;
    stream_ended_ = got < want;
  }
  return std::ferror(stream_) == 0 ? 0 : -1;
}
