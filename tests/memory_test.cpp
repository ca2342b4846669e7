// When memory runs out: every command ends with a message and status 1,
// writes nothing to standard output and is not killed by a signal. Large
// allocations are made to fail by a limit on the child's address space;
// small ones, which no limit can single out, through the allocation seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "convert_util.h"
#include "support/alloc_fault.h"
#include "test_util.h"

using namespace testutil;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A P6 image of 8000x4000 pixels (96 MB of rows) with far more than 256
// colours, so that it becomes a 24-bit raster of the same size.
[[maybe_unused]] const bytes& large_color_image() {
  static const bytes image = [] {
    bytes b = to_bytes("P6\n8000 4000\n255\n");
    const std::size_t header = b.size();
    b.resize(header + std::size_t{8000} * 4000 * 3);
    std::uint64_t x = 12345;
    for (std::size_t i = header; i + 8 <= b.size(); i += 8) {  // 96 MB: eight bytes a step
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&b[i], &x, 8);
    }
    return b;
  }();
  return image;
}

// A valid rasterfile of a 8000x12000 grey image (96 MB of image data) in the
// given type; run-length encoded, the data is short.
[[maybe_unused]] bytes large_raster(std::int32_t type) {
  const std::size_t size = std::size_t{8000} * 12000;
  bytes b;
  if (type == RT_STANDARD) {
    b = raster_header_bytes(8000, 12000, 8, static_cast<std::int32_t>(size), RT_STANDARD, RMT_NONE, 0);
    b.resize(b.size() + size, 0x5a);
  } else {
    // Runs of 256 bytes of 0x5a: three bytes each.
    const std::size_t groups = size / 256;
    b = raster_header_bytes(8000, 12000, 8, static_cast<std::int32_t>(groups * 3), RT_BYTE_ENCODED, RMT_NONE, 0);
    for (std::size_t i = 0; i < groups; ++i) b.insert(b.end(), {0x80, 0xff, 0x5a});
  }
  return b;
}

// A valid rasterfile of a 2x1 mapped image whose colour map holds 32 M
// colours (96 MB).
[[maybe_unused]] bytes large_colormap_raster() {
  const std::int32_t maplength = 3 * (32 << 20);
  bytes b = raster_header_bytes(2, 1, 8, 2, RT_STANDARD, RMT_EQUAL_RGB, maplength);
  b.resize(b.size() + static_cast<std::size_t>(maplength), 0x11);
  b.insert(b.end(), {0, 1});
  return b;
}

// A program and its arguments from words separated by spaces.
[[maybe_unused]] std::vector<std::string> command(const std::string& words) {
  std::vector<std::string> argv;
  std::size_t at = 0;
  for (std::size_t space; (space = words.find(' ', at)) != std::string::npos; at = space + 1) {
    argv.push_back(words.substr(at, space - at));
  }
  argv.push_back(words.substr(at));
  return argv;
}

struct limited_case {
  const char* what;
  std::string program;
  std::string input;  // a file of it
  std::uint64_t limit;    // address space of the limited run
  const char* message;    // of the limited run
  std::size_t out_size;   // of the run without a limit
};

