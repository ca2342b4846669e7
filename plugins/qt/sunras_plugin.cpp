// The Qt image plugin for Sun rasterfiles, for Qt 6 and Qt 5 alike:
// QImageReader reads rasterfiles with the pixels dsunras gives, and
// QImageWriter writes the rasterfiles csunras writes. Everything goes
// through the library's C API.
//
// Qt takes, for each format key, the first plugin that names it, in the
// order of its plugin folders and, within one, of the files' names; the
// file is named so as to come before older plugins for the format in the
// same folder (imageformat_sunras sorts before kimg_ras).
#include <sunras/sunras.h>

#include "reduce.h"
#include "sunras_formats.h"

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRect>
#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QLoggingCategory>
#include <QSize>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

Q_LOGGING_CATEGORY(sunras_log, "sunras")

struct ctx_deleter {
  void operator()(sunras_ctx* ctx) const noexcept { sunras_ctx_free(ctx); }
};
using ctx_ptr = std::unique_ptr<sunras_ctx, ctx_deleter>;

// The limits a picture read is held to, checked by the library from the
// header before any memory is taken for it: at most SUNRAS_MAX_PIXELS
// pixels (2^28 unless it says otherwise; 0, none), since programs do not ask
// for a size before they read; and with Qt 6, within the reader's
// allocation limit, for the picture and every buffer the library makes.
void set_limits(sunras_ctx* ctx) {
  std::uint64_t pixels = std::uint64_t{1} << 28;
  if (const char* setting = std::getenv("SUNRAS_MAX_PIXELS"); setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(setting, &end, 10);
    if (*end == '\0') pixels = value;
  }
  std::uint64_t bytes = 0;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  if (const int megabytes = QImageReader::allocationLimit(); megabytes > 0) {
    bytes = std::uint64_t{static_cast<unsigned>(megabytes)} << 20;
    const std::uint64_t fit = bytes / 3;  // RGB888 pixels within it
    pixels = pixels == 0 ? fit : std::min(pixels, fit);
  }
#endif
  sunras_set_limits(ctx, pixels, bytes);
}

std::ptrdiff_t read_device(void* user, void* buffer, std::size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  const qint64 got = device->read(static_cast<char*>(buffer), static_cast<qint64>(size));
  return got < 0 ? -1 : static_cast<std::ptrdiff_t>(got);
}

int write_device(void* user, const void* data, std::size_t size) {
  auto* device = static_cast<QIODevice*>(user);
  return device->write(static_cast<const char*>(data), static_cast<qint64>(size)) == static_cast<qint64>(size) ? 0 : -1;
}

// The header and colour map from bytes peeked at, the device left where it
// is: a few kilobytes, more only for a larger colour map.
bool peek_header(QIODevice* device, sunras_ctx* ctx, sunras_info* info) {
  for (qint64 want = 4096;; want *= 8) {
    const QByteArray bytes = device->peek(want);
    SUNRAS_INIT(sunras_input, in);
    in.data = bytes.constData();
    in.size = static_cast<std::size_t>(bytes.size());
    if (sunras_read_header(ctx, &in, info) == SUNRAS_OK) return true;
    if (bytes.size() < want || want >= (qint64{1} << 26)) return false;
  }
}

// What the picture's kind gives Qt: its own format and the library's format
// the rows are decoded in (a 1-bit picture's bytes packed into Qt's bits).
struct qt_form {
  QImage::Format image;
  int library;
  int channels;  // of the rows decoded
};

// Grey: no map, or a map of greys alone (as csunras writes a PGM image).
bool grey(const sunras_info& info) {
  return info.kind == SUNRAS_KIND_GREY || (info.kind == SUNRAS_KIND_INDEXED && info.map_grey != 0);
}

qt_form native_form(const sunras_info& info) {
  if (grey(info)) return {QImage::Format_Grayscale8, SUNRAS_FORMAT_GREY8, 1};
  switch (info.kind) {
    case SUNRAS_KIND_BILEVEL: return {QImage::Format_Mono, SUNRAS_FORMAT_BITS1, 1};
    case SUNRAS_KIND_INDEXED: return {QImage::Format_Indexed8, SUNRAS_FORMAT_INDEX8, 1};
    default: return {QImage::Format_RGB888, SUNRAS_FORMAT_RGB8, 3};
  }
}

