// The C API's facts: the names of its values, a rasterfile's header and
// data read for what they say, a PNM image's header.
#include "capi/internal.h"

namespace sunras_capi {
namespace {

// ---- Names --------------------------------------------------------------------

// The names of the API's values, for every face: one table each.
constexpr const char* kKindNames[] = {"bilevel", "grey", "indexed", "rgb"};
constexpr const char* kLayoutNames[] = {"bits", "bytes", "bgr", "rgb", "xbgr", "xrgb"};
constexpr const char* kLayoutTexts[] = {"eight pixels a byte",         "a byte a pixel",
                                        "blue, green, red",            "red, green, blue",
                                        "a pad byte, blue, green, red", "a pad byte, red, green, blue"};
struct oddity_entry {
  std::uint32_t bit;
  const char* name;
  const char* text;
};
constexpr oddity_entry kOddityTable[] = {
    {SUNRAS_ODD_LENGTH_ZERO, "length_zero", "the length word is 0"},
    {SUNRAS_ODD_LENGTH_UNENCODED, "length_unencoded", "the length word holds the unencoded size"},
    {SUNRAS_ODD_LENGTH_WRONG, "length_wrong", "the length word is wrong"},
    {SUNRAS_ODD_PAD_BITS, "pad_bits", "pad bits are set"},
    {SUNRAS_ODD_TRAILING_BYTES, "trailing_bytes", "bytes follow the image data"},
    {SUNRAS_ODD_DATA_SHORT, "data_short", "the image data is short"},
    {SUNRAS_ODD_MAP_REMAINDER, "map_remainder", "the map length is no multiple of 3"},
};
struct status_entry {
  int status;
  const char* name;
  const char* meaning;
};
constexpr status_entry kStatusTable[] = {
    {SUNRAS_OK, "SUNRAS_OK", "success"},
    {SUNRAS_ERROR_ARGUMENT, "SUNRAS_ERROR_ARGUMENT", "a null pointer, or an option or size out of range"},
    {SUNRAS_ERROR_NOT_RECOGNISED, "SUNRAS_ERROR_NOT_RECOGNISED", "not a rasterfile or PNM image"},
    {SUNRAS_ERROR_INVALID, "SUNRAS_ERROR_INVALID", "the input is refused"},
    {SUNRAS_ERROR_UNSUPPORTED, "SUNRAS_ERROR_UNSUPPORTED", "a type, depth or colour map that cannot be shown"},
    {SUNRAS_ERROR_FORMAT, "SUNRAS_ERROR_FORMAT", "the pixel format does not suit the picture"},
    {SUNRAS_ERROR_LIMIT, "SUNRAS_ERROR_LIMIT", "over a limit: the caller's, the format's or the machine's"},
    {SUNRAS_ERROR_NO_MEMORY, "SUNRAS_ERROR_NO_MEMORY", "out of memory"},
    {SUNRAS_ERROR_READ, "SUNRAS_ERROR_READ", "the input could not be read"},
    {SUNRAS_ERROR_WRITE, "SUNRAS_ERROR_WRITE", "the output could not be written"},
    {SUNRAS_ERROR_OUTPUT_FULL, "SUNRAS_ERROR_OUTPUT_FULL", "the output buffer is too small"},
    {SUNRAS_ERROR_STOPPED, "SUNRAS_ERROR_STOPPED", "the caller stopped the decoding"},
    {SUNRAS_ERROR_INTERNAL, "SUNRAS_ERROR_INTERNAL", "internal error"},
};

template <std::size_t N>
const char* name_in(const char* const (&names)[N], int value) noexcept {
  return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "unknown";
}

const oddity_entry* oddity_of(std::uint32_t bit) noexcept {
  for (const oddity_entry& e : kOddityTable) {
    if (e.bit == bit) return &e;
  }
  return nullptr;
}

const status_entry* status_of(int status) noexcept {
  for (const status_entry& e : kStatusTable) {
    if (e.status == status) return &e;
  }
  return nullptr;
}

}  // namespace

// ---- Rasterfile facts ------------------------------------------------------------

// Whether a rasterfile can hold a picture of this size at this depth: a
// raster of at most 2^31 - 1 bytes, as every reader takes it.
bool raster_fits(std::uint64_t width, std::uint64_t height, std::int32_t depth) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (width > kMax || height > kMax) return false;
  const std::int32_t linebytes = pixrect_linebytes(static_cast<std::int32_t>(width), depth);
  return linebytes >= 0 && height * static_cast<std::uint64_t>(linebytes) <= kMax;
}

