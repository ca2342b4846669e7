// rasinfo: reports what is in Sun rasterfiles.
#include "support/platform.h"
#include "tools/rasinfo.h"

int main(int argc, char** argv) {
  platform_start(&argc, &argv);
  return rasinfo_main(argc, argv);
}
