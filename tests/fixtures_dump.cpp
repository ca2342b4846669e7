// Writes the test images that other test suites (the npm package's) share
// with these: every image of the forms table as a PNM file; the small
// rasterfiles of every depth, type and colour map type that hostile input is
// made from; and that hostile input, every truncation and a mutation of
// every byte of them, with what dsunras makes of each, found by running its
// conversion in this process.
//   fixtures_dump DIR   ->  DIR/forms/N.pnm, DIR/forms.tsv (file, form, label)
//                           DIR/rasters/N.ras, DIR/rasters.tsv (file, label)
//                           DIR/hostile.tsv (input, status, message, output;
//                           bytes in hex)
//   fixtures_dump DIR --no-hostile   the forms and rasters alone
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

std::string hex_of(const bytes& data) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : data) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// One hostile input and what dsunras makes of it, as a line of hostile.tsv;
// none where a mutated size makes a picture of more than 64 KiB (the data
// that is not there reads as 0), which would only make the list long.
void put_hostile(std::ofstream& list, const bytes& input) {
  std::FILE* in = stream_of(input);
  const run_result r = run_in_process([&](std::FILE* out) { dsunras_write(in, out, false); });
  std::fclose(in);
  if (r.out.size() > (std::size_t{1} << 16)) return;
  const std::string message = r.err.empty() ? "" : r.err.substr(r.err.find(": ") + 2, r.err.find('\n') - r.err.find(": ") - 2);
  list << hex_of(input) << '\t' << r.status << '\t' << message << '\t' << hex_of(r.out) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_hostile = argc == 2;
  if (argc != 2 && (argc != 3 || std::string(argv[2]) != "--no-hostile")) {
    std::fprintf(stderr, "usage: fixtures_dump DIR [--no-hostile]\n");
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
  std::ofstream hostile(dir / "hostile.tsv");
  for (const bytes& file : valid_rasters()) {
    for (std::size_t cut = 0; with_hostile && cut < file.size(); ++cut) put_hostile(hostile, bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut)));
    for (std::size_t at = 0; with_hostile && at < file.size(); ++at) {
      bytes mutated = file;
      mutated[at] = at % 2 == 0 ? static_cast<std::uint8_t>(~file[at]) : std::uint8_t{0xff};
      put_hostile(hostile, mutated);
    }
    const std::string name = std::to_string(n++) + ".ras";
    put(dir / "rasters" / name, file);
    rasters << "rasters/" << name << '\t' << "depth " << ((file[12] << 24 | file[13] << 16 | file[14] << 8 | file[15]))
            << " type " << int{file[23]} << " maptype " << int{file[27]} << '\n';
  }
  return forms && rasters && hostile ? 0 : 1;
}