TEST(Memory, ALimitBelowWhatTheImageNeedsEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#else
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process has too little address space to limit";
  const std::string csunras = CSUNRAS_PATH;
  const std::string dsunras = DSUNRAS_PATH;
  const std::string tintcut = TINTCUT_PATH " 16";
  const std::size_t image_bytes = std::size_t{8000} * 4000 * 3;
  // The inputs are written once, and read through standard input.
  const std::string color = temp_file(large_color_image());
  const std::string standard = temp_file(large_raster(RT_STANDARD));
  const std::string encoded = temp_file(large_raster(RT_BYTE_ENCODED));
  const std::string big_map = temp_file(large_colormap_raster());
  const std::string out = temp_file({});
  const limited_case cases[] = {
      // 96 MB of rows do not fit in 48 MB.
      {"csunras rows", csunras, color, 48 * kMiB, "csunras: out of memory\n", 32 + image_bytes},
      // The rows fit in 144 MB, the rows and a 96 MB raster do not.
      {"csunras raster", csunras, color, 144 * kMiB, "csunras: unable to create new pixrect\n",
       32 + image_bytes},
      // dsunras holds the 96 MB of the PGM it writes, whatever the layout.
      {"dsunras image, standard", dsunras, standard, 48 * kMiB, "dsunras: out of memory\n",
       std::size_t{8000} * 12000 + 18},
      {"dsunras image, encoded", dsunras, encoded, 48 * kMiB, "dsunras: out of memory\n",
       std::size_t{8000} * 12000 + 18},
      {"dsunras colour map", dsunras, big_map, 48 * kMiB, "dsunras: out of memory\n", 11 + 2},
      {"tintcut rows", tintcut, color, 48 * kMiB, "tintcut: out of memory\n", 17 + image_bytes},
  };
  for (const limited_case& c : cases) {
    const run_result limited = run_from_file(command(c.program), c.input, nullptr, c.limit);
    EXPECT_EQ(limited.status, 1) << c.what << ": " << limited.err;
    EXPECT_EQ(limited.err.substr(limited.err.size() - std::min(limited.err.size(), std::string(c.message).size())),
              c.message)
        << c.what;
    EXPECT_TRUE(limited.out.empty()) << c.what;
    std::vector<std::string> quiet = command(c.program);
    quiet.insert(quiet.begin() + 1, "-quiet");
    const run_result free_run = run_from_file(quiet, c.input, out.c_str());
    EXPECT_EQ(free_run.status, 0) << c.what << ": " << free_run.err;
    EXPECT_EQ(std::filesystem::file_size(out), c.out_size) << c.what;
  }
  // tintcut needs the rows and tables of a few MB: 96 MB of rows reduce
  // within 144 MB, as csunras's rows alone do.
  const run_result within = run_from_file({TINTCUT_PATH, "-quiet", "256"}, color, out.c_str(), 144 * kMiB);
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_EQ(std::filesystem::file_size(out), 17 + image_bytes);
  for (const std::string& file : {color, standard, encoded, big_map, out}) ::unlink(file.c_str());
#endif
}

// An 8000x4000 P6 image (96 MB) of 200 colours in no order: a colour-mapped
// raster whose run-length code is too long to be kept while it is measured.
[[maybe_unused]] bytes large_mapped_image() {
  bytes b = to_bytes("P6\n8000 4000\n255\n");
  const std::size_t header = b.size();
  b.resize(header + std::size_t{8000} * 4000 * 3);
  std::uint64_t x = 99;
  for (std::size_t i = header; i < b.size(); i += 3) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const auto k = static_cast<std::uint8_t>((x >> 20) % 200);
    b[i] = k;
    b[i + 1] = static_cast<std::uint8_t>(k * 7);
    b[i + 2] = static_cast<std::uint8_t>(255 - k);
  }
  return b;
}