// The colour map's bytes read before the image data: its length (skipped
// where the map type is none), but an RGB map's whole entries only (a
// remainder is read as image data).
std::uint64_t map_bytes_read(const raster_header& h) noexcept {
  const std::uint64_t length = static_cast<std::uint32_t>(std::max(h.maplength, 0));
  return h.maptype == RMT_EQUAL_RGB ? length / 3 * 3 : length;
}

int layout_of(const raster_header& h) noexcept {
  const bool rgb_order = h.type == RT_FORMAT_RGB;
  switch (h.depth) {
    case 1: return SUNRAS_LAYOUT_BITS;
    case 8: return SUNRAS_LAYOUT_BYTES;
    case 24: return rgb_order ? SUNRAS_LAYOUT_RGB : SUNRAS_LAYOUT_BGR;
    default: return rgb_order ? SUNRAS_LAYOUT_XRGB : SUNRAS_LAYOUT_XBGR;
  }
}

// The header's facts, the colour map kept in the context.
sunras_info header_facts(sunras_ctx* ctx, const raster_picture& picture) {
  const raster_header& h = picture.header;
  const auto entries = picture.kind == picture_kind::indexed ? static_cast<std::uint32_t>(picture.map.length) : 0u;
  ctx->map.assign(std::size_t{entries} * 3, 0);
  for (std::size_t i = 0; i < entries; ++i) {
    for (std::size_t a = 0; a < 3; ++a) ctx->map[3 * i + a] = picture.map.map[a][i];
  }
  ctx->map_entries = entries;
  sunras_info facts = blank<sunras_info>();
  sunras_info* info = &facts;
  info->magic = h.magic;
  info->width = h.width;
  info->height = h.height;
  info->depth = h.depth;
  info->length = h.length;
  info->type = h.type;
  info->maptype = h.maptype;
  info->maplength = h.maplength;
  info->kind = static_cast<int>(picture.kind);
  info->layout = layout_of(h);
  info->map_entries = entries;
  info->map_grey = entries != 0 && colormap_is_grey(picture.map) ? 1 : 0;
  info->data_offset = 32 + map_bytes_read(h);
  info->raster_bytes = raster_size(h);
  info->row_bytes = static_cast<std::uint32_t>(std::max(pixrect_linebytes(h.width, h.depth), 0));
  if (h.maptype == RMT_EQUAL_RGB && h.maplength % 3 != 0) info->oddities |= SUNRAS_ODD_MAP_REMAINDER;
  return facts;
}

// Refuses, before any memory is taken for the image, a picture in the
// standard layout whose input is in memory and holds fewer bytes than its
// raster needs: what dsunras says once it has read them all.
void refuse_short_data(const input_source& in, const raster_header& h) {
  if (!in.in_memory() || (h.type != RT_STANDARD && h.type != RT_FORMAT_RGB)) return;
  const std::uint64_t start = 32 + map_bytes_read(h);
  if (in.memory_size() < start || in.memory_size() - start < raster_size(h)) fail(kDataCutShort);
}

// The header and map, checked against the limits; their facts to `facts`
// where it is given.
raster_picture read_header(sunras_ctx* ctx, std::FILE* in, sunras_info* facts) {
  raster_picture picture = dsunras_read_header(in);
  const raster_header& h = picture.header;
  check_limits(ctx, static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height), raster_size(h));
  const sunras_info got = header_facts(ctx, picture);
  if (facts != nullptr) *facts = got;
  return picture;
}

// Whether the bits of part of a row, its bytes from `offset`, are all 0
// after the row's first `bits`.
bool pad_clear(const std::uint8_t* part, std::size_t offset, std::size_t n, std::size_t bits) noexcept {
  const std::size_t first_pad = bits / 8;  // the byte where the pad bits start
  for (std::size_t i = first_pad > offset ? first_pad - offset : 0; i < n; ++i) {
    const unsigned mask = offset + i == first_pad ? 0xffu >> (bits % 8) : 0xffu;
    if ((part[i] & mask) != 0) return false;
  }
  return true;
}

// What the image data showed of itself.
struct data_scan {
  std::uint64_t data_bytes = 0;
  std::size_t held = 0;  // bytes read past the data, the start of what follows it
  bool short_data = false;
  bool pad_set = false;
};

// Reads the rows a piece at a time through `read(piece, n)`, which says
// whether it filled the piece, and checks their pad bits: memory stays a
// piece whatever the width the file claims.
template <class Read>
void scan_rows(const raster_header& h, data_scan& scan, Read&& read) {
  const auto linebytes = static_cast<std::size_t>(std::max(pixrect_linebytes(h.width, h.depth), 0));
  const auto height = static_cast<std::size_t>(h.height);
  const std::size_t bits = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.depth);
  const bool padded = bits < linebytes * 8;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<std::uint8_t> piece(std::min(std::max<std::size_t>(linebytes, 1), kPiece));
  for (std::size_t y = 0; y < height && linebytes != 0; ++y) {
    for (std::size_t at = 0; at < linebytes;) {
      const std::size_t want = std::min(piece.size(), linebytes - at);
      if (!read(piece.data(), want)) {
        scan.short_data = true;
        return;
      }
      if (padded && !scan.pad_set && !pad_clear(piece.data(), at, want, bits)) scan.pad_set = true;
      at += want;
    }
  }
}

