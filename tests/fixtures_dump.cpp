// Writes the test images that other test suites (the npm package's) share
// with these: every image of the forms table as a PNM file, and the small
// rasterfiles of every depth, type and colour map type that hostile input is
// made from, each folder with a list of its files.
//   fixtures_dump DIR   ->  DIR/forms/N.pnm, DIR/forms.tsv (file, form, label)
//                           DIR/rasters/N.ras, DIR/rasters.tsv (file, label)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "convert_util.h"
#include "test_util.h"

using namespace testutil;

namespace {

void put(const std::filesystem::path& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fixtures_dump DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "forms");
  std::filesystem::create_directories(dir / "rasters");

  std::ofstream forms(dir / "forms.tsv");
  int n = 0;
  for (const form_case& f : forms_table()) {
    const std::string name = std::to_string(n++) + ".pnm";
    put(dir / "forms" / name, f.pnm);
    forms << "forms/" << name << '\t' << f.form << '\t' << f.label << '\n';
  }

  std::ofstream rasters(dir / "rasters.tsv");
  n = 0;
  for (const bytes& file : valid_rasters()) {
    const std::string name = std::to_string(n++) + ".ras";
    put(dir / "rasters" / name, file);
    rasters << "rasters/" << name << '\t' << "depth " << ((file[12] << 24 | file[13] << 16 | file[14] << 8 | file[15]))
            << " type " << int{file[23]} << " maptype " << int{file[27]} << '\n';
  }
  return forms && rasters ? 0 : 1;
}
