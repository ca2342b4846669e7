// Hostile input and failing output: every malformed file, truncated or
// mutated, and every failing stream ends with a message and status 1 (or a
// failure result from the reader), never a signal, never output after a
// failure, and never memory in proportion to a claim the input cannot back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "converter/converter.h"
#include "convert_util.h"
#include "test_util.h"

using namespace testutil;

namespace {

const std::string kCsunras = CSUNRAS_PATH;
const std::string kDsunras = DSUNRAS_PATH;

// The peak resident size of a run on a one-pixel image: the program's own
// footprint, which sanitizers and emulators enlarge.
long baseline_rss_kb(const std::string& program) {
  static long csunras = run({kCsunras}, to_bytes("P1 1 1 1")).max_rss_kb;
  static long dsunras = run({kDsunras}, run({kCsunras}, to_bytes("P1 1 1 1")).out).max_rss_kb;
  return program == "csunras" ? csunras : dsunras;
}

// Checks the end of a failed run of `program`: a message, status 1, nothing
// on standard output, and no more than a few MB beyond the program's own
// footprint, whatever the input claimed.
void expect_refused(const run_result& r, const std::string& program, const std::string& what) {
  EXPECT_EQ(r.status, 1) << what;
  EXPECT_TRUE(r.out.empty()) << what;
  EXPECT_EQ(r.err.rfind(program + ": ", 0), 0u) << what << ": " << r.err;
  EXPECT_EQ(r.err.find("memory"), std::string::npos) << what << ": " << r.err;
  EXPECT_LT(r.max_rss_kb, baseline_rss_kb(program) + 8 * 1024) << what;
}

// Where addresses are 32 bits, a claim of 10^10 pixels cannot even be
// addressed and is refused as too large before the data is read.
const char* const kHugeClaimFault =
    sizeof(std::size_t) == 4 ? "too large" : "unexpected end of file in row 0";

using namespace std::string_literals;

// Small valid images of every form, with no trailing whitespace and a last
// sample of one digit, so that every shorter prefix lacks data.
const std::string kValidPnm[] = {
    "P1\n# bits\n5 3\n10101 0 1 0 1 0\n111 0#x\n0"s,
    "P2 3 2 100\n0 50 100\n7 8 9"s,
    "P3\n2 2\n15\n1 2 3 15 0 7\n0 0 0 15 15 7"s,
    "P4\n10 2\n\x80\x40\x01\xff"s,
    "P5 3 2 255\n\x00\x80\xff\x01\x02\x03"s,
    "P6 2 2 1000\n\x03\xe8\x00\x00\x01\x00\x00\x10\x02\x00\x03\x00\x00\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06"s,
};

bytes valid_pnm(std::size_t i) { return to_bytes(kValidPnm[i]); }

TEST(HostilePnm, ValidFilesConvert) {
  for (std::size_t i = 0; i < std::size(kValidPnm); ++i) {
    const run_result r = run({kCsunras}, valid_pnm(i));
    EXPECT_EQ(r.status, 0) << i << ": " << r.err;
    EXPECT_FALSE(r.out.empty());
  }
}

TEST(HostilePnm, EveryTruncationIsRefused) {
  for (std::size_t i = 0; i < std::size(kValidPnm); ++i) {
    const bytes file = valid_pnm(i);
    for (std::size_t n = 0; n < file.size(); ++n) {
      expect_refused(run({kCsunras}, bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n))), "csunras",
                     "form " + std::to_string(i + 1) + " cut to " + std::to_string(n) + " bytes");
    }
  }
}


