// The Qt image plugin through QImageReader and QImageWriter, as Qt programs
// use it, built for each Qt the plugin is built for.
//   qt_plugin_test KIT_DIR      every file of the kit (tests/kit.py): the size
//                               known before decoding, dsunras's pixels, the
//                               library's message for each broken file; and
//                               csunras's bytes written. QT_PLUGIN_PATH names
//                               the build tree's plugin folder.
//   qt_plugin_test --preferred PLUGIN OTHER
//                               with both plugins in one folder, QImageReader
//                               takes ours for "ras"; with the other alone, it
//                               takes that one (so the check means something).
// Prints a line for each failure; status 0 when there is none, 77 when the
// other plugin is not installed.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <cstdlib>

namespace {

int failures = 0;

void fail(const QString& what) {
  std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
  ++failures;
}

struct message {
  QString category;
  QString text;
};
QList<message> messages;

void keep_message(QtMsgType, const QMessageLogContext& context, const QString& text) {
  messages.push_back({QString::fromUtf8(context.category ? context.category : ""), text});
}

QByteArray read_all(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// dsunras's raw PNM image (P4, P5 or P6 of maxval 255) as RGB pixels; null
// when it is none.
QImage rgb_of_pnm(const QByteArray& data) {
  int at = 2;
  auto field = [&]() {
    while (at < data.size() && (QChar(data[at]).isSpace() || data[at] == '#')) {
      if (data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    int value = 0;
    while (at < data.size() && data[at] >= '0' && data[at] <= '9') value = value * 10 + (data[at++] - '0');
    return value;
  };
  const char form = data.size() > 2 ? data[1] : 0;
  const int width = field();
  const int height = field();
  if (form != '4' && field() != 255) return {};
  ++at;
  QImage image(width, height, QImage::Format_RGB888);
  const auto* bytes = reinterpret_cast<const uchar*>(data.constData()) + at;
  const qsizetype row_bytes = form == '4' ? (width + 7) / 8 : form == '5' ? width : qsizetype{width} * 3;
  if (image.isNull() || data.size() - at < row_bytes * height) return {};
  for (int y = 0; y < height; ++y) {
    uchar* out = image.scanLine(y);
    const uchar* row = bytes + row_bytes * y;
    for (int x = 0; x < width; ++x) {
      const int grey = form == '4' ? ((row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255) : row[x];
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = form == '6' ? row[x * 3 + c] : static_cast<uchar>(grey);
    }
  }
  return image;
}

// Reads every file of the kit; writes pictures back as csunras would.
void check_native_formats(const QString& kit);
void check_sizes_and_clips(const QString& kit);
void check_claims();
void check_failing_device();

void check_kit(const QString& kit) {
  const QJsonArray manifest = QJsonDocument::fromJson(read_all(kit + "/manifest.json")).array();
  if (manifest.isEmpty()) fail("no kit in " + kit);
  int good = 0;
  for (const QJsonValue& value : manifest) {
    const QJsonObject entry = value.toObject();
    const QString file = entry["file"].toString();
    const QString label = entry["label"].toString();
    QImageReader reader(file);
    if (entry["ok"].toBool()) {
      ++good;
      const QImage want = rgb_of_pnm(read_all(entry["pnm"].toString()));
      if (want.isNull()) fail(label + ": dsunras's PNM image cannot be read");
      if (reader.size() != want.size()) fail(label + ": the size before decoding is wrong");
      if (!reader.supportedSubTypes().contains("rle")) fail(label + ": read by another plugin");
      const QImage got = reader.read();
      if (got.isNull()) fail(label + ": not read: " + reader.errorString() + " " + reader.text("Error"));
      else if (got.convertToFormat(QImage::Format_RGB888) != want) fail(label + ": pixels differ from dsunras's");
      continue;
    }
    // Broken: refused with the library's message, in the log and in the
    // reader's text; files that do not start as rasterfiles are not ours.
    const QByteArray bytes = read_all(file);
    if (!bytes.startsWith("\x59\xa6\x6a\x95")) continue;
    messages.clear();
    const QImage got = reader.read();
    const QString want = entry["message"].toString();
    if (!got.isNull()) {
      fail(label + ": a broken file was read");
    } else {
      if (reader.text("Error") != want) fail(label + ": text(\"Error\") is \"" + reader.text("Error") + "\", not \"" + want + "\"");
      if (reader.errorString().isEmpty()) fail(label + ": no errorString()");
      bool logged = false;
      for (const message& m : messages) logged = logged || (m.category == "sunras" && m.text == want);
      if (!logged) fail(label + ": the message was not logged in the \"sunras\" category");
    }
  }
  if (good == 0) fail("no good files in the kit");

  // Written: csunras's bytes for the PPM and PGM images of the pictures.
  for (const char* name : {"few-colours.ppm", "many-colours.ppm", "white-and-black.ppm", "grey.pgm"}) {
    const QString source = kit + "/sources/" + name;
    const QString base = kit + "/csunras-" + QString(name).section('.', 0, 0);
    QImage picture(source);
    if (QString(name).endsWith(".ppm")) picture = picture.convertToFormat(QImage::Format_RGB32);  // any colour format
    for (const char* layout : {"rle", "standard"}) {
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      QImageWriter writer(&buffer, "ras");
      writer.setSubType(layout);
      if (!writer.write(picture)) fail(QString(name) + ": not written: " + writer.errorString());
      const QByteArray want = read_all(base + "-" + layout + ".ras");
      if (buffer.data() != want) fail(QString(name) + " " + layout + ": not the bytes csunras writes");
    }
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  // A header of 32 bytes that claims 20000x15000 (run-length data that ends
  // at once: the rest is 0) is refused past Qt 6's allocation limit.
  QTemporaryDir dir;
  QFile huge(dir.path() + "/huge.ras");
  huge.open(QIODevice::WriteOnly);
  const uchar header[32] = {0x59, 0xa6, 0x6a, 0x95, 0, 0, 0x4e, 0x20, 0, 0, 0x3a, 0x98, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 2};
  huge.write(reinterpret_cast<const char*>(header), sizeof header);
  huge.close();
  QImageReader limited(huge.fileName());
  limited.setAllocationLimit(256);
  if (!limited.read().isNull()) fail("a picture over the allocation limit was read");
  if (limited.text("Error") != "the picture has more pixels than the limit allows") fail("over the limit: [" + limited.text("Error") + "]");
  // Without an allocation limit, and the pixel limit lifted.
  QImageReader::setAllocationLimit(0);
  qputenv("SUNRAS_MAX_PIXELS", "0");
  if (QImageReader(huge.fileName()).read().isNull()) fail("20000x15000 without an allocation limit");
  qunsetenv("SUNRAS_MAX_PIXELS");
#endif
  check_claims();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  QImageReader::setAllocationLimit(256);
#endif
  check_failing_device();
  QImageWriter by_name(QDir::tempPath() + "/sunras-qt-written.ras");
  if (!by_name.canWrite()) fail("QImageWriter does not write .ras files");
  if (!QImageWriter::supportedImageFormats().contains("ras")) fail("\"ras\" is not a writable format");
  if (!QImageReader::supportedMimeTypes().contains("image/x-sun-raster")) fail("image/x-sun-raster is not readable");
  // The desktop's name for .ras files, which the plugin claims too.
  if (!QImageReader::imageFormatsForMimeType("image/x-cmu-raster").contains("ras")) fail("image/x-cmu-raster is not ours");
}

// Each kind of rasterfile in Qt's own format for it, told before reading;
// pictures in those formats written as csunras writes the PNM images of
// their pixels.
void check_native_formats(const QString& kit) {
  const struct {
    const char* file;
    QImage::Format format;
  } kinds[] = {{"csunras-bilevel-rle.ras", QImage::Format_Mono},
               {"csunras-grey-standard.ras", QImage::Format_Grayscale8},  // a map of greys
               {"csunras-few-colours-rle.ras", QImage::Format_Indexed8},
               {"csunras-many-colours-standard.ras", QImage::Format_RGB888}};
  for (const auto& kind : kinds) {
    QImageReader reader(kit + "/" + kind.file);
    if (reader.imageFormat() != kind.format) fail(QString(kind.file) + ": imageFormat() before reading is wrong");
    const QImage got = reader.read();
    if (got.format() != kind.format) fail(QString(kind.file) + QStringLiteral(": read as format %1").arg(int(got.format())));
    const QImage want = rgb_of_pnm(read_all(kit + "/" + QString(kind.file).replace(".ras", ".pnm")));
    if (got.convertToFormat(QImage::Format_RGB888) != want) fail(QString(kind.file) + ": pixels differ in its own format");
  }
  // A PBM is Mono in Qt, with either bit for black; few colours as Indexed8.
  const QImage mono(kit + "/sources/bilevel.pbm");
  QImage inverted = mono.convertToFormat(QImage::Format_Mono);
  inverted.invertPixels();
  auto table = inverted.colorTable();
  std::swap(table[0], table[1]);
  inverted.setColorTable(table);
  const QImage indexed = QImage(kit + "/sources/few-colours.ppm").convertToFormat(QImage::Format_Indexed8);
  if (mono.format() != QImage::Format_Mono || indexed.format() != QImage::Format_Indexed8) fail("the sources' formats");
  const struct {
    const char* what;
    QImage picture;
    const char* written;
  } writes[] = {{"Mono", mono, "csunras-bilevel"}, {"Mono, 1 white", inverted, "csunras-bilevel"},
                {"MonoLSB", mono.convertToFormat(QImage::Format_MonoLSB), "csunras-bilevel"},
                {"Indexed8", indexed, "csunras-few-colours"}};
  for (const auto& w : writes) {
    for (const char* layout : {"rle", "standard"}) {
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      QImageWriter writer(&buffer, "ras");
      writer.setSubType(layout);
      if (!writer.write(w.picture)) fail(QString(w.what) + ": not written: " + writer.errorString());
      if (buffer.data() != read_all(kit + "/" + w.written + "-" + layout + ".ras")) {
        fail(QString(w.what) + " " + layout + ": not the bytes csunras writes");
      }
    }
  }
}

// The mean and largest difference of two pictures' RGB samples.
std::pair<double, int> difference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
  if (x.size() != y.size()) return {1e9, 255};
  double total = 0;
  int most = 0;
  for (int r = 0; r < x.height(); ++r) {
    for (int i = 0; i < x.width() * 3; ++i) {
      const int d = std::abs(int(x.constScanLine(r)[i]) - int(y.constScanLine(r)[i]));
      total += d;
      most = std::max(most, d);
    }
  }
  return {total / (double(x.width()) * x.height() * 3), most};
}

// ClipRect gives the part exactly; ScaledSize the picture or part as Qt's
// smooth scaling of it gives it, within rounding; ScaledClipRect a part of
// that; every kind, both layouts.
void check_sizes_and_clips(const QString& kit) {
  for (const char* name : {"csunras-many-colours-standard.ras", "csunras-many-colours-rle.ras", "csunras-grey-rle.ras",
                           "csunras-bilevel-standard.ras", "csunras-few-colours-standard.ras"}) {
    const QString file = kit + "/" + name;
    const QImage full = QImageReader(file).read();
    const QRect clip(full.width() / 4, full.height() / 3, full.width() / 2, full.height() / 2);
    QImageReader clipped(file);
    clipped.setClipRect(clip);
    if (clipped.read() != full.copy(clip)) fail(QString(name) + ": the clip is not the picture's part");
    const QSize small(std::max(1, full.width() / 3), std::max(1, full.height() / 3));
    QImageReader scaled(file);
    scaled.setScaledSize(small);
    const QImage got = scaled.read();
    // Qt 6 scales 1-bit and indexed pictures in their own format; the
    // averages are those of the colours.
    const QImage colours = full.convertToFormat(QImage::Format_RGB888);
    const auto [mean, most] = difference(got, colours.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    if (got.size() != small || mean > 3.0 || most > 32) {
      fail(QStringLiteral("%1 at %2x%3: mean difference %4, largest %5").arg(name).arg(small.width()).arg(small.height()).arg(mean).arg(most));
    }
    QImageReader all(file);
    const QSize part_size(std::max(1, clip.width() / 2), std::max(1, clip.height() / 2));
    const QRect part(0, part_size.height() / 2, std::max(1, part_size.width() / 2),
                     std::max(1, part_size.height() - part_size.height() / 2));
    all.setClipRect(clip);
    all.setScaledSize(part_size);
    all.setScaledClipRect(part);
    const QImage want = colours.copy(clip).scaled(part_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).copy(part);
    const auto [m2, most2] = difference(all.read(), want);
    if (m2 > 3.0 || most2 > 32) fail(QStringLiteral("%1 clipped, scaled and clipped: mean difference %2").arg(name).arg(m2));
    // Larger than the picture: Qt's scaling of it.
    QImageReader larger(file);
    larger.setScaledSize(full.size() * 2);
    if (larger.read().size() != full.size() * 2) fail(QString(name) + ": not made larger");
  }
}

QString plugin_dir() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
  return QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
}

// Small files that claim huge pictures: refused from the header, in a child
// whose peak memory stays under 200 MB, with the limit lifted or lowered by
// SUNRAS_MAX_PIXELS.
void check_claims() {
  QTemporaryDir dir;
  const auto word = [](QByteArray& b, quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.append(static_cast<char>((v >> shift) & 0xff));
  };
  struct claim {
    const char* what;
    quint32 width, height, depth, type;
    const char* message;
  };
  const claim claims[] = {
      {"bilevel 2147483632x1", 2147483632u, 1, 1, 1, "the picture has more pixels than the limit allows"},
      {"grey 46340x46340", 46340, 46340, 8, 2, "the picture has more pixels than the limit allows"},
      {"grey 16000x16000 standard", 16000, 16000, 8, 1, "unexpected end of file in the image data"},
  };
  for (const claim& c : claims) {
    QByteArray file;
    for (const quint32 v : {0x59a66a95u, c.width, c.height, c.depth, 12u, c.type, 0u, 0u}) word(file, v);
    file.append(12, '\0');
    const QString path = dir.path() + "/claim.ras";
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(file);
    out.close();
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return fail("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      QImageReader reader(path);
      const QByteArray said = (reader.read().isNull() ? reader.text("Error") : QStringLiteral("read")).toUtf8();
      if (::write(pipe_ends[1], said.constData(), static_cast<std::size_t>(said.size())) < 0) ::_exit(2);
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char said[256] = {};
    const ssize_t got = ::read(pipe_ends[0], said, sizeof said - 1);
    ::close(pipe_ends[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (got <= 0 || QString::fromUtf8(said) != c.message) fail(QString(c.what) + ": " + said);
    if (usage.ru_maxrss > 200 * 1024) fail(QString(c.what) + QStringLiteral(": %1 KB").arg(usage.ru_maxrss));
  }
  // The limit is a setting.
  QByteArray file;
  for (const quint32 v : {0x59a66a95u, 3000u, 2000u, 8u, 0u, 2u, 0u, 0u}) word(file, v);
  QBuffer wide(&file);
  qputenv("SUNRAS_MAX_PIXELS", "5000000");
  QImageReader refused(&wide, "ras");
  if (!refused.read().isNull()) fail("6 M pixels over SUNRAS_MAX_PIXELS=5000000 were read");
  qputenv("SUNRAS_MAX_PIXELS", "6000000");
  wide.seek(0);
  QImageReader taken(&wide, "ras");
  if (taken.read().isNull()) fail("6 M pixels within SUNRAS_MAX_PIXELS=6000000: " + taken.text("Error"));
  qunsetenv("SUNRAS_MAX_PIXELS");
}

// A device whose writes fail from the second: the writer fails, and is not
// called again.
class failing_device final : public QIODevice {
 public:
  int calls = 0;

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char*, qint64 size) override { return ++calls >= 2 ? -1 : size; }
};

void check_failing_device() {
  QImage picture(400, 300, QImage::Format_RGB888);
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x * 7, y * 3, x ^ y));
  }
  for (const char* layout : {"rle", "standard"}) {
    failing_device device;
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "ras");
    writer.setSubType(layout);
    if (writer.write(picture)) fail(QString("written to a failing device, ") + layout);
    if (device.calls != 2) fail(QStringLiteral("the failing device was called %1 times, %2").arg(device.calls).arg(layout));
  }
}

// In a child process whose QT_PLUGIN_PATH holds the plugins given: whether
// QImageReader took ours for `file` (ours alone offers sub-types).
bool ours_taken(const QString& self, const QStringList& plugins, const QString& file) {
  QTemporaryDir dir;
  QDir(dir.path()).mkdir("imageformats");
  for (const QString& plugin : plugins) QFile::copy(plugin, dir.path() + "/imageformats/" + QFileInfo(plugin).fileName());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_PLUGIN_PATH", dir.path());
  child.setProcessEnvironment(env);
  child.start(self, {"--which", file});
  child.waitForFinished(60000);
  return child.readAllStandardOutput().trimmed() == "ours";
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() == 3 && args[1] == "--which") {
    std::printf("%s\n", QImageReader(args[2]).supportedSubTypes().contains("rle") ? "ours" : "other");
    return 0;
  }
  if (args.size() == 4 && args[1] == "--preferred") {
    // The installed folder holds the other plugin, and is searched after
    // QT_PLUGIN_PATH: the check is on the order within one folder.
    const QString other = plugin_dir() + "/imageformats/" + args[3];
    if (!QFile::exists(other)) {
      std::printf("# SKIP %s is not installed\n", qPrintable(other));
      return qEnvironmentVariableIsSet("CI") ? 1 : 77;
    }
    QTemporaryDir dir;
    const QString file = dir.path() + "/a.ras";
    QImage picture(3, 2, QImage::Format_RGB888);
    picture.fill(Qt::red);
    // The standard layout, which the other plugin reads too (it refuses
    // some run-length files, which would leave them to ours whatever the
    // order).
    QImageWriter writer(file, "ras");
    writer.setSubType("standard");
    if (!writer.write(picture)) fail("not saved with the plugin on QT_PLUGIN_PATH");
    const QString self = QCoreApplication::applicationFilePath();
    if (!ours_taken(self, {args[2], other}, file)) fail("with both plugins in one folder, the other one was taken");
    if (ours_taken(self, {other}, file)) fail("with the other plugin alone, ours was taken: the check proves nothing");
    return failures == 0 ? 0 : 1;
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: qt_plugin_test KIT_DIR | --preferred PLUGIN OTHER\n");
    return 2;
  }
  qInstallMessageHandler(keep_message);
  check_kit(args[1]);
  qInstallMessageHandler(nullptr);
  check_native_formats(args[1]);
  check_sizes_and_clips(args[1]);
  std::printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