// A picture made smaller is averaged: grey and 1-bit pictures into greys,
// the rest into colours.
qt_form scaled_form(const sunras_info& info) {
  return grey(info) || info.kind == SUNRAS_KIND_BILEVEL ? qt_form{QImage::Format_Grayscale8, SUNRAS_FORMAT_GREY8, 1}
                                                        : qt_form{QImage::Format_RGB888, SUNRAS_FORMAT_RGB8, 3};
}

// A row of BILEVEL8 bytes (0 black) as Qt's Mono bits, the leftmost in the
// high bit, 1 black (the colour table below).
void pack_mono(const std::uint8_t* bytes, std::size_t n, uchar* bits) noexcept {
  std::size_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight pixels read as a word, each byte 0 or 1: the black ones' low
    // bits gathered into the top byte by one multiplication (each lands on
    // a bit of its own, so nothing carries).
    for (; x + 8 <= n; x += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + x, 8);
      const std::uint64_t black = ~word & 0x0101010101010101u;
      bits[x / 8] = static_cast<uchar>((black * 0x8040201008040201u) >> 56);
    }
  }
  for (; x + 8 <= n; x += 8) {
    unsigned b = 0;
    for (unsigned k = 0; k < 8; ++k) b = b << 1 | (bytes[x + k] == 0 ? 1u : 0u);
    bits[x / 8] = static_cast<uchar>(b);
  }
  if (x < n) {
    unsigned b = 0;
    for (unsigned k = 0; k < 8; ++k) b = b << 1 | (x + k < n && bytes[x + k] == 0 ? 1u : 0u);
    bits[x / 8] = static_cast<uchar>(b);
  }
}

struct rows_closer {
  void operator()(sunras_rows* rows) const noexcept { sunras_rows_close(rows); }
};

class SunrasHandler final : public QImageIOHandler {
 public:
  static bool canRead(QIODevice* device) {
    if (device == nullptr) return false;
    const QByteArray start = device->peek(4);
    return sunras_identify(start.constData(), static_cast<std::size_t>(start.size())) == SUNRAS_FILE_RASTER;
  }

  bool canRead() const override {
    if (!canRead(device())) return false;
    setFormat("ras");
    return true;
  }

  // The picture in its own format (Mono, Grayscale8, Indexed8 with its
  // colour table, RGB888), or the part ClipRect asks for, made ScaledSize
  // as it is decoded (averaged a band of rows at a time, the full-size
  // picture never held), then cut to ScaledClipRect.
  bool read(QImage* image) override {
    const ctx_ptr ctx(sunras_ctx_new());
    if (!ctx) return fail("out of memory");
    set_limits(ctx.get());
    SUNRAS_INIT(sunras_info, info);
    if (!peek_header(device(), ctx.get(), &info)) {
      // The library's refusal, as a read of the device gives it.
      SUNRAS_INIT(sunras_input, in);
      in.read = &read_device;
      in.user = device();
      sunras_read_header(ctx.get(), &in, &info);
      return fail(QString::fromUtf8(sunras_message(ctx.get())));
    }
    if (info.width <= 0 || info.height <= 0) {
      return fail(QStringLiteral("the picture has no pixels (%1x%2)").arg(info.width).arg(info.height));
    }
    const QRect whole(0, 0, info.width, info.height);
    const QRect clip = clip_.isValid() ? clip_ & whole : whole;
    if (clip.isEmpty()) return fail("the clip rectangle is outside the picture");
    const QSize size = scaled_.isValid() && !scaled_.isEmpty() ? scaled_ : clip.size();
    const bool reduce = size != clip.size();
    if (reduce && (size.width() > clip.width() || size.height() > clip.height())) {
      // Larger is Qt's own scaling's, of the picture read whole.
      return read_enlarged(image, clip, size);
    }
    qt_form form = reduce ? scaled_form(info) : native_form(info);
    // Mono rows of the file's bits as they lie; a clip of some columns of
    // them, a byte a pixel packed again.
    if (form.library == SUNRAS_FORMAT_BITS1 && clip.width() != info.width) form.library = SUNRAS_FORMAT_BILEVEL8;
    // A file on disk read at its start is read by the library from its
    // name, in large pieces and seeking past rows not asked for; any other
    // device through its reads.
    SUNRAS_INIT(sunras_input, in);
    const QByteArray path = file_path();
    if (!path.isEmpty()) {
      in.path = path.constData();
    } else {
      in.read = &read_device;
      in.user = device();
    }
    sunras_rows* opened = nullptr;
    if (sunras_rows_open(ctx.get(), &in, form.library, &info, &opened) != SUNRAS_OK) {
      return fail(QString::fromUtf8(sunras_message(ctx.get())));
    }
    const std::unique_ptr<sunras_rows, rows_closer> rows(opened);
    // The colour map, kept before the rows are read (valid until the next
    // call in the context).
    auto table = QImage().colorTable();  // QVector in Qt 5, QList in Qt 6
    if (form.image == QImage::Format_Mono) {
      table = {qRgb(255, 255, 255), qRgb(0, 0, 0)};
    } else if (form.image == QImage::Format_Indexed8) {
      std::uint32_t entries = 0;
      const std::uint8_t* map = sunras_colormap(ctx.get(), &entries);
      for (std::uint32_t i = 0; i < entries && i < 256; ++i) table.push_back(qRgb(map[3 * i], map[3 * i + 1], map[3 * i + 2]));
    }
    const auto make = [&](QImage* made) {
      if (!make_image(size, form.image, made)) return false;
      if (!table.isEmpty()) made->setColorTable(table);
      return true;
    };
    QImage picture;
    switch (decode_rows(ctx.get(), rows.get(), info, form, clip, reduce, size, make, &picture)) {
      case decoded::ok: break;
      case decoded::refused: return fail(QString::fromUtf8(sunras_message(ctx.get())));
      case decoded::no_picture:
        return fail(QStringLiteral("cannot hold a picture of %1x%2").arg(size.width()).arg(size.height()));
    }
    if (scaled_clip_.isValid()) picture = picture.copy(scaled_clip_);
    *image = std::move(picture);
    error_.clear();
    return true;
  }

