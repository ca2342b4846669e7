// Rasterfiles written by other programs (ImageMagick, GraphicsMagick and
// ffmpeg, run at test time) decode, through the reader and dsunras, to the
// pixels those programs decode them to, and those programs decode what
// csunras writes. Where a program is missing the tests skip, except under CI,
// where a missing program is a failure. GIMP's checks are in gimp_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "peer_files.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::vector<rgb> read_ppm(const std::string& path) { return pnm_pixels(read_file(path)); }

// Pairs of files: each first one converted into the second.
using file_pairs = std::vector<std::pair<std::string, std::string>>;

// Another program converting each file of a list into its pair: the first
// failure, or success. A program that starts slowly takes them all in one
// process.
using convert_each = std::function<run_result(const file_pairs&)>;

// One process a pair: `args` after the tool, IN and OUT standing for the files.
convert_each one_each(const std::string& tool, const std::vector<std::string>& args) {
  return [tool, args](const file_pairs& files) {
    for (const auto& [in, out] : files) {
      std::vector<std::string> argv = {tool};
      // An argument holds one key at most; a name put in is not searched
      // again, as a random temporary name may hold "OUT".
      for (std::string a : args) {
        for (const auto& [key, value] : {std::pair{"IN", in}, {"OUT", out}}) {
          if (const auto at = a.find(key); at != std::string::npos) {
            a.replace(at, std::string(key).size(), value);
            break;
          }
        }
        argv.push_back(a);
      }
      if (run_result r = run(argv); r.status != 0) return r;
    }
    return run_result{0, {}, {}, 0};
  };
}

// ffmpeg, every pair in one process: each input after `input_options`, each
// output after `output_options`, mapped one to one.
convert_each ffmpeg_all(const std::string& ffmpeg, const std::vector<std::string>& input_options,
                        const std::vector<std::string>& output_options) {
  return [=](const file_pairs& files) {
    std::vector<std::string> argv = {ffmpeg, "-loglevel", "error", "-y"};
    for (const auto& pair : files) {
      argv.insert(argv.end(), input_options.begin(), input_options.end());
      argv.insert(argv.end(), {"-i", pair.first});
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      argv.insert(argv.end(), {"-map", std::to_string(i)});
      argv.insert(argv.end(), output_options.begin(), output_options.end());
      argv.insert(argv.end(), {"-f", "image2", "-update", "1", files[i].second});
    }
    return run(argv);
  };
}

// Pillow, every pair in one process, each read and saved as PPM.
convert_each pillow_all() {
  return [](const file_pairs& files) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     "import sys\nfrom PIL import Image\n"
                                     "for a, b in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                     "    Image.open(a).convert('RGB').save(b, 'PPM')\n"};
    for (const auto& [in, out] : files) argv.insert(argv.end(), {in, out});
    return run(argv);
  };
}

// A peer writes a picture of every width as a rasterfile and decodes it
// again; dsunras shows the pixels the peer shows.
void check_peer(const std::string& name, const convert_each& write, const convert_each& decode) {
  SCOPED_TRACE(name);
  const std::vector<int> widths = {1, 7, 8, 16, 17, 33};
  file_pairs written, decoded;
  for (const int width : widths) {
    const std::string ras = temp_file({}, ".ras");
    written.emplace_back(temp_file(source_ppm(width, 3), ".ppm"), ras);
    decoded.emplace_back(ras, temp_file({}, ".ppm"));
  }
  const run_result wrote = write(written);
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  const run_result back = decode(decoded);
  ASSERT_EQ(back.status, 0) << back.err;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "width " << widths[i]);
    const std::string ours = temp_file({}, ".pnm");
    const run_result mine = run({DSUNRAS_PATH, decoded[i].first}, {}, ours.c_str());
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(read_ppm(ours), read_ppm(decoded[i].second));
    for (const std::string& file : {ours, written[i].first, decoded[i].first, decoded[i].second}) ::unlink(file.c_str());
  }
}

TEST(Interop, ImageMagickFiles) {
  REQUIRE_TOOL(tool, "convert-im6.q16");
  const convert_each decode = one_each(tool, {"IN", "-depth", "8", "ppm:OUT"});
  for (const char* type : {"Palette", "TrueColor", "TrueColorAlpha", "Grayscale", "Bilevel"}) {
    check_peer(std::string("ImageMagick ") + type, one_each(tool, {"IN", "-type", type, "sun:OUT"}), decode);
  }
}

TEST(Interop, GraphicsMagickFiles) {
  REQUIRE_TOOL(tool, "gm");
  const convert_each decode = one_each(tool, {"convert", "IN", "-depth", "8", "ppm:OUT"});
  for (const char* type : {"Palette", "TrueColor", "Grayscale", "Bilevel"}) {
    check_peer(std::string("GraphicsMagick ") + type, one_each(tool, {"convert", "IN", "-type", type, "sun:OUT"}), decode);
  }
  check_peer("GraphicsMagick matte", one_each(tool, {"convert", "IN", "-matte", "sun:OUT"}), decode);
}

