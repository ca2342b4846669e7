// Rasterfiles written by other programs (ImageMagick, GraphicsMagick and
// ffmpeg, run at test time) decode, through the reader and dsunras, to the
// pixels those programs decode them to. Where a program is missing the tests skip, except under CI, where
// a missing program is a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "support/tvk.h"
#include "test_util.h"

using namespace testutil;

namespace {

std::string find_tool(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The tool's path, or skips (fails under CI) when it is not installed.
#define REQUIRE_TOOL(var, name)                                                   \
  const std::string var = find_tool(name);                                        \
  if (var.empty()) {                                                              \
    if (std::getenv("CI") != nullptr) FAIL() << name << " is not installed";      \
    GTEST_SKIP() << name << " is not installed; install it to run this test";     \
  }

using rgb = std::array<std::uint32_t, 3>;

// A picture of a few colours, white and black among them.
bytes source_ppm(int width, int height) {
  const rgb colours[] = {{255, 255, 255}, {0, 0, 0}, {200, 30, 40}, {20, 180, 90}, {60, 70, 230}};
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  bytes out = to_bytes(header);
  for (int i = 0; i < width * height; ++i) {
    const rgb& c = colours[static_cast<std::size_t>((i * 7 + i / width) % 5)];
    for (auto v : c) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::vector<rgb> read_ppm(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  int cols = 0, rows = 0, format = 0;
  std::uint32_t maxval = 0;
  pixel_rows image = tvk_read_image(f, &cols, &rows, &maxval, &format);
  std::fclose(f);
  std::vector<rgb> out;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const pixel& p = image[static_cast<std::size_t>(r)][c];
      out.push_back({p.r * 255 / maxval, p.g * 255 / maxval, p.b * 255 / maxval});
    }
  }
  return out;
}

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

}  // namespace