  bool write(const QImage& image) override {
    const ctx_ptr ctx(sunras_ctx_new());
    if (!ctx) return fail("out of memory");
    // Each picture as the PNM image of its pixels is given to csunras: a
    // black-and-white Mono picture as a PBM, Indexed8 with its colours,
    // grey as a PGM, all others as the PPM of their colours.
    QImage pixels;
    std::vector<std::uint8_t> bytes;  // a Mono picture's pixels, a byte each
    const auto table = image.colorTable();
    std::vector<std::uint8_t> palette;
    SUNRAS_INIT(sunras_picture, picture);
    picture.width = static_cast<uint32_t>(image.width());
    picture.height = static_cast<uint32_t>(image.height());
    const bool black_and_white =
        table.size() == 2 && ((qGray(table[0]) == 0 && qGray(table[1]) == 255) || (qGray(table[0]) == 255 && qGray(table[1]) == 0)) &&
        qIsGray(table[0]) && qIsGray(table[1]);
    try {
      if ((image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB) && black_and_white) {
        const QImage mono = image.convertToFormat(QImage::Format_Mono);
        const bool one_is_white = qGray(mono.colorTable()[1]) == 255;
        const std::uint64_t count = std::uint64_t(image.width()) * std::uint64_t(image.height());
        if (count > SIZE_MAX) return fail("out of memory");
        bytes.resize(static_cast<std::size_t>(count));
        for (int y = 0; y < mono.height(); ++y) {
          const uchar* row = mono.constScanLine(y);
          std::uint8_t* out = bytes.data() + std::size_t(y) * std::size_t(image.width());
          for (int x = 0; x < mono.width(); ++x) {
            const bool one = (row[x >> 3] >> (7 - (x & 7))) & 1;
            out[x] = one == one_is_white ? 1 : 0;  // BILEVEL8: 0 black
          }
        }
        picture.format = SUNRAS_FORMAT_BILEVEL8;
        picture.pixels = bytes.data();
        picture.stride = std::size_t(image.width());
      } else if (image.format() == QImage::Format_Indexed8 && !table.isEmpty() && table.size() <= 256) {
        for (const QRgb colour : table) palette.insert(palette.end(), {uint8_t(qRed(colour)), uint8_t(qGreen(colour)), uint8_t(qBlue(colour))});
        picture.format = SUNRAS_FORMAT_INDEX8;
        picture.pixels = image.constBits();
        picture.stride = static_cast<std::size_t>(image.bytesPerLine());
        picture.palette = palette.data();
        picture.palette_entries = static_cast<uint32_t>(table.size());
      } else {
        const bool grey = image.format() == QImage::Format_Grayscale8;
        pixels = grey ? image : image.convertToFormat(QImage::Format_RGB888);
        if (pixels.isNull()) return fail("out of memory");
        picture.format = grey ? SUNRAS_FORMAT_GREY8 : SUNRAS_FORMAT_RGB8;
        picture.pixels = pixels.constBits();
        picture.stride = static_cast<std::size_t>(pixels.bytesPerLine());
      }
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
    SUNRAS_INIT(sunras_output, out);
    out.write = &write_device;
    out.user = device();
    const int status = sunras_encode(ctx.get(), &picture, standard_ ? SUNRAS_STANDARD : SUNRAS_RLE, &out);
    if (status != SUNRAS_OK) return fail(QString::fromUtf8(sunras_message(ctx.get())));
    return true;
  }

  bool supportsOption(ImageOption option) const override {
    return option == Size || option == SubType || option == SupportedSubTypes || option == Description ||
           option == ImageFormat || option == ScaledSize || option == ClipRect || option == ScaledClipRect;
  }

  QVariant option(ImageOption option) const override {
    switch (option) {
      case Size:
      case ImageFormat: {
        // Known from the header before the picture is read.
        const ctx_ptr ctx(sunras_ctx_new());
        SUNRAS_INIT(sunras_info, info);
        if (!ctx || device() == nullptr || !peek_header(device(), ctx.get(), &info)) return {};
        if (option == ImageFormat) return native_form(info).image;
        return QSize(info.width, info.height);
      }
      case SubType: return QByteArray(standard_ ? "standard" : "rle");
      case SupportedSubTypes: return QVariant::fromValue(QList<QByteArray>{"rle", "standard"});
      case Description:
        // Why the last read or write failed, as QImageReader::text("Error").
        return error_.isEmpty() ? QString() : QStringLiteral("Error: ") + error_;
      case ScaledSize: return scaled_;
      case ClipRect: return clip_;
      case ScaledClipRect: return scaled_clip_;
      default: return {};
    }
  }

  void setOption(ImageOption option, const QVariant& value) override {
    if (option == SubType) standard_ = value.toByteArray() == "standard";
    if (option == ScaledSize) scaled_ = value.toSize();
    if (option == ClipRect) clip_ = value.toRect();
    if (option == ScaledClipRect) scaled_clip_ = value.toRect();
  }

 private:
  // The local file the device reads from its start, in the system's
  // encoding of names; empty for any other device (a buffer, a socket, a
  // resource, a file read from elsewhere).
  QByteArray file_path() const {
    auto* file = qobject_cast<QFile*>(device());
    if (file == nullptr || file->pos() != 0 || file->isSequential()) return {};
    const QString name = file->fileName();
    if (name.isEmpty() || name.startsWith(QLatin1Char(':')) || !QFileInfo(name).isFile()) return {};
    return QFile::encodeName(name);
  }

  // A picture of this size and format; within Qt 6's allocation limit.
  static bool make_image(const QSize& size, QImage::Format format, QImage* image) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (!allocateImage(size, format, image)) return false;
#else
    *image = QImage(size, format);
#endif
    return !image->isNull();
  }

