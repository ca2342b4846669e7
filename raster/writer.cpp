// The rasterfile writer and its run-length encoder.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "raster/internal.h"
#include "raster/raster.h"
#include "support/alloc_fault.h"
#include "support/halves.h"
#include "support/platform.h"
#include "support/tvk.h"

namespace {

// Bytes left as they are until written. emscripten's libc++ 14 lacks
// make_unique_for_overwrite.
std::unique_ptr<std::uint8_t[]> bytes_for_overwrite(std::size_t n) {
#ifdef __cpp_lib_smart_ptr_for_overwrite
  return std::make_unique_for_overwrite<std::uint8_t[]>(n);
#else
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]);
#endif
}



// Where the code goes: written out, or only counted. A run is k (1 to 256)
// bytes of value v, coded by the table.
struct code_writer {
  std::uint8_t* out;
  void literal(const std::uint8_t* p, std::size_t n) noexcept {
    std::memcpy(out, p, n);
    out += n;
  }
  void run(std::size_t k, std::uint8_t v) noexcept {
    if (k >= 3 || (v == kEscape && k == 2)) {
      *out++ = kEscape;
      *out++ = static_cast<std::uint8_t>(k - 1);
      *out++ = v;
    } else if (v == kEscape) {
      *out++ = kEscape;
      *out++ = 0;
    } else {
      *out++ = v;
      if (k == 2) *out++ = v;
    }
  }
};

struct code_counter {
  std::size_t n = 0;
  void literal(const std::uint8_t*, std::size_t k) noexcept { n += k; }
  void run(std::size_t k, std::uint8_t v) noexcept {
    n += k >= 3 || (v == kEscape && k == 2) ? 3 : v == kEscape ? 2 : k;
  }
};

bool write_block(std::FILE* stream, const std::uint8_t* data, std::size_t n) {
  return n == 0 || std::fwrite(data, 1, n, stream) == n;
}

}  // namespace

void raster_refuse_type(std::int32_t type) {
  switch (type) {
    case RT_OLD: tvk_fail(fault::unsupported, "old rasterfile type is not supported");
    case RT_FORMAT_TIFF: tvk_fail(fault::unsupported, "tiff rasterfile type is not supported");
    case RT_FORMAT_IFF: tvk_fail(fault::unsupported, "iff rasterfile type is not supported");
    case RT_EXPERIMENTAL: tvk_fail(fault::unsupported, "experimental rasterfile type is not supported");
    default: tvk_fail(kUnknownRasterType);
  }
}

std::size_t raster_encode_bound(std::size_t n) noexcept { return n + (n + 1) / 2; }

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high bit of each zero byte of v is set; the lowest set bit is exact.
std::uint64_t zero_bytes(std::uint64_t v) noexcept { return (v - kOnes) & ~v & kHighs; }

// The first position from p where a byte is the escape or starts a run of
// three equal bytes: everything before it is copied verbatim, since its runs
// are one or two bytes other than 0x80. Eight positions at a time, while ten
// bytes remain to look at.
const std::uint8_t* literal_end(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  static_assert(std::endian::native == std::endian::little);
#if defined(__SSE2__)
  // Thirty-two positions at a time where SSE2 is at hand, while 34 bytes
  // remain: a byte equal to the next two, or the escape, stops.
  const __m128i escape = _mm_set1_epi8(static_cast<char>(kEscape));
  auto stops = [&](const std::uint8_t* q) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
    return _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)), _mm_cmpeq_epi8(a, escape));
  };
  while (end - p >= 34) {
    const __m128i low = stops(p);
    const __m128i high = stops(p + 16);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) {
      const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                        static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
      return p + std::countr_zero(mask);
    }
    p += 32;
  }
#endif
  while (end - p >= 10) {
    const std::uint64_t a = load64(p);
    const std::uint64_t b = load64(p + 1);
    const std::uint64_t c = load64(p + 2);
    const std::uint64_t stop = zero_bytes((a ^ b) | (b ^ c)) | zero_bytes(a ^ (kOnes * kEscape));
    if (stop != 0) return p + std::countr_zero(stop) / 8;
    p += 8;
  }
  while (p < end && *p != kEscape && !(end - p >= 3 && p[0] == p[1] && p[1] == p[2])) ++p;
  return p;
}

