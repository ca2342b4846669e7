// The OpenImageIO plugin sunras (sunras.imageio.so, found through
// OPENIMAGEIO_PLUGIN_PATH or OpenImageIO's plugin folder), over libsunras's
// C API alone: Sun rasterfiles read a band of scanlines at a time through
// the library's rows on demand (one channel for bilevel and grey pictures,
// three for colour and mapped ones, their colour map applied), and written
// with the bytes csunras writes for the same pixels.
#include <sunras/sunras.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sunras_formats.h"

OIIO_PLUGIN_NAMESPACE_BEGIN

namespace {

struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
struct rows_deleter {
  void operator()(sunras_rows* r) const noexcept { sunras_rows_close(r); }
};

class SunrasInput final : public ImageInput {
 public:
  const char* format_name() const override { return "sunras"; }

  bool valid_file(const std::string& filename) const override {
    std::FILE* f = std::fopen(filename.c_str(), "rb");
    if (f == nullptr) return false;
    unsigned char magic[4] = {};
    const bool read = std::fread(magic, 1, 4, f) == 4;
    std::fclose(f);
    return read && sunras_identify(magic, 4) == SUNRAS_FILE_RASTER;
  }

  bool open(const std::string& name, ImageSpec& spec) override {
    close();
    if (!ctx_) ctx_.reset(sunras_ctx_new());
    if (!ctx_) {
      errorfmt("out of memory");
      return false;
    }
    name_ = name;
    SUNRAS_INIT(sunras_input, in);
    in.path = name_.c_str();
    SUNRAS_INIT(sunras_info, info);
    if (sunras_read_header(ctx_.get(), &in, &info) != SUNRAS_OK) {
      errorfmt("{}", sunras_message(ctx_.get()));
      return false;
    }
    // Bilevel and grey pictures (a grey map too) are one channel, colour
    // and mapped ones three.
    const bool grey = info.kind == SUNRAS_KIND_GREY || (info.kind == SUNRAS_KIND_INDEXED && info.map_grey != 0);
    bilevel_ = info.kind == SUNRAS_KIND_BILEVEL;
    format_ = bilevel_ ? SUNRAS_FORMAT_BILEVEL8 : grey ? SUNRAS_FORMAT_GREY8 : SUNRAS_FORMAT_RGB8;
    // OpenImageIO's own bound on a picture's pixels (limits:imagesize_MB),
    // from the header, before memory is taken for its rows.
    int limit_mb = 0;
    const std::uint64_t bytes = sunras_decoded_size(&info, format_);
    if (OIIO::getattribute("limits:imagesize_MB", limit_mb) && limit_mb > 0 &&
        bytes > (std::uint64_t{static_cast<unsigned>(limit_mb)} << 20)) {
      errorfmt("{}: a picture of {} bytes is more than limits:imagesize_MB allows ({} MB)", name, bytes, limit_mb);
      return false;
    }
    sunras_rows* rows = nullptr;
    if (sunras_rows_open(ctx_.get(), &in, format_, &info, &rows) != SUNRAS_OK) {
      errorfmt("{}", sunras_message(ctx_.get()));
      return false;
    }
    rows_.reset(rows);
    row_bytes_ = sunras_row_size(&info, format_);
    const int channels = format_ == SUNRAS_FORMAT_RGB8 ? 3 : 1;
    m_spec = ImageSpec(info.width, info.height, channels, TypeDesc::UINT8);
    if (bilevel_) m_spec.attribute("oiio:BitsPerSample", 1);
    m_spec.attribute("compression", info.type == 2 ? "rle" : "none");
    m_spec.attribute("sunras:Type", info.type);
    m_spec.attribute("sunras:TypeName", sunras_type_name(info.type));
    m_spec.attribute("sunras:Depth", info.depth);
    m_spec.attribute("sunras:Layout", sunras_layout_name(info.layout));
    m_spec.attribute("sunras:MapType", info.maptype);
    m_spec.attribute("sunras:MapEntries", static_cast<int>(info.map_entries));
    spec = m_spec;
    return true;
  }

  bool read_native_scanline(int subimage, int miplevel, int y, int z, void* data) override {
    return read_native_scanlines(subimage, miplevel, y, y + 1, z, data);
  }

  bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int, void* data) override {
    lock_guard lock(*this);
    if (!seek_subimage(subimage, miplevel) || !rows_ || ybegin < 0 || yend < ybegin || yend > m_spec.height) {
      errorfmt("no such scanlines");
      return false;
    }
    const auto n = static_cast<std::uint32_t>(yend - ybegin);
    auto* out = static_cast<std::uint8_t*>(data);
    if (sunras_rows_read(ctx_.get(), rows_.get(), static_cast<std::uint32_t>(ybegin), n, out, row_bytes_,
                         row_bytes_ * n) != SUNRAS_OK) {
      errorfmt("{}", sunras_message(ctx_.get()));
      return false;
    }
    // Bilevel pixels as the full range of a byte: 0 black, 255 white.
    if (bilevel_) {
      for (std::size_t i = 0; i < row_bytes_ * n; ++i) out[i] = out[i] != 0 ? 255 : 0;
    }
    return true;
  }

  bool close() override {
    rows_.reset();
    return true;
  }

  ~SunrasInput() override { close(); }

