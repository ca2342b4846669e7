// csunras: converts a PNM image to a Sun rasterfile on standard output.
#include "converter/converter.h"
#include "support/platform.h"

int main(int argc, char** argv) {
  platform_start(&argc, &argv);
  return csunras_main(argc, argv);
}
