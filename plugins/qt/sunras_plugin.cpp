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

#include "sunras_formats.h"

#include <QByteArray>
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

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

  bool read(QImage* image) override {
    const ctx_ptr ctx(sunras_ctx_new());
    if (!ctx) return fail("out of memory");
    set_limits(ctx.get());
    struct target {
      QImage picture;
    } out;
    SUNRAS_INIT(sunras_input, in);
    in.read = &read_device;
    in.user = device();
    SUNRAS_INIT(sunras_info, info);
    // A row at a time, straight into the picture: the file is not held.
    const auto put_row = [](void* user, const sunras_info* facts, uint32_t y, const uint8_t* row) -> int {
      auto* t = static_cast<target*>(user);
      if (t->picture.isNull()) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Within the reader's allocation limit (QImageReader::setAllocationLimit).
        if (!allocateImage(QSize(facts->width, facts->height), QImage::Format_RGB888, &t->picture)) return 1;
#else
        t->picture = QImage(facts->width, facts->height, QImage::Format_RGB888);
#endif
        if (t->picture.isNull()) return 1;
      }
      std::memcpy(t->picture.scanLine(static_cast<int>(y)), row, static_cast<std::size_t>(facts->width) * 3);
      return 0;
    };
    const int status = sunras_decode_rows(ctx.get(), &in, SUNRAS_FORMAT_RGB8, put_row, &out, &info);
    if (status == SUNRAS_ERROR_STOPPED) {
      return fail(QStringLiteral("cannot hold a picture of %1x%2").arg(info.width).arg(info.height));
    }
    if (status != SUNRAS_OK) return fail(QString::fromUtf8(sunras_message(ctx.get())));
    if (out.picture.isNull()) {
      return fail(QStringLiteral("the picture has no pixels (%1x%2)").arg(info.width).arg(info.height));
    }
    *image = std::move(out.picture);
    error_.clear();
    return true;
  }

  bool write(const QImage& image) override {
    const ctx_ptr ctx(sunras_ctx_new());
    if (!ctx) return fail("out of memory");
    // Grey pictures as the PGM csunras is given, all others as the PPM of
    // their colours.
    const bool grey = image.format() == QImage::Format_Grayscale8;
    const QImage pixels = grey ? image : image.convertToFormat(QImage::Format_RGB888);
    if (pixels.isNull()) return fail("out of memory");
    SUNRAS_INIT(sunras_picture, picture);
    picture.format = grey ? SUNRAS_FORMAT_GREY8 : SUNRAS_FORMAT_RGB8;
    picture.width = static_cast<uint32_t>(pixels.width());
    picture.height = static_cast<uint32_t>(pixels.height());
    picture.pixels = pixels.constBits();
    picture.stride = static_cast<std::size_t>(pixels.bytesPerLine());
    SUNRAS_INIT(sunras_output, out);
    out.write = &write_device;
    out.user = device();
    const int status = sunras_encode(ctx.get(), &picture, standard_ ? SUNRAS_STANDARD : SUNRAS_RLE, &out);
    if (status != SUNRAS_OK) return fail(QString::fromUtf8(sunras_message(ctx.get())));
    return true;
  }

  bool supportsOption(ImageOption option) const override {
    return option == Size || option == SubType || option == SupportedSubTypes || option == Description;
  }

  QVariant option(ImageOption option) const override {
    switch (option) {
      case Size: {
        // Known from the header before the picture is read.
        const ctx_ptr ctx(sunras_ctx_new());
        SUNRAS_INIT(sunras_info, info);
        if (!ctx || device() == nullptr || !peek_header(device(), ctx.get(), &info)) return {};
        return QSize(info.width, info.height);
      }
      case SubType: return QByteArray(standard_ ? "standard" : "rle");
      case SupportedSubTypes: return QVariant::fromValue(QList<QByteArray>{"rle", "standard"});
      case Description:
        // Why the last read or write failed, as QImageReader::text("Error").
        return error_.isEmpty() ? QString() : QStringLiteral("Error: ") + error_;
      default: return {};
    }
  }

  void setOption(ImageOption option, const QVariant& value) override {
    if (option == SubType) standard_ = value.toByteArray() == "standard";
  }

 private:
  // The library's message, for the program's log (the "sunras" category)
  // and for QImageReader::text("Error"): QImageReader's own errorString()
  // says only that the data could not be read.
  bool fail(const QString& message) {
    error_ = message;
    qCWarning(sunras_log).noquote() << message;
    return false;
  }

  bool standard_ = false;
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