 private:
  std::unique_ptr<sunras_ctx, ctx_deleter> ctx_;
  std::unique_ptr<sunras_rows, rows_deleter> rows_;
  std::string name_;
  int format_ = SUNRAS_FORMAT_RGB8;
  bool bilevel_ = false;
  std::size_t row_bytes_ = 0;
};

class SunrasOutput final : public ImageOutput {
 public:
  const char* format_name() const override { return "sunras"; }
  // No tiles, alpha, subimages or random access: one picture, by scanlines.
  int supports(string_view) const override { return 0; }

  bool open(const std::string& name, const ImageSpec& spec, OpenMode mode) override {
    if (mode != Create) {
      errorfmt("{} does not write subimages or MIP levels", format_name());
      return false;
    }
    if (spec.nchannels != 1 && spec.nchannels != 3) {
      errorfmt("a rasterfile holds one channel (grey) or three (red, green, blue), not {}", spec.nchannels);
      return false;
    }
    if (spec.depth > 1 || spec.width <= 0 || spec.height < 0) {
      errorfmt("a rasterfile holds one two-dimensional picture");
      return false;
    }
    m_spec = spec;
    m_spec.set_format(TypeDesc::UINT8);
    name_ = name;
    // The whole picture is held: the kind csunras writes depends on all of
    // its pixels.
    const std::uint64_t bytes = std::uint64_t{static_cast<std::uint32_t>(m_spec.width)} *
                                static_cast<std::uint32_t>(m_spec.height) * static_cast<std::uint32_t>(m_spec.nchannels);
    try {
      if (bytes > pixels_.max_size()) throw std::bad_alloc();
      pixels_.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
      errorfmt("out of memory for a {}x{} picture", m_spec.width, m_spec.height);
      name_.clear();
      return false;
    }
    return true;
  }

  bool write_scanline(int y, int, TypeDesc format, const void* data, stride_t xstride) override {
    if (y < 0 || y >= m_spec.height) {
      errorfmt("no scanline {}", y);
      return false;
    }
    const void* native = to_native_scanline(format, data, xstride, scratch_);
    const std::size_t row = static_cast<std::size_t>(m_spec.width) * static_cast<std::size_t>(m_spec.nchannels);
    std::memcpy(pixels_.data() + static_cast<std::size_t>(y) * row, native, row);
    return true;
  }

  // The picture is written once it is whole: the rasterfile csunras writes
  // for the PNM image of its pixels (a PBM for one channel of one bit).
  bool close() override {
    if (name_.empty()) return true;
    const std::string name = std::move(name_);
    name_.clear();
    std::unique_ptr<sunras_ctx, ctx_deleter> ctx(sunras_ctx_new());
    if (!ctx) {
      errorfmt("out of memory");
      return false;
    }
    const bool bits = m_spec.nchannels == 1 && m_spec.get_int_attribute("oiio:BitsPerSample", 8) == 1;
    SUNRAS_INIT(sunras_picture, picture);
    picture.format = m_spec.nchannels == 3 ? SUNRAS_FORMAT_RGB8 : bits ? SUNRAS_FORMAT_BILEVEL8 : SUNRAS_FORMAT_GREY8;
    picture.width = static_cast<std::uint32_t>(m_spec.width);
    picture.height = static_cast<std::uint32_t>(m_spec.height);
    picture.pixels = pixels_.data();
    picture.stride = static_cast<std::size_t>(m_spec.width) * static_cast<std::size_t>(m_spec.nchannels);
    const std::string compression = m_spec.get_string_attribute("compression", "rle");
    // A file that was not there before and fails is removed; one that was
    // (a device, another program's file) is left as the failed write left it.
    std::error_code unknown;
    const bool existed = std::filesystem::exists(std::filesystem::path(name), unknown) || unknown;
    std::FILE* out = std::fopen(name.c_str(), "wb");
    if (out == nullptr) {
      errorfmt("{}: {}", name, std::strerror(errno));
      return false;
    }
    SUNRAS_INIT(sunras_output, output);
    output.write = sunras_write_file;
    output.user = out;
    const int status = sunras_encode(ctx.get(), &picture, compression == "none" ? SUNRAS_STANDARD : SUNRAS_RLE, &output);
    const bool closed = std::fclose(out) == 0;
    pixels_.clear();
    if (status != SUNRAS_OK || !closed) {
      errorfmt("{}", status != SUNRAS_OK ? sunras_message(ctx.get()) : "error writing rasterfile");
      if (!existed) std::remove(name.c_str());
      return false;
    }
    return true;
  }

  ~SunrasOutput() override { close(); }

 private:
  std::string name_;
  std::vector<std::uint8_t> pixels_;
  std::vector<unsigned char> scratch_;
};

}  // namespace

OIIO_PLUGIN_EXPORTS_BEGIN

OIIO_EXPORT int sunras_imageio_version = OIIO_PLUGIN_VERSION;
OIIO_EXPORT const char* sunras_imageio_library_version() { return "libsunras " SUNRAS_VERSION_STRING; }
OIIO_EXPORT ImageInput* sunras_input_imageio_create() { return new SunrasInput; }
OIIO_EXPORT const char* sunras_input_extensions[] = {SUNRAS_EXTENSION_LIST, nullptr};
OIIO_EXPORT ImageOutput* sunras_output_imageio_create() { return new SunrasOutput; }
OIIO_EXPORT const char* sunras_output_extensions[] = {SUNRAS_EXTENSION_LIST, nullptr};

OIIO_PLUGIN_EXPORTS_END

OIIO_PLUGIN_NAMESPACE_END