// The first byte from p (before limit) that is not v, or limit: eight bytes
// at a time, since runs of a page's white reach 256 bytes.
const std::uint8_t* run_end(const std::uint8_t* p, const std::uint8_t* limit, std::uint8_t v) noexcept {
  const std::uint64_t pattern = kOnes * v;
  while (limit - p >= 8) {
    const std::uint64_t diff = load64(p) ^ pattern;
    if (diff != 0) return p + std::countr_zero(diff) / 8;
    p += 8;
  }
  while (p < limit && *p == v) ++p;
  return p;
}

}  // namespace

namespace {

// The code of `in` from a fresh start. Runs are cut at 256 bytes from their
// start; each piece is coded alone.
template <class Sink>
void encode(std::span<const std::uint8_t> in, Sink& sink) noexcept {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  while (p < end) {
    const std::uint8_t* const literal = literal_end(p, end);
    sink.literal(p, static_cast<std::size_t>(literal - p));
    p = literal;
    if (p == end) break;
    // An escape byte or a run of three or more: one run, coded by the table.
    const std::uint8_t v = *p;
    const std::uint8_t* const limit = p + std::min<std::size_t>(256, static_cast<std::size_t>(end - p));
    const std::uint8_t* const q = run_end(p + 1, limit, v);
    sink.run(static_cast<std::size_t>(q - p), v);
    p = q;
  }
}

// A run of n bytes of v that starts where the encoder starts afresh (at the
// image's start, or after a byte unlike v) and ends before a byte unlike v
// or at the image's end: pieces of 256 from its start, as encode cuts it.
template <class Sink>
void whole_run(Sink& sink, std::size_t n, std::uint8_t v) noexcept {
  for (; n >= 256; n -= 256) sink.run(256, v);
  if (n != 0) sink.run(n, v);
}

}  // namespace

std::size_t raster_encode(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
  code_writer sink{out};
  encode(in, sink);
  return static_cast<std::size_t>(sink.out - out);
}

template <class Sink>
void rle_encoder::step(std::span<const std::uint8_t> in, Sink& sink) noexcept {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  if (p == end) return;
  if (held_ > 0) {
    // The held run goes on over the piece's equal bytes.
    const std::uint8_t* q = run_end(p, end, value_);
    held_ += static_cast<std::size_t>(q - p);
    p = q;
    if (p == end) {
      // Still going on: its whole pieces of 256 are settled.
      for (; held_ >= 256; held_ -= 256) sink.run(256, value_);
      return;
    }
    whole_run(sink, held_, value_);
    held_ = 0;
  }
  // From p the encoder starts afresh. Up to the last byte unlike the one
  // before it, the code is that of those bytes alone; what follows is one
  // run that may go on.
  const std::uint8_t* last_change = end - 1;
  while (last_change > p && *last_change == last_change[-1]) --last_change;
  encode({p, static_cast<std::size_t>(last_change - p)}, sink);
  value_ = *last_change;
  held_ = static_cast<std::size_t>(end - last_change);
  for (; held_ >= 256; held_ -= 256) sink.run(256, value_);
}

template <class Sink>
void rle_encoder::end(Sink& sink) noexcept {
  whole_run(sink, held_, value_);
  held_ = 0;
}

std::size_t rle_encoder::feed(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
  code_writer sink{out};
  step(in, sink);
  return static_cast<std::size_t>(sink.out - out);
}

std::size_t rle_encoder::finish(std::uint8_t* out) noexcept {
  code_writer sink{out};
  end(sink);
  return static_cast<std::size_t>(sink.out - out);
}

std::size_t rle_encoder::count(std::span<const std::uint8_t> in) noexcept {
  code_counter sink;
  step(in, sink);
  return sink.n;
}

std::size_t rle_encoder::count_finish() noexcept {
  code_counter sink;
  end(sink);
  return sink.n;
}

std::size_t raster_encode_split(std::span<const std::uint8_t> data) noexcept {
  // Starting a thread costs about as much as coding some tens of KB.
  if (data.size() < (std::size_t{1} << 20) || !platform_runs_threads()) return 0;
  const std::size_t limit = std::min(data.size(), data.size() / 2 + (std::size_t{1} << 16));
  for (std::size_t s = data.size() / 2; s < limit; ++s) {
    if (data[s] != data[s - 1]) return s;
  }
  return 0;
}

