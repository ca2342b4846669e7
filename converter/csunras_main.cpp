// csunras: converts a PNM image to a Sun rasterfile on standard output.
#include <csignal>

#include "converter/converter.h"

int main(int argc, char** argv) {
  // A reader that goes away makes writes fail with EPIPE, reported like any
  // other write failure, rather than killing the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  return csunras_main(argc, argv);
}