data_scan scan_standard(std::FILE* in, const raster_header& h) {
  data_scan scan;
  scan_rows(h, scan, [&](std::uint8_t* piece, std::size_t want) {
    const std::size_t got = std::fread(piece, 1, want, in);
    scan.data_bytes += got;
    return got == want;
  });
  return scan;
}

// Run-length data decoded on to the end of the stream whatever its length
// word says, so that the word can be checked against it.
data_scan scan_encoded(std::FILE* in, const raster_header& h) {
  data_scan scan;
  raster_row_reader reader(in, h, raster_row_reader::extent::stream);
  scan_rows(h, scan, [&](std::uint8_t* piece, std::size_t want) { return reader.next_bytes({piece, want}) == 0; });
  if (reader.out_of_memory()) fail(kOutOfMemory);
  // Data that ends short is all image data, the group it ends in too.
  scan.held = scan.short_data ? 0 : reader.encoded_held();
  scan.data_bytes = reader.encoded_read() - scan.held;
  return scan;
}

// The oddity of the length word, if it has one.
std::uint32_t length_oddity(const raster_header& h, const data_scan& scan, std::uint64_t raster) noexcept {
  const bool encoded = h.type == RT_BYTE_ENCODED;
  const auto length = static_cast<std::uint64_t>(static_cast<std::uint32_t>(h.length));
  const std::uint64_t right = encoded ? scan.data_bytes : raster;
  if (h.length == 0) return right != 0 ? SUNRAS_ODD_LENGTH_ZERO : 0;
  // Run-length data cut short: a length word of more than is left is what
  // the writer wrote for the whole data, not a wrong one.
  const bool cut_after_length = scan.short_data && encoded && length > scan.data_bytes;
  if (length == right || cut_after_length) return 0;
  return encoded && length == raster ? SUNRAS_ODD_LENGTH_UNENCODED : SUNRAS_ODD_LENGTH_WRONG;
}

// Reads the image data and what follows it from `in`, for the facts known
// only from the data.
void data_facts(std::FILE* in, const raster_header& h, sunras_info& info) {
  const data_scan scan = h.type == RT_BYTE_ENCODED ? scan_encoded(in, h) : scan_standard(in, h);
  if (std::ferror(in) != 0) fail(kRasterReadFailed);
  std::uint64_t trailing = scan.held;
  std::uint8_t rest[4096];
  for (std::size_t got; (got = std::fread(rest, 1, sizeof rest, in)) != 0;) trailing += got;
  if (std::ferror(in) != 0) fail(kRasterReadFailed);

  info.data_examined = 1;
  info.data_bytes = scan.data_bytes;
  info.trailing_bytes = trailing;
  if (scan.short_data) info.oddities |= SUNRAS_ODD_DATA_SHORT;
  if (scan.pad_set) info.oddities |= SUNRAS_ODD_PAD_BITS;
  if (trailing != 0) info.oddities |= SUNRAS_ODD_TRAILING_BYTES;
  info.oddities |= length_oddity(h, scan, info.raster_bytes);
}

// The facts of a PNM header.
sunras_pnm_info pnm_facts(const pnm_header& h) noexcept {
  sunras_pnm_info facts = blank<sunras_pnm_info>();
  facts.form = (h.format & 0xff) - '0';
  facts.plain = h.plain() ? 1 : 0;
  const int family = (facts.form - 1) % 3;
  facts.kind = family == 0 ? SUNRAS_KIND_BILEVEL : family == 1 ? SUNRAS_KIND_GREY : SUNRAS_KIND_RGB;
  facts.width = static_cast<std::uint32_t>(h.cols);
  facts.height = static_cast<std::uint32_t>(h.rows);
  facts.maxval = h.maxval;
  return facts;
}

}  // namespace sunras_capi

using namespace sunras_capi;

extern "C" {

const char* sunras_strerror(int status) {
  // "NAME: meaning", made once for each status.
  static const auto texts = [] {
    std::array<std::array<char, 128>, std::size(kStatusTable)> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::snprintf(t[i].data(), t[i].size(), "%s: %s", kStatusTable[i].name, kStatusTable[i].meaning);
    }
    return t;
  }();
  for (std::size_t i = 0; i < std::size(kStatusTable); ++i) {
    if (kStatusTable[i].status == status) return texts[i].data();
  }
  return "unknown status";
}

