// tintcut: reduces a PNM image to at most N colours, on standard output.
#include <csignal>

#include "quantizer/quantizer.h"

int main(int argc, char** argv) {
  // A reader that goes away makes writes fail with EPIPE, reported like any
  // other write failure, rather than killing the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  return tintcut_main(argc, argv);
}