namespace {

// The encoded data section: one or two parts, each in a working buffer of
// its own, written one after the other.
struct encoding {
  std::unique_ptr<std::uint8_t[]> parts[2];
  std::size_t sizes[2] = {0, 0};

  // Encodes the image, in two parts at once when `split` is not 0; false
  // when memory for the buffers runs out.
  bool encode(std::span<const std::uint8_t> image, std::size_t split) {
    const std::span<const std::uint8_t> pieces[2] = {image.first(split), image.subspan(split)};
    try {
      tvk_alloc_fault_check(alloc_site::encoded);
      for (int i = 0; i < 2; ++i) {
        const std::size_t room = raster_encode_bound(pieces[i].size());
        if (i == 1 || room != 0) {
          parts[i] = bytes_for_overwrite(std::max<std::size_t>(1, room));
          platform_advise_huge_pages(parts[i].get(), room);
        }
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (split == 0) {
      sizes[1] = raster_encode(pieces[1], parts[1].get());
    } else {
      run_two_halves([&] { sizes[0] = raster_encode(pieces[0], parts[0].get()); },
                     [&] { sizes[1] = raster_encode(pieces[1], parts[1].get()); });
    }
    return true;
  }
};

}  // namespace

int raster_dump(const pixrect& pr, std::FILE* stream, const colormap* map, std::int32_t type) {
  if (!pr.data || !pr.data->image || pr.height < 0 || pr.data->linebytes < 0) return -1;
  const std::span<const std::uint8_t> image = pr.bytes();
  constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

  encoding encoded;
  std::size_t length = image.size();
  switch (type) {
    case RT_STANDARD:
    case RT_FORMAT_RGB:
      break;
    case RT_BYTE_ENCODED: {
      // Large images are encoded in two parts at once, each into the
      // room of its own worst case.
      if (!encoded.encode(image, raster_encode_split(image))) return -1;
      length = encoded.sizes[0] + encoded.sizes[1];
      break;
    }
    default:
      raster_refuse_type(type);
  }
  if (length > kMaxLength) return -1;  // the length word could not hold it
  if (raster_dump_header(stream, pr.width, pr.height, pr.depth, length, type, map) != 0) return -1;
  if (type != RT_BYTE_ENCODED) return write_block(stream, image.data(), length) ? 0 : -1;
  for (int i = 0; i < 2; ++i) {
    if (!write_block(stream, encoded.parts[i].get(), encoded.sizes[i])) return -1;
  }
  return 0;
}

int raster_dump_header(std::FILE* stream, std::int32_t width, std::int32_t height, std::int32_t depth,
                       std::size_t length, std::int32_t type, const colormap* map) {
  constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (length > kMaxLength) return -1;
  std::int32_t maptype = RMT_NONE;
  std::size_t maplength = 0;
  if (map != nullptr) {
    if (map->type != RMT_EQUAL_RGB && map->type != RMT_RAW) tvk_fail(kUnknownColormapType);
    maptype = map->type;
    const auto n = static_cast<std::size_t>(std::max(map->length, 0));
    const int arrays = map->type == RMT_EQUAL_RGB ? 3 : 1;
    for (int i = 0; i < arrays; ++i) {
      if (map->map[static_cast<std::size_t>(i)].size() < n) return -1;
    }
    if (map->length < 0) return -1;
    maplength = n * static_cast<std::size_t>(arrays);
    if (maplength > kMaxLength) return -1;
  }

  const std::int32_t header[8] = {RAS_MAGIC, width, height, depth, static_cast<std::int32_t>(length), type,
                                  maptype,   static_cast<std::int32_t>(maplength)};
  for (const std::int32_t word : header) {
    if (tvk_write_be32(stream, word) != 0) return -1;
  }
  if (map != nullptr) {
    const int arrays = map->type == RMT_EQUAL_RGB ? 3 : 1;
    for (int i = 0; i < arrays; ++i) {
      if (!write_block(stream, map->map[static_cast<std::size_t>(i)].data(),
                       static_cast<std::size_t>(map->length))) {
        return -1;
      }
    }
  }
  return 0;
}
