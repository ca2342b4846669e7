// The decoding command: one rasterfile in, the picture out as PNM.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "converter/converter.h"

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
    tvk_error("depth %d is not supported: only 1, 8, 24 and 32", h.depth);
  }
  if (h.depth == 24 || h.depth == 32) return pixel_source::true_color;
  switch (h.maptype) {
    case RMT_NONE:
      return h.depth == 1 ? pixel_source::bits : pixel_source::grey_bytes;
    case RMT_EQUAL_RGB:
      return h.depth == 1 ? pixel_source::mapped_bits : pixel_source::mapped_bytes;
    case RMT_RAW:
      tvk_error("a raw colour map cannot be shown: the pixels of a depth-%d image need a colour map of red, green and blue", h.depth);
    default:
      tvk_error("unknown colormap type");
  }
}

// Writes PNM text or bytes to standard output through one buffer.
class pnm_writer {
 public:
  explicit pnm_writer(bool plain) : plain_(plain) {}

  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // One sample: a byte in raw form, a number (or a bit digit) in plain form.
  void sample(unsigned v) {
    if (!plain_) {
      out_.push_back(static_cast<char>(v));
      return;
    }
    char digits[4];
    const int n = std::snprintf(digits, sizeof digits, "%u", v);
    if (column_ + static_cast<std::size_t>(n) + 1 > 70) end_line();
    if (column_ > 0) {
      out_.push_back(' ');
      ++column_;
    }
    out_.insert(out_.end(), digits, digits + n);
    column_ += static_cast<std::size_t>(n);
  }

  void end_row() {
    if (plain_) end_line();
    if (out_.size() >= (std::size_t{1} << 16)) flush();
  }

  void flush() {
    if (!out_.empty() && std::fwrite(out_.data(), 1, out_.size(), stdout) != out_.size()) {
      tvk_error("error writing PNM image");
    }
    out_.clear();
  }

  std::vector<char>& raw() { return out_; }

 private:
  void end_line() {
    if (column_ > 0) out_.push_back('\n');
    column_ = 0;
  }

  bool plain_;
  std::vector<char> out_;
  std::size_t column_ = 0;
};

bool map_is_grey(const colormap& map) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(map.length); ++i) {
    if (map.map[0][i] != map.map[1][i] || map.map[1][i] != map.map[2][i]) return false;
  }
  return true;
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

// Every index must lie within the map; checked before anything is written.
void check_indices(const pixrect& pr, const colormap& map, pixel_source source) {
  const auto width = static_cast<std::size_t>(pr.width);
  const auto linebytes = static_cast<std::size_t>(pr.data->linebytes);
  for (std::size_t y = 0; y < static_cast<std::size_t>(pr.height); ++y) {
    const std::uint8_t* row = pr.data->image.get() + y * linebytes;
    for (std::size_t x = 0; x < width; ++x) {
      const unsigned index = map_index(row, x, source);
      if (index >= static_cast<unsigned>(map.length)) {
        tvk_error("colour map index %u at row %zu column %zu is beyond the map's %d entries", index,
                  y, x, map.length);
      }
    }
  }
}

void write_pnm(const pixrect& pr, const raster_header& h, const colormap& map, pixel_source source,
               bool plain) {
  const auto width = static_cast<std::size_t>(pr.width);
  const auto height = static_cast<std::size_t>(pr.height);
  const auto linebytes = static_cast<std::size_t>(pr.data->linebytes);
  const bool mapped = source == pixel_source::mapped_bits || source == pixel_source::mapped_bytes;
  if (mapped) check_indices(pr, map, source);
  const bool grey = source == pixel_source::grey_bytes || (mapped && map_is_grey(map));

  pnm_writer out(plain);
  const char* magic = source == pixel_source::bits ? (plain ? "P1" : "P4")
                      : grey                         ? (plain ? "P2" : "P5")
                                                     : (plain ? "P3" : "P6");
  char header[64];
  std::snprintf(header, sizeof header, "%s\n%zu %zu\n%s", magic, width, height,
                source == pixel_source::bits ? "" : "255\n");
  out.text(header);

  const bool rgb_order = h.type == RT_FORMAT_RGB;
  const std::size_t pixel_bytes = static_cast<std::size_t>(pr.depth) / 8;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pr.data->image.get() + y * linebytes;
    switch (source) {
      case pixel_source::bits:
        if (plain) {
          for (std::size_t x = 0; x < width; ++x) out.sample(bit_at(row, x));
        } else {
          // The same bits, rows cut to whole bytes, unused low bits cleared.
          const std::size_t n = (width + 7) / 8;
          auto& raw = out.raw();
          raw.insert(raw.end(), row, row + n);
          if (width % 8 != 0) raw.back() = static_cast<char>(raw.back() & (0xff00 >> (width % 8)));
        }
        break;
      case pixel_source::grey_bytes:
        for (std::size_t x = 0; x < width; ++x) out.sample(row[x]);
        break;
      case pixel_source::mapped_bits:
      case pixel_source::mapped_bytes:
        for (std::size_t x = 0; x < width; ++x) {
          const unsigned i = map_index(row, x, source);
          if (grey) {
            out.sample(map.map[0][i]);
          } else {
            out.sample(map.map[0][i]);
            out.sample(map.map[1][i]);
            out.sample(map.map[2][i]);
          }
        }
        break;
      case pixel_source::true_color:
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint8_t* p = row + x * pixel_bytes + (pixel_bytes - 3);  // past a pad byte
          out.sample(rgb_order ? p[0] : p[2]);
          out.sample(p[1]);
          out.sample(rgb_order ? p[2] : p[0]);
        }
        break;
    }
    out.end_row();
  }
  out.flush();
}

}  // namespace

int dsunras_main(int argc, char** argv) {
  tvk_set_help(kDsunrasSynopsis, kDsunrasOptionLines);
  tvk_init(&argc, argv);
  bool plain = false;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
    if (tvk_option_match(argv[arg], "-plain", 2) == 0) tvk_usage(kDsunrasSynopsis);
    plain = true;
  }
  std::FILE* in = stdin;
  if (arg < argc) {
    in = tvk_open_read(argv[arg++]);
    if (arg < argc) tvk_usage(kDsunrasSynopsis);
  }

  raster_header h;
  h.magic = RAS_MAGIC;  // still there after -1 only when the stream ended
  if (raster_load_header(in, h) != 0) {
    if (h.magic != RAS_MAGIC) tvk_error("bad magic number - not a rasterfile");
    tvk_error("unexpected end of file in the rasterfile header");
  }
  const std::int32_t linebytes = pixrect_linebytes(h.width, h.depth);
  if (linebytes < 0 || h.height < 0 || std::int64_t{h.height} * linebytes > INT32_MAX) {
    tvk_error("bad image size %dx%d at depth %d", h.width, h.height, h.depth);
  }
  const pixel_source source = choose_source(h);
  colormap map;
  if (raster_load_colormap(in, h, &map) != 0) {
    tvk_error(h.maplength < 0 ? "bad colour map length %d" : "unexpected end of file in the colour map (%d bytes)",
              h.maplength);
  }
  std::unique_ptr<pixrect> pr = raster_load_image(in, h);
  if (!pr) tvk_error("unexpected end of file in the image data");
  tvk_close(in);

  write_pnm(*pr, h, map, source, plain);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) tvk_error("error writing PNM image");
  return 0;
}