  // What decode_rows makes of it.
  enum class decoded { ok, refused, no_picture };

  // The rows of `clip` into a picture of `size` made by `make` (reduced to
  // it when `reduce`), a band of rows at a time. The picture is made once
  // the first band has been read, so that a claim the data does not bear
  // out takes no memory for it.
  template <class Make>
  static decoded decode_rows(sunras_ctx* ctx, sunras_rows* rows, const sunras_info& info, const qt_form& form,
                             const QRect& clip, bool reduce, const QSize& size, Make&& make, QImage* picture) {
    const std::size_t pixel = static_cast<std::size_t>(form.channels);
    const std::size_t full_row = sunras_row_size(&info, form.library);
    const auto top = static_cast<std::uint32_t>(clip.top());
    const auto height = static_cast<std::uint32_t>(clip.height());
    // Rows of the picture's own format go straight into it after the first band.
    const bool straight = !reduce && form.library != SUNRAS_FORMAT_BILEVEL8 && clip.width() == info.width;
    std::optional<sunras_plugin::area_reducer> reducer;
    std::vector<std::uint8_t> band;
    const std::uint32_t band_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{1} << 18) / full_row));
    try {
      if (reduce) {
        reducer.emplace(static_cast<std::uint32_t>(clip.width()), height, static_cast<std::uint32_t>(size.width()),
                        static_cast<std::uint32_t>(size.height()), form.channels);
      }
      band.resize(std::min(band_rows, height) * full_row);
    } catch (const std::bad_alloc&) {
      return decoded::no_picture;
    }
    const std::size_t left = static_cast<std::size_t>(clip.left()) * pixel;
    const std::size_t bytes = straight ? full_row : static_cast<std::size_t>(size.width()) * pixel;
    for (std::uint32_t done = 0; done < height;) {
      const std::uint32_t n = std::min(band_rows, height - done);
      if (sunras_rows_read(ctx, rows, top + done, n, band.data(), full_row, band.size()) != SUNRAS_OK) return decoded::refused;
      if (done == 0 && !make(picture)) return decoded::no_picture;
      if (reducer) {
        // The clip's columns of each row, averaged.
        if (left != 0 || clip.width() != info.width) {
          for (std::uint32_t i = 0; i < n; ++i) std::memmove(band.data() + i * full_row, band.data() + i * full_row + left, static_cast<std::size_t>(clip.width()) * pixel);
        }
        reducer->take(band.data(), full_row, n, [&](std::uint32_t y, const std::uint8_t* row) {
          std::memcpy(picture->scanLine(static_cast<int>(y)), row, bytes);
        });
      } else {
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint8_t* row = band.data() + i * full_row + left;
          uchar* out = picture->scanLine(static_cast<int>(done + i));
          if (form.library == SUNRAS_FORMAT_BILEVEL8) {
            pack_mono(row, static_cast<std::size_t>(clip.width()), out);
          } else {
            std::memcpy(out, row, bytes);
          }
        }
      }
      done += n;
      if (straight && done < height) {
        const auto stride = static_cast<std::size_t>(picture->bytesPerLine());
        const std::uint32_t rest = height - done;
        if (sunras_rows_read(ctx, rows, top + done, rest, picture->scanLine(static_cast<int>(done)), stride,
                             (rest - 1) * stride + full_row) != SUNRAS_OK) {
          return decoded::refused;
        }
        done = height;
      }
    }
    return decoded::ok;
  }

  // Asked for a size larger than the clip: the clip read at its own size
  // and scaled by Qt, as Qt scales for plugins that cannot.
  bool read_enlarged(QImage* image, const QRect& clip, const QSize& size) {
    const QSize scaled = scaled_;
    const QRect scaled_clip = scaled_clip_;
    scaled_ = QSize();
    scaled_clip_ = QRect();
    QImage picture;
    const bool ok = read(&picture);
    scaled_ = scaled;
    scaled_clip_ = scaled_clip;
    if (!ok) return false;
    picture = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled_clip_.isValid()) picture = picture.copy(scaled_clip_);
    (void)clip;
    *image = std::move(picture);
    return true;
  }

  // The library's message, for the program's log (the "sunras" category)
  // and for QImageReader::text("Error"): QImageReader's own errorString()
  // says only that the data could not be read.
  bool fail(const QString& message) {
    error_ = message;
    qCWarning(sunras_log).noquote() << message;
    return false;
  }

  bool standard_ = false;
  QSize scaled_;
  QRect clip_;
  QRect scaled_clip_;
  QString error_;
};

}  // namespace

class SunrasPlugin final : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "sunras.json")

 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
    static const QByteArray keys[] = {SUNRAS_EXTENSION_LIST};
    bool ours = false;
    for (const QByteArray& key : keys) ours = ours || format == key;
    if (!format.isEmpty() && !ours) return {};
    Capabilities caps;
    if (device != nullptr && device->isReadable() && SunrasHandler::canRead(device)) caps |= CanRead;
    if (ours && device != nullptr && device->isWritable()) caps |= CanWrite;
    if (ours && device == nullptr) caps |= CanRead | CanWrite;
    return caps;
  }

  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
    // Owned by QImageReader or QImageWriter, which delete it.
    auto handler = std::make_unique<SunrasHandler>();
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray("ras") : format);
    return handler.release();
  }
};

#include "sunras_plugin.moc"