// From a file, each command holds a block of rows, its tables and its output
// buffers, whatever the image's size: 96 MB images and rasterfiles, read in
// passes, within 128 MB of address space, and of resident memory within
// 3 MB over what a one-pixel image costs for csunras and dsunras (into a
// file or a pipe), 16 MB in all for tintcut's colour counts.
TEST(Memory, FilesAreConvertedInMemoryThatDoesNotGrowWithTheImage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#else
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process has too little address space to limit";
  const std::string color = temp_file(large_color_image(), ".ppm");
  const std::string mapped = temp_file(large_mapped_image(), ".ppm");
  const std::string standard = temp_file(large_raster(RT_STANDARD), ".ras");
  const std::string encoded = temp_file({}, ".ras");
  const std::string out = temp_file({});
  const std::size_t pixels = std::size_t{8000} * 4000;
  ASSERT_EQ(run({CSUNRAS_PATH, "-quiet", mapped}, {}, encoded.c_str()).status, 0);
  const std::string tiny = temp_file(to_bytes("P6 1 1 255\n\x01\x02\x03"), ".ppm");
  const std::string tiny_ras = temp_file({}, ".ras");
  ASSERT_EQ(run({CSUNRAS_PATH, "-quiet", tiny}, {}, tiny_ras.c_str()).status, 0);
  const long csunras_kb = run({CSUNRAS_PATH, "-quiet", tiny}, {}, out.c_str()).max_rss_kb;
  const long dsunras_kb = run({DSUNRAS_PATH, "-quiet", tiny_ras}, {}, out.c_str()).max_rss_kb;
  struct Case {
    std::vector<std::string> argv;
    std::uintmax_t out_size;
    long limit_kb;
    bool into_pipe = false;
  };
  const long blocks_kb = 3 * 1024;
  const Case cases[] = {
      {{CSUNRAS_PATH, "-quiet", color}, 32 + 3 * pixels, csunras_kb + blocks_kb},
      {{CSUNRAS_PATH, "-quiet", "-standard", color}, 32 + 3 * pixels, csunras_kb + blocks_kb},
      {{CSUNRAS_PATH, "-quiet", mapped}, std::filesystem::file_size(encoded), csunras_kb + blocks_kb},
      {{CSUNRAS_PATH, "-quiet", mapped}, std::filesystem::file_size(encoded), csunras_kb + blocks_kb, true},
      {{CSUNRAS_PATH, "-quiet", "-standard", mapped}, 32 + 768 + pixels, csunras_kb + blocks_kb},
      {{DSUNRAS_PATH, "-quiet", standard}, std::size_t{8000} * 12000 + 18, dsunras_kb + blocks_kb},
      {{DSUNRAS_PATH, "-quiet", encoded}, 17 + 3 * pixels, dsunras_kb + blocks_kb},
      {{TINTCUT_PATH, "-quiet", "64", color}, 17 + 3 * pixels, 16 * 1024},
      {{TINTCUT_PATH, "-quiet", "-dither", "16", mapped}, 17 + 3 * pixels, 16 * 1024},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.argv) what += " " + a;
    SCOPED_TRACE(what + (c.into_pipe ? " | ..." : " > file"));
    const run_result r = run(c.argv, {}, c.into_pipe ? nullptr : out.c_str(), 128 * kMiB);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.into_pipe ? r.out.size() : std::filesystem::file_size(out), c.out_size);
    EXPECT_LE(r.max_rss_kb, c.limit_kb);
  }
  for (const std::string& file : {tiny, tiny_ras}) ::unlink(file.c_str());
  for (const std::string& file : {color, mapped, standard, encoded, out}) ::unlink(file.c_str());
#endif
}

// The site the seam fails, for the hook below.
alloc_site g_failing_site = alloc_site::histogram;

bool fail_one_site(alloc_site site) { return site == g_failing_site; }

TEST(Memory, EachSmallAllocationThatFailsEndsTheConversion) {
  struct Case {
    alloc_site site;
    const char* image;
    const char* message;
  };
  const Case cases[] = {
      {alloc_site::histogram, "P3 2 1 255 1 2 3 4 5 6", "out of memory"},
      {alloc_site::hash, "P3 2 1 255 1 2 3 4 5 6", "out of memory"},
      {alloc_site::colormap, "P3 2 1 255 1 2 3 4 5 6", "out of memory"},
      {alloc_site::colormap, "P2 2 1 255 1 2", "out of memory"},
      // raster_dump gives -1 without its working buffer.
      {alloc_site::encoded, "P2 2 1 255 1 2", "error writing rasterfile"},
      {alloc_site::encoded, "P1 2 1 1 0", "error writing rasterfile"},
  };
  for (const Case& c : cases) {
    g_failing_site = c.site;
    tvk_set_alloc_fault_hook(fail_one_site);
    const run_result r = convert_in_process(to_bytes(c.image));
    tvk_set_alloc_fault_hook(nullptr);
    EXPECT_EQ(r.status, 1) << c.image;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.image << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.image;
    // Without the fault the same image converts.
    EXPECT_EQ(convert_in_process(to_bytes(c.image)).status, 0) << c.image;
  }
  // The standard layout needs no working buffer.
  g_failing_site = alloc_site::encoded;
  tvk_set_alloc_fault_hook(fail_one_site);
  const run_result standard = convert_in_process(to_bytes("P2 2 1 255 1 2"), RT_STANDARD);
  tvk_set_alloc_fault_hook(nullptr);
  EXPECT_EQ(standard.status, 0) << standard.err;
}

// A stream that fails is told from one that ends and from memory running out.
TEST(Memory, DsunrasNamesAReadErrorAsSuch) {
  const run_result r = run({"/bin/sh", "-c", std::string("exec ") + DSUNRAS_PATH + " < /"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dsunras: error reading the rasterfile: Is a directory\n");
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