const char* sunras_status_name(int status) {
  const status_entry* e = status_of(status);
  return e != nullptr ? e->name : "unknown";
}

const char* sunras_kind_name(int kind) { return name_in(kKindNames, kind); }
const char* sunras_layout_name(int layout) { return name_in(kLayoutNames, layout); }
const char* sunras_layout_text(int layout) { return name_in(kLayoutTexts, layout); }

const char* sunras_oddity_name(uint32_t bit) {
  const oddity_entry* e = oddity_of(bit);
  return e != nullptr ? e->name : "unknown";
}

const char* sunras_oddity_text(uint32_t bit) {
  const oddity_entry* e = oddity_of(bit);
  return e != nullptr ? e->text : "unknown";
}

const char* sunras_type_name(int32_t type) {
  switch (type) {
    case RT_OLD: return "old";
    case RT_STANDARD: return "standard";
    case RT_BYTE_ENCODED: return "run-length encoded";
    case RT_FORMAT_RGB: return "standard, red-green-blue order";
    case RT_FORMAT_TIFF: return "TIFF";
    case RT_FORMAT_IFF: return "IFF";
    case RT_EXPERIMENTAL: return "experimental";
    default: return "unknown";
  }
}

int sunras_read_pnm_header(sunras_ctx* ctx, const sunras_input* in, sunras_pnm_info* info) {
  return call(ctx, [&] {
    check_size(info);
    input_source source(ctx, in, true);
    const auto stream = source.open(false);
    const pnm_header h = tvk_read_header(stream->stream());
    check_limits(ctx, h.cols, h.rows, std::uint64_t{h.rows} * tvk_row_bytes(h.form(), h.cols));
    const sunras_pnm_info facts = pnm_facts(h);
    give(info, facts);
  });
}

int sunras_identify(const void* data, size_t size) {
  if (data == nullptr) return 0;
  const auto* b = static_cast<const std::uint8_t*>(data);
  if (size >= 4 && (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]) ==
                       static_cast<std::uint32_t>(RAS_MAGIC)) {
    return SUNRAS_FILE_RASTER;
  }
  const auto space = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '#'; };
  if (size >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && space(b[2])) return SUNRAS_FILE_PNM;
  return 0;
}

int sunras_read_header(sunras_ctx* ctx, const sunras_input* in, sunras_info* info) {
  return call(ctx, [&] {
    if (info != nullptr) check_size(info);
    input_source source(ctx, in, true);
    const auto stream = source.open(false);
    sunras_info facts;
    read_header(ctx, stream->stream(), &facts);
    if (info != nullptr) give(info, facts);
  });
}

int sunras_inspect(sunras_ctx* ctx, const sunras_input* in, sunras_info* info) {
  return call(ctx, [&] {
    if (info == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no sunras_info");
    check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    sunras_info facts;
    const raster_picture picture = read_header(ctx, stream->stream(), &facts);
    data_facts(stream->stream(), picture.header, facts);
    give(info, facts);
  });
}

const uint8_t* sunras_colormap(const sunras_ctx* ctx, uint32_t* entries) {
  if (entries != nullptr) *entries = ctx == nullptr ? 0 : ctx->map_entries;
  return ctx == nullptr || ctx->map_entries == 0 ? nullptr : ctx->map.data();
}

size_t sunras_pnm_bound(const sunras_info* info, int plain) {
  if (info == nullptr) return 0;
  const std::uint64_t width = static_cast<std::uint32_t>(std::max(info->width, 0));
  const std::uint64_t height = static_cast<std::uint32_t>(std::max(info->height, 0));
  const std::uint64_t pixels = width * height;
  // The header ("P6\n", two numbers of at most ten digits, "255\n"), then
  // the rows: raw, a bit, a byte or three a pixel; plain, each sample at
  // most three digits and a space (or a line's end), and a line end a row.
  constexpr std::uint64_t kHeader = 32;
  std::uint64_t rows = 0;
  if (info->kind == SUNRAS_KIND_BILEVEL) {
    rows = plain != 0 ? 2 * pixels + height : (width + 7) / 8 * height;
  } else if (info->kind == SUNRAS_KIND_GREY || (info->kind == SUNRAS_KIND_INDEXED && info->map_grey != 0)) {
    rows = plain != 0 ? 4 * pixels + height : pixels;
  } else {
    rows = plain != 0 ? 12 * pixels + height : 3 * pixels;
  }
  const std::uint64_t bound = kHeader + rows;
  return bound > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bound);
}

}  // extern "C"
