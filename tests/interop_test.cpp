// Rasterfiles written by other programs (ImageMagick, GraphicsMagick and
// ffmpeg, run at test time) decode, through the reader and dsunras, to the
// pixels those programs decode them to, and those programs decode what
// csunras writes. Where a program is missing the tests skip, except under CI,
// where a missing program is a failure. GIMP's checks are in gimp_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "peer_files.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::vector<rgb> read_ppm(const std::string& path) { return pnm_pixels(read_file(path)); }

struct Peer {
  std::string name;
  std::vector<std::string> write;  // arguments after the tool, IN and OUT stand for the files
  std::vector<std::string> decode;
};

void check_peer(const std::string& tool, const Peer& peer) {
  for (const int width : {1, 7, 8, 16, 17, 33}) {
    SCOPED_TRACE(testing::Message() << peer.name << " width " << width);
    const std::string in = temp_file(source_ppm(width, 3), ".ppm");
    const std::string ras = temp_file({}, ".ras");
    const std::string back = temp_file({}, ".ppm");
    auto expand = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {tool};
      for (const auto& a : args) {
        std::string s = a;
        for (const auto& [key, value] : {std::pair{"IN", in}, {"RAS", ras}, {"BACK", back}}) {
          if (const auto at = s.find(key); at != std::string::npos) s.replace(at, std::string(key).size(), value);
        }
        argv.push_back(s);
      }
      return argv;
    };
    const run_result wrote = run(expand(peer.write));
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const run_result decoded = run(expand(peer.decode));
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::string ours = temp_file({}, ".pnm");
    const run_result mine = run({DSUNRAS_PATH, ras}, {}, ours.c_str());
    ASSERT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(read_ppm(ours), read_ppm(back));
    ::unlink(ours.c_str());
    ::unlink(in.c_str());
    ::unlink(ras.c_str());
    ::unlink(back.c_str());
  }
}

TEST(Interop, ImageMagickFiles) {
  REQUIRE_TOOL(tool, "convert-im6.q16");
  const std::vector<std::string> decode = {"RAS", "-depth", "8", "ppm:BACK"};
  for (const char* type : {"Palette", "TrueColor", "TrueColorAlpha", "Grayscale", "Bilevel"}) {
    check_peer(tool, {std::string("ImageMagick ") + type, {"IN", "-type", type, "sun:RAS"}, decode});
  }
}

TEST(Interop, GraphicsMagickFiles) {
  REQUIRE_TOOL(tool, "gm");
  const std::vector<std::string> decode = {"convert", "RAS", "-depth", "8", "ppm:BACK"};
  for (const char* type : {"Palette", "TrueColor", "Grayscale", "Bilevel"}) {
    check_peer(tool, {std::string("GraphicsMagick ") + type, {"convert", "IN", "-type", type, "sun:RAS"}, decode});
  }
  check_peer(tool, {"GraphicsMagick matte", {"convert", "IN", "-matte", "sun:RAS"}, decode});
}

TEST(Interop, FfmpegFiles) {
  REQUIRE_TOOL(tool, "ffmpeg");
  const std::vector<std::string> decode = {"-loglevel", "error", "-y", "-i", "RAS", "-pix_fmt", "rgb24",
                                           "-c:v", "ppm", "-f", "image2", "BACK"};
  for (const char* format : {"bgr24", "rgb24", "gray", "pal8", "monob", "monow"}) {
    for (const char* rle : {"0", "1"}) {
      check_peer(tool, {std::string("ffmpeg ") + format + " rle " + rle,
                        {"-loglevel", "error", "-y", "-i", "IN", "-pix_fmt", format, "-c:v", "sunrast",
                         "-rle", rle, "-f", "image2", "RAS"},
                        decode});
    }
  }
}

// --- Other programs decode what csunras writes ---------------------------------

struct Decoder {
  const char* name;
  std::string tool;
  std::vector<std::string> args;  // RAS and BACK stand for the files
};

std::vector<std::string> with_files(const Decoder& d, const std::string& ras, const std::string& back) {
  std::vector<std::string> argv = {d.tool};
  for (const auto& a : d.args) {
    std::string s = a;
    if (const auto at = s.find("RAS"); at != std::string::npos) s.replace(at, 3, ras);
    if (const auto at = s.find("BACK"); at != std::string::npos) s.replace(at, 4, back);
    argv.push_back(s);
  }
  return argv;
}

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
  const Decoder decoders[] = {
      {"ImageMagick", im, {"RAS", "-depth", "8", "ppm:BACK"}},
      {"GraphicsMagick", gm, {"convert", "RAS", "-depth", "8", "ppm:BACK"}},
      {"ffmpeg", ffmpeg, {"-loglevel", "error", "-y", "-f", "sunrast_pipe", "-i", "RAS", "-pix_fmt", "rgb24", "-c:v", "ppm", "-f", "image2", "BACK"}},
      {"Pillow", "/usr/bin/python3",
       {"-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'PPM')", "RAS", "BACK"}},
  };
  const int width = GetParam();
  for (const written_file& f : csunras_files(width)) {
    for (const Decoder& d : decoders) {
      if (!reads_correctly(d.name, f.raster.type == 2, f.raster.depth, width)) continue;
      SCOPED_TRACE(testing::Message() << d.name << " on " << f.label);
      const std::string back = temp_file({}, ".ppm");
      const run_result r = run(with_files(d, f.ras, back));
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status == 0) {
        EXPECT_EQ(read_ppm(back), f.want);
      }
      ::unlink(back.c_str());
    }
    ::unlink(f.ras.c_str());
  }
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