TEST(HostilePnm, EveryMutationConvertsOrIsRefused) {
  const std::string name = tvk_program_name();
  for (std::size_t i = 0; i < std::size(kValidPnm); ++i) {
    const bytes file = valid_pnm(i);
    for (std::size_t at = 0; at < file.size(); ++at) {
      for (const int kind : {0, 1, 2}) {
        bytes mutated = file;
        mutated[at] = kind == 0 ? static_cast<std::uint8_t>(~file[at]) : kind == 1 ? 0 : 0xff;
        if (mutated == file) continue;
        const run_result r = convert_in_process(mutated);
        const std::string what = "form " + std::to_string(i + 1) + " byte " + std::to_string(at) + " mutation " +
                                 std::to_string(kind);
        if (r.status == 0) {
          EXPECT_FALSE(r.out.empty()) << what;
        } else {
          EXPECT_EQ(r.status, 1) << what;
          EXPECT_TRUE(r.out.empty()) << what;
          EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << what << ": " << r.err;
          EXPECT_EQ(r.err.find("memory"), std::string::npos) << what << ": " << r.err;
        }
      }
    }
  }
}

struct PnmCase {
  const char* name;
  std::string data;
  const char* message;
};

TEST(HostilePnm, NamedFaults) {
  const PnmCase cases[] = {
      {"bad magic", "P0 1 1 255\n\x00"s, "bad magic number"},
      {"maxval 0", "P5 1 1 0\n\x00"s, "maxval 0 out of range"},
      {"maxval 65536", "P5 1 1 65536\n\x00\x00"s, "maxval 65536 out of range"},
      {"negative width", "P6 -3 1 255\nabc", "bad width"},
      {"non-numeric height", "P6 3 tall 255\nabc", "bad height"},
      {"oversized width", "P6 3000000000 1 255\nabc", "dimensions 3000000000x1 too large"},
      {"oversized height", "P2 1 99999999999999999999 255\n1", "too large"},
      {"huge claim, few bytes", "P6 100000 100000 255\nabcdefgh", kHugeClaimFault},
      {"huge plain claim", "P3 100000 100000 65535\n1 2 3 4", kHugeClaimFault},
      {"huge bilevel claim", "P4 2000000000 1000 \n\x01\x02", kHugeClaimFault},
      {"plain sample above maxval", "P2 2 1 9 3 10", "sample value 10 above maxval 9 at row 0 column 1"},
      {"raw sample above maxval", "P6 1 1 200\n\x01\xc9\x02"s, "sample value 201 above maxval 200"},
      {"raw wide sample above maxval", "P5 1 1 300\n\x01\x2d"s, "sample value 301 above maxval 300"},
      {"garbage in P1", "P1 3 1 1?0", "junk '?' in the image data at row 0 column 1"},
      {"binary garbage in P1", "P1 3 1 1\x01", "junk byte 0x01 in the image data at row 0 column 1"},
  };
  for (const auto& c : cases) {
    const run_result r = run({kCsunras}, to_bytes(c.data));
    expect_refused(r, "csunras", c.name);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

// --- Rasterfiles ---------------------------------------------------------------------

class HostileRaster : public ::testing::Test {
 protected:
  void SetUp() override {
    tvk_set_exit_handler([](int status) { throw fatal_exit{status}; });
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    tvk_set_exit_handler(nullptr);
  }
};

// Reads a whole rasterfile; true when every section was read. A refused
// code throws fatal_exit.
bool load(const bytes& file) {
  std::FILE* f = stream_of(file);
  raster_header h;
  colormap map;
  bool ok = false;
  try {
    if (raster_load_header(f, h) == 0 && raster_load_colormap(f, h, &map) == 0) {
      if (auto pr = raster_load_image(f, h)) {
        EXPECT_EQ(pr->bytes().size(), static_cast<std::size_t>(h.height) *
                                          static_cast<std::size_t>(pixrect_linebytes(h.width, h.depth)));
        ok = true;
      }
    }
  } catch (const fatal_exit&) {
  }
  std::fclose(f);
  return ok;
}

TEST_F(HostileRaster, TruncationsAndMutationsFailCleanly) {
  for (const bytes& file : valid_rasters()) {
    ASSERT_TRUE(load(file));
    for (std::size_t n = 0; n < file.size(); ++n) {
      // Every prefix lacks data, but for a byte-encoded file whose cut falls
      // in the image data, which is refused too as the length is not there.
      EXPECT_FALSE(load(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    }
    for (std::size_t at = 0; at < file.size(); ++at) {
      for (const std::uint8_t value : {static_cast<std::uint8_t>(~file[at]), std::uint8_t{0}, std::uint8_t{0xff}}) {
        bytes mutated = file;
        mutated[at] = value;
        load(mutated);  // either result; no crash, no leak, no overrun
      }
    }
  }
}

TEST_F(HostileRaster, LargestExpansionDecodes) {
  // Every three bytes stand for 256: the most an encoded byte can claim.
  bytes encoded;
  for (int i = 0; i < 1024; ++i) encoded.insert(encoded.end(), {0x80, 0xff, static_cast<std::uint8_t>(i)});
  bytes file = raster_header_bytes(256, 1024, 8, static_cast<std::int32_t>(encoded.size()), RT_BYTE_ENCODED, 0, 0);
  file.insert(file.end(), encoded.begin(), encoded.end());
  EXPECT_TRUE(load(file));
}

// A header followed by 40 bytes of data.
bytes header_only(std::int32_t width, std::int32_t height, std::int32_t depth, std::int32_t length,
                  std::int32_t type, std::int32_t maptype, std::int32_t maplength) {
  bytes file = raster_header_bytes(width, height, depth, length, type, maptype, maplength);
  for (int i = 0; i < 40; ++i) file.push_back(static_cast<std::uint8_t>(i));
  return file;
}

// Claims that a tiny file cannot back: refused by dsunras with a message,
// within a few MB.
TEST(HostileRasterClaims, TinyFilesClaimingHugeSections) {
  const struct {
    const char* name;
    bytes file;
    const char* message;
  } cases[] = {
      {"length 0x7fffffff", header_only(40, 40, 8, 0x7fffffff, RT_BYTE_ENCODED, 0, 0), "unexpected end of file in the image data"},
      {"negative length", header_only(4, 4, 8, -1, RT_BYTE_ENCODED, 0, 0), "bad image data length -1"},
      {"huge standard image", header_only(40000, 40000, 8, 0, RT_STANDARD, 0, 0), "unexpected end of file in the image data"},
      {"huge encoded image", header_only(40000, 40000, 8, 0x7ffffff0, RT_BYTE_ENCODED, 0, 0), "unexpected end of file in the image data"},
      {"huge map", header_only(4, 4, 8, 16, RT_STANDARD, RMT_EQUAL_RGB, 0x7fffffff), "unexpected end of file in the colour map"},
      {"negative map length", header_only(4, 4, 8, 16, RT_STANDARD, RMT_EQUAL_RGB, -768), "bad colour map length"},
      {"unknown map type", header_only(4, 4, 8, 16, RT_STANDARD, 3, 3), "unknown colormap type"},
      {"size beyond 32 bits", header_only(70000, 70000, 8, 0, RT_STANDARD, 0, 0), "bad image size"},
  };
  for (const auto& c : cases) {
    const run_result r = run({kDsunras}, c.file);
    expect_refused(r, "dsunras", c.name);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
}

// --- Failing streams ---------------------------------------------------------------------

TEST(FailingStreams, OutputAndInputFailuresAreReported) {
  const bytes image = to_bytes("P1 3 2 101010");
  const bytes ras = run({kCsunras}, image).out;
  for (const char* out : {"/dev/full", kClosedPipe}) {
    const run_result c = run({kCsunras}, image, out);
    EXPECT_EQ(c.status, 1) << out;
    EXPECT_EQ(c.err, "csunras: error writing rasterfile\n") << out;
    const run_result d = run({kDsunras}, ras, out);
    EXPECT_EQ(d.status, 1) << out;
    EXPECT_EQ(d.err, "dsunras: error writing PNM image\n") << out;
  }
  // A directory, and a file whose reads fail.
  EXPECT_EQ(run({kCsunras, "/tmp"}).err, "csunras: /tmp: Is a directory\n");
  EXPECT_EQ(run({kCsunras}, {}, nullptr).status, 1);
  const run_result unreadable = run({kCsunras, "/proc/self/mem"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "csunras: error reading the image: Input/output error\n");
  EXPECT_TRUE(unreadable.out.empty());
}

}  // namespace
