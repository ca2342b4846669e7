// A picture read through QImageReader as Qt programs read it, for
// bench/desktop_bench.py: prints the read's time in seconds and the
// process's peak resident memory in MB.
//   qt_bench whole FILE          the picture in the reader's own format
//   qt_bench scaled FILE SIZE    made SIZE pixels on its longer side
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3 || (std::strcmp(argv[1], "scaled") == 0 && argc < 4)) {
    std::fprintf(stderr, "usage: qt_bench whole FILE | scaled FILE SIZE\n");
    return 2;
  }
  QImageReader::setAllocationLimit(0);
  QElapsedTimer timer;
  timer.start();
  QImageReader reader(QString::fromLocal8Bit(argv[2]));
  if (std::strcmp(argv[1], "scaled") == 0) {
    const int side = std::atoi(argv[3]);
    QSize size = reader.size();
    reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
  }
  const QImage picture = reader.read();
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (picture.isNull()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], qPrintable(reader.errorString()));
    return 1;
  }
  std::ifstream status("/proc/self/status");
  double peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
  }
  std::printf("%.6f %.1f\n", seconds, peak);
  return 0;
}