TEST(Interop, FfmpegFiles) {
  REQUIRE_TOOL(tool, "ffmpeg");
  const convert_each decode = ffmpeg_all(tool, {}, {"-pix_fmt", "rgb24", "-c:v", "ppm"});
  for (const char* format : {"bgr24", "rgb24", "gray", "pal8", "monob", "monow"}) {
    for (const char* rle : {"0", "1"}) {
      check_peer(std::string("ffmpeg ") + format + " rle " + rle,
                 ffmpeg_all(tool, {}, {"-pix_fmt", format, "-c:v", "sunrast", "-rle", rle}), decode);
    }
  }
}

// --- Other programs decode what csunras writes ---------------------------------

// Whether a decoder reads a file of this kind correctly. Measured defects:
// ImageMagick misreads run-length encoded 8-bit files of odd width and
// refuses encoded 1-bit files whose rows take an even number of bytes (no pad
// byte: widths 9 to 16 modulo 16); Pillow ignores the row padding of encoded
// files, so it is right only where rows need none.
bool reads_correctly(const std::string& decoder, bool encoded, int depth, int width) {
  if (!encoded) return true;
  const int row_bits = width * depth;
  if (decoder == "ImageMagick") {
    return !(depth == 8 && width % 2 == 1) && !(depth == 1 && (width + 7) / 8 % 2 == 0);
  }
  if (decoder == "Pillow") return row_bits % 16 == 0;
  return true;
}

class PeersDecode : public ::testing::TestWithParam<int> {};

TEST_P(PeersDecode, WhatCsunrasWrites) {
  REQUIRE_TOOL(im, "convert-im6.q16");
  REQUIRE_TOOL(gm, "gm");
  REQUIRE_TOOL(ffmpeg, "ffmpeg");
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      run({"/usr/bin/python3", "-c", "import PIL"}).status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "Pillow (python3-pil) is not installed";
    GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  }
  const std::pair<const char*, convert_each> decoders[] = {
      {"ImageMagick", one_each(im, {"IN", "-depth", "8", "ppm:OUT"})},
      {"GraphicsMagick", one_each(gm, {"convert", "IN", "-depth", "8", "ppm:OUT"})},
      {"ffmpeg", ffmpeg_all(ffmpeg, {"-f", "sunrast_pipe"}, {"-pix_fmt", "rgb24", "-c:v", "ppm"})},
      {"Pillow", pillow_all()},
  };
  const int width = GetParam();
  const std::vector<written_file> files = csunras_files(width);
  for (const auto& [name, decode] : decoders) {
    SCOPED_TRACE(name);
    file_pairs pairs;
    std::vector<const written_file*> read;
    for (const written_file& f : files) {
      if (!reads_correctly(name, f.raster.type == 2, f.raster.depth, width)) continue;
      pairs.emplace_back(f.ras, temp_file({}, ".ppm"));
      read.push_back(&f);
    }
    const run_result r = decode(pairs);
    EXPECT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      SCOPED_TRACE(read[i]->label);
      if (r.status == 0) {
        EXPECT_EQ(read_ppm(pairs[i].second), read[i]->want);
      }
      ::unlink(pairs[i].second.c_str());
    }
  }
  for (const written_file& f : files) ::unlink(f.ras.c_str());
}

INSTANTIATE_TEST_SUITE_P(Widths, PeersDecode, ::testing::Values(1, 7, 8, 9, 15, 16, 17, 33));

// ffmpeg's encoder codes even-width 8-bit greyscale exactly as ours does: an
// independent check of the encoded data section.
TEST(PeersEncode, FfmpegEncodesGreyscaleAsWeDo) {
  REQUIRE_TOOL(ffmpeg, "ffmpeg");
  for (const int width : {2, 8, 16, 34, 300}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    std::vector<rgb> px;
    for (int i = 0; i < width * 7; ++i) {
      // Runs of many lengths, escapes and runs across row ends.
      const std::uint32_t v = (i / 5) % 3 == 0 ? 0x80 : (i % 97 < 60 ? 0 : static_cast<std::uint32_t>(i * 13) % 256);
      px.push_back({v, v, v});
    }
    const std::string pgm = temp_file(make_pnm(5, width, 7, 255, px), ".pgm");
    const std::string theirs = temp_file({}, ".ras");
    ASSERT_EQ(run({ffmpeg, "-loglevel", "error", "-y", "-i", pgm, "-pix_fmt", "gray", "-c:v", "sunrast", "-rle", "1", "-f", "image2", theirs}).status, 0);
    const bytes ours = run({CSUNRAS_PATH, pgm}).out;
    const bytes ffmpeg_file = read_file(theirs);
    ASSERT_GE(ours.size(), 800u);
    ASSERT_GE(ffmpeg_file.size(), 32u);
    EXPECT_EQ(be32(ffmpeg_file, 16), be32(ours, 16));  // length
    const bytes our_data(ours.begin() + 800, ours.end());
    const bytes their_data(ffmpeg_file.begin() + 32, ffmpeg_file.end());
    EXPECT_EQ(our_data, their_data) << first_difference(our_data, their_data);
    ::unlink(pgm.c_str());
    ::unlink(theirs.c_str());
  }
}

}  // namespace
