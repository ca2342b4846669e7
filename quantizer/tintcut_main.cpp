// tintcut: reduces a PNM image to at most N colours, on standard output.
#include "quantizer/quantizer.h"
#include "support/platform.h"

int main(int argc, char** argv) {
  platform_start(&argc, &argv);
  return tintcut_main(argc, argv);
}
