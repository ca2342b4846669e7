// dsunras: converts a Sun rasterfile to a PNM image on standard output.
#include "converter/converter.h"
#include "support/platform.h"

int main(int argc, char** argv) {
  platform_start(&argc, &argv);
  return dsunras_main(argc, argv);
}
