// dsunras: converts a Sun rasterfile to a PNM image on standard output.
#include <csignal>

#include "converter/converter.h"

int main(int argc, char** argv) {
  // A reader that goes away makes writes fail with EPIPE, reported like any
  // other write failure, rather than killing the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  return dsunras_main(argc, argv);
}
