// The rasterfile reader and its run-length decoder.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "raster/internal.h"
#include "raster/raster.h"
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

std::size_t raster_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  std::uint8_t* o = out.data();
  std::uint8_t* const limit = o + out.size();
  // Every group is checked against both ends before it is used: a group cut
  // short by the end of the data, or one that would run past the image, ends
  // the decoding.
  while (p < end && o < limit) {
    const std::uint8_t b = *p;
    if (b != kEscape) {
      *o++ = b;
      ++p;
      continue;
    }
    if (end - p < 2) break;
    const std::uint8_t n = p[1];
    if (n == 0) {
      *o++ = kEscape;
      p += 2;
      continue;
    }
    if (end - p < 3) break;
    const std::size_t count = std::min<std::size_t>(std::size_t{n} + 1, static_cast<std::size_t>(limit - o));
    std::memset(o, p[2], count);
    o += count;
    p += 3;
  }
  return static_cast<std::size_t>(o - out.data());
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
    tvk_error("unknown colormap type");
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

  // Byte-encoded data (read first, so that data that ends early costs no
  // image memory), or an empty image.
  byte_block encoded;
  const auto length = static_cast<std::size_t>(std::max(header.length, 0));
  if (header.type == RT_BYTE_ENCODED && length > 0) {
    encoded = read_block(stream, length);
    if (!encoded) return nullptr;
  }
  // Zeroed, so bytes the data does not reach are 0; calloc maps large blocks
  // lazily, so pages the data does not reach cost nothing.
  pr->data->image.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!pr->data->image) return nullptr;
  if (encoded) raster_decode({encoded.get(), length}, pr->bytes());
  return pr;
}
