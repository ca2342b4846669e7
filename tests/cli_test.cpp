// End-to-end runs of the built csunras: options, input, whole output bytes,
// messages and exit status.
#include <gtest/gtest.h>

#include <string>

#include "support/tvk.h"
#include "test_util.h"

using namespace testutil;

namespace {

// CSUNRAS_PATH and DSUNRAS_PATH have to expand to string literals. The tests start the programs at
// these paths as separate processes, so they see just what a user would: bytes, messages and exit
// status.
const std::string kCsunras = CSUNRAS_PATH;
const std::string kDsunras = DSUNRAS_PATH;
// The text includes its final newline because standard error is compared whole, so any extra
// message next to the usage line makes a case fail.
const std::string kUsage = "usage: csunras [-standard|-rle] [pnmfile]\n";

// Bytes in one stored row: the row's bits are rounded up to whole 16-bit words. A width of 17 at
// depth 1 gives 32 / 16 * 2 = 4 bytes, and a width of 257 at depth 24 gives 6183 / 16 * 2 = 772.
std::size_t linebytes(int width, int depth) { return static_cast<std::size_t>((width * depth + 15) / 16 * 2); }

// The rows pack to a0 00 and 40 00. The fixed size check in Args depends on these bytes, so a
// change of picture needs a fresh look at that number.
const bytes kSmallPbm = to_bytes("P1\n3 2\n1 0 1\n0 1 0\n");

// --- Options and input --------------------------------------------------------

struct ArgsCase {
  // Becomes the last part of the test's name, so it may hold only characters that GoogleTest
  // accepts there, and no two cases may share a name.
  const char* name;
  std::vector<std::string> args;  // "FILE" stands for a readable image
  int status;
  int type;  // the type word written, when status is 0
  std::string err;  // expected standard error, whole
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as a dump of raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class Args : public ::testing::TestWithParam<ArgsCase> {};

// Runs one row of the table below. A successful run is judged by size and type word, a refused one
// by having written no output at all.
TEST_P(Args, BehaveAsDocumented) {
  const auto& c = GetParam();
  const std::string file = temp_file(kSmallPbm, ".pbm");
  std::vector<std::string> argv = {kCsunras};
  for (const auto& a : c.args) argv.push_back(a == "FILE" ? file : a);
  // Standard input carries the same image as the file, so the expected size holds whichever source
  // the arguments select.
  const run_result r = run(argv, kSmallPbm);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (c.status == 0) {
    // This is 32 header bytes plus two rows of 2 bytes. Neither row has a byte 80 or a run worth
    // encoding, so run-length data is as long as plain data and one size serves both types. The
    // assert must precede the read at offset 20.
    ASSERT_EQ(r.out.size(), 36u);
    // The header is eight big-endian 32-bit words, and the type is the sixth, hence offset 20: 1
    // is standard, 2 is run-length encoded.
    EXPECT_EQ(be32(r.out, 20), static_cast<std::uint32_t>(c.type));
  } else {
    EXPECT_TRUE(r.out.empty());
  }
}

// The rows fix the rules of the command line: the last of -standard and -rle wins, unique prefixes
// are accepted, options stop at the first operand, and a first file that cannot be opened is
// reported ahead of a surplus second one. The lambda at the end turns each case's name into the
// test's name.
INSTANTIATE_TEST_SUITE_P(
    Table, Args,
    ::testing::Values(
        ArgsCase{"NoArgumentsReadsStdinEncoded", {}, 0, 2, ""},
        ArgsCase{"LoneDashIsStdin", {"-"}, 0, 2, ""},
        ArgsCase{"StandardThenRle", {"-standard", "-rle", "FILE"}, 0, 2, ""},
        ArgsCase{"RleThenStandard", {"-rle", "-standard", "FILE"}, 0, 1, ""},
        ArgsCase{"Abbreviations", {"-s", "-st"}, 0, 1, ""},
        ArgsCase{"AbbreviatedRle", {"-s", "-r", "-"}, 0, 2, ""},
        ArgsCase{"OptionsEndAtLoneDash", {"-s", "-"}, 0, 1, ""},
        ArgsCase{"UnknownOption", {"-x"}, 1, 0, kUsage},
        ArgsCase{"UnknownOptionBeforeFile", {"-standardx", "FILE"}, 1, 0, kUsage},
        ArgsCase{"DoubleDash", {"--", "FILE"}, 1, 0, kUsage},
        ArgsCase{"OptionAfterFile", {"FILE", "-rle"}, 1, 0, kUsage},
        ArgsCase{"TwoFiles", {"FILE", "FILE"}, 1, 0, kUsage},
        ArgsCase{"MissingFileComesFirst", {"/nonexistent/a.pbm", "FILE"}, 1, 0,
                 "csunras: /nonexistent/a.pbm: No such file or directory\n"},
        ArgsCase{"DirectoryIsNoImage", {"/"}, 1, 0, "csunras: /: Is a directory\n"},
        ArgsCase{"QuietAmongOptions", {"-s", "-quiet", "-r", "-q", "FILE"}, 0, 2, ""},
        ArgsCase{"QuietAfterFile", {"FILE", "-quiet"}, 1, 0, kUsage},
        ArgsCase{"QuietKeepsErrors", {"-q", "/nonexistent/a.pbm"}, 1, 0,
                 "csunras: /nonexistent/a.pbm: No such file or directory\n"},
        ArgsCase{"QuietKeepsUsage", {"-qu", "-x"}, 1, 0, kUsage}),
    [](const auto& i) { return std::string(i.param.name); });

// --- Options every command takes -------------------------------------------------

TEST(CommonOptions, VersionAndHelpGoToStandardOutputAndExitZero) {
  // One command line with the output it must give. The args may not be empty, because the failure
  // label below reads args[0].
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // the first lines expected; "" ends the check
  };
  // The version macro is joined to the text by literal concatenation, so it must be a quoted
  // string.
  const std::string csunras_version = "csunras " SUNRAS_EXPECTED_VERSION;
  const std::string dsunras_version = "dsunras " SUNRAS_EXPECTED_VERSION;
  // Entries are compared as prefixes, so the wording after an option's name is free to change, but
  // the number and order of the lines are not.
  const std::vector<std::string> csunras_help = {
      "usage: csunras [-standard|-rle] [pnmfile]", "  -standard", "  -rle", "  -quiet", "  -version",
      "  -help"};
  const std::vector<std::string> dsunras_help = {"usage: dsunras [-plain] [rasfile]", "  -plain", "  -quiet",
                                                 "  -version", "  -help"};
  // Some rows mix in other arguments to fix precedence: -vers answers although the file named
  // after it does not exist, and --help answers although an unknown option stands before it.
  const Case cases[] = {
      {kCsunras, {"-version"}, {csunras_version}},
      {kCsunras, {"-v"}, {csunras_version}},
      {kCsunras, {"-s", "-vers", "FILE-NOT-READ"}, {csunras_version}},
      {kDsunras, {"-version"}, {dsunras_version}},
      {kCsunras, {"--version"}, {csunras_version}},
      {kDsunras, {"--version"}, {dsunras_version}},
      {kCsunras, {"-help"}, csunras_help},
      {kCsunras, {"--help"}, csunras_help},
      {kCsunras, {"-h"}, csunras_help},
      {kCsunras, {"-bogus", "--help"}, csunras_help},
      {kDsunras, {"--help"}, dsunras_help},
      {kDsunras, {"-he"}, dsunras_help},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {c.command};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run(argv, kSmallPbm);
    const std::string what = argv[0] + " " + c.args[0];
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    const std::string out(r.out.begin(), r.out.end());
    // Start of the line being checked. It moves past one newline per expected line and so ends up
    // counting all output accounted for.
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const std::size_t end = out.find('\n', at);
      // An assert, because without a newline the next start would be computed from npos.
      ASSERT_NE(end, std::string::npos) << what << ": " << out;
      EXPECT_EQ(out.substr(at, line.size()), line) << what << ": " << out;
      at = end + 1;
    }
    // Equality holds only if the last expected line ends in a newline and nothing follows it.
    EXPECT_EQ(at, out.size()) << what << ": nothing more than the expected lines: " << out;
  }
}

// On Linux, writes to /dev/full fail with "no space left". Small output usually sits in a buffer
// until it is flushed, so the program has to check that flush before it may exit with 0.
TEST(CommonOptions, VersionToAFullDiskFails) {
  const run_result r = run({kCsunras, "-version"}, {}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "csunras: error writing to standard output\n");
}

// First shows that the image does cause notes, as silence would otherwise prove nothing, then that
// -quiet removes them without touching the output bytes or the error messages.
TEST(CommonOptions, QuietSilencesProgressNotesOnly) {
  // Sixteen-bit colour of three colours: the colour analysis notes and the
  // rescaling note.
  const bytes image = make_pnm(6, 5, 3, 65535, pattern(5, 3, 65535, 3));
  const run_result noisy = run({kCsunras}, image);
  ASSERT_EQ(noisy.status, 0);
  EXPECT_EQ(noisy.err,
            "csunras: computing colormap...\ncsunras: 3 colors found\n"
            "csunras: maxval is not 255 - automatically rescaling colors\n");
  for (const char* quiet : {"-quiet", "-q", "-qui"}) {
    const run_result r = run({kCsunras, quiet, "-s"}, image);
    EXPECT_EQ(r.status, 0) << quiet;
    EXPECT_EQ(r.err, "") << quiet;
    // The same conversion without -quiet is the reference, so the option may not alter a single
    // output byte.
    EXPECT_EQ(r.out, run({kCsunras, "-s"}, image).out) << quiet;
  }
  // A row of this image needs 6 sample bytes and only 3 are there, so the error names row 0 and
  // must appear in spite of -quiet.
  const run_result bad = run({kCsunras, "-quiet"}, to_bytes("P6 2 2 255\nabc"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "csunras: unexpected end of file in row 0\n");
  const run_result dquiet = run({kDsunras, "-quiet"}, to_bytes("junk"));
  EXPECT_EQ(dquiet.err, "dsunras: bad magic number - not a rasterfile\n");
}

// --- Bilevel images -------------------------------------------------------------

TEST(Bilevel, GoldenBytes) {
  // 16 wide: rows of exactly 2 bytes; 8 wide: second byte 0; 1 wide: bit 7.
  const std::string sixteen = "P1 16 2 1000000000000001 0111111111111110";
  // The header words are magic, width, height, depth, data length, type, map type and map length.
  // A PBM 1 is black and becomes a set bit, so the first row packs to 80 01.
  EXPECT_EQ(run({kCsunras, "-s"}, to_bytes(sixteen)).out,
            hex("59 a6 6a 95 00 00 00 10 00 00 00 02 00 00 00 01 00 00 00 04 00 00 00 01 00 00 00 00 00 00 00 00"
                " 80 01 7f fe"));
  // The eight pixels fill one byte, 81, and a zero byte completes the 16-bit word, which makes the
  // length word 2.
  EXPECT_EQ(run({kCsunras, "-s"}, to_bytes("P1 8 1 10000001")).out,
            hex("59 a6 6a 95 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 00"
                " 81 00"));
  // Byte 80 introduces a run in the encoded form, so a literal 80 is written as 80 00. Each row,
  // 80 and its pad 00, therefore takes three bytes, and the length word holds the encoded 9 rather
  // than the plain 6.
  EXPECT_EQ(run({kCsunras}, to_bytes("P1 1 3 1 1 1")).out,
            hex("59 a6 6a 95 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 09 00 00 00 02 00 00 00 00 00 00 00 00"
                " 80 00 00 80 00 00 80 00 00"));
}

// Builds the packed rows independently and compares them for the plain and raw input forms and
// both output types. Widths 1 to 40 cross the word boundaries at 16 and 32, where padding errors
// would show.
TEST(Bilevel, EveryWidthPacksMostSignificantBitFirstWithZeroPads) {
  for (int width = 1; width <= 40; ++width) {
    const int height = 3;
    const auto px = pattern(width, height, 1, 2);
    // Starting from zeros means that pad bits, which the loop never touches, are required to be 0.
    bytes want(linebytes(width, 1) * height, 0);
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        // Sample 0 is black and sets a bit. Column 10, for instance, falls in byte 1 with mask 80
        // >> 2 = 20 hex.
        if (px[static_cast<std::size_t>(r * width + c)][0] == 0) {
          want[static_cast<std::size_t>(r) * linebytes(width, 1) + static_cast<std::size_t>(c / 8)] |=
              static_cast<std::uint8_t>(0x80 >> (c % 8));
        }
      }
    }
    for (const int form : {1, 4}) {
      for (const char* type : {"-rle", "-standard"}) {
        const run_result run_out = run({kCsunras, type}, make_pnm(form, width, height, 1, px));
        ASSERT_EQ(run_out.status, 0) << run_out.err;
        EXPECT_EQ(run_out.err, "");
        // The decoded image is compared, not the raw output, so the same expected rows serve
        // encoded and standard files.
        const decoded_raster d = decode_raster(run_out.out);
        SCOPED_TRACE(testing::Message() << "P" << form << " width " << width << " " << type);
        EXPECT_EQ(d.width, width);
        EXPECT_EQ(d.height, height);
        EXPECT_EQ(d.depth, 1);
        EXPECT_EQ(d.type, std::string(type) == "-rle" ? 2 : 1);
        EXPECT_EQ(d.maptype, 0);
        EXPECT_EQ(d.maplength, 0);
        EXPECT_EQ(d.image, want) << first_difference(d.image, want);
      }
    }
  }
}

// --- Greyscale and colour ----------------------------------------------------------

// Checks every pixel of a converted image against its source after the
// documented rescale, and the rescaling notice.
void check_conversion(int form, std::uint32_t maxval, std::uint32_t colours, const char* type,
                      int width = 13, int height = 23) {
  // At the default size there are 13 * 23 = 299 pixels, enough for 299 different colours and thus
  // for more than a 256-entry map can hold.
  const auto px = pattern(width, height, maxval, colours);
  const run_result r = run({kCsunras, type}, make_pnm(form, width, height, maxval, px));
  SCOPED_TRACE(testing::Message() << "P" << form << " maxval " << maxval << " colours " << colours << " " << type);
  ASSERT_EQ(r.status, 0) << r.err;
  const decoded_raster d = decode_raster(r.out);
  const bool color = form == 3 || form == 6;
  // Searched for rather than compared whole, because colour input also produces notes about the
  // colormap.
  const bool notice = r.err.find("maxval is not 255 - automatically rescaling colors") != std::string::npos;
  // Rescaling is announced for maxvals above 255, except when the result is bilevel, where no
  // sample values are stored.
  EXPECT_EQ(notice, maxval > 255 && d.depth != 1);
  const std::size_t lb = linebytes(width, d.depth);
  const std::vector<rgb> want_all = converted_pixels(form, maxval, px);
  if (!color) {
    // Grey output has a map of three 256-byte planes, each an identity ramp, so a pixel's index
    // equals its grey level. The size is asserted first because the loop reads all 768 entries.
    ASSERT_EQ(d.map.size(), 768u);
    for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ(d.map[i], i % 256) << "identity grey ramp";
  }
  // The depth the program chose decides how a pixel is read back, so one loop covers grey,
  // bilevel, mapped and 24-bit results.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const rgb& want = want_all[static_cast<std::size_t>(y * width + x)];
      const std::size_t at = static_cast<std::size_t>(y) * lb;
      rgb have{};
      if (!color) {
        ASSERT_EQ(d.depth, 8);
        have.fill(d.image[at + static_cast<std::size_t>(x)]);
      } else if (d.depth == 24) {
        EXPECT_EQ(d.type, 1);
        const std::size_t k = at + 3 * static_cast<std::size_t>(x);
        have = {d.image[k + 2], d.image[k + 1], d.image[k]};  // blue, green, red
      } else if (d.depth == 8) {
        // The map is stored as planes, all reds, then greens, then blues, so the parts of entry i
        // lie 256 bytes apart.
        const std::size_t i = d.image[at + static_cast<std::size_t>(x)];
        have = {d.map[i], d.map[256 + i], d.map[512 + i]};
      } else {
        ASSERT_EQ(d.depth, 1);
        // The leftmost pixel is the highest bit: column 10 is bit 5 of byte 1. A set bit means
        // black.
        const bool black = (d.image[at + static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1;
        have.fill(black ? 0 : 255);
      }
      // The assert stops at the first wrong pixel, which keeps a broken large image from printing
      // a message per pixel. It leaves this helper only, and the calling test goes on.
      ASSERT_EQ(have, want) << "at row " << y << " column " << x;
    }
  }
}

// The maxvals lie on both sides of 255, where samples start to need two bytes in raw files and the
// rescaling note appears. The colour counts aim at the bilevel, mapped and 24-bit outputs.
TEST(Conversion, EveryFormAndMaxval) {
  for (const std::uint32_t maxval : {1u, 15u, 100u, 255u, 256u, 1000u, 65535u}) {
    for (const char* type : {"-rle", "-standard"}) {
      for (const int form : {2, 5}) check_conversion(form, maxval, 299, type);
      for (const int form : {3, 6}) {
        check_conversion(form, maxval, 2, type);     // white/black or a few colours
        check_conversion(form, maxval, 200, type);   // mapped where maxval allows
        check_conversion(form, maxval, 299, type);   // 24-bit where maxval allows
      }
    }
  }
}

// Images of a million pixels or more are counted and packed in parts; the
// parts must join seamlessly, odd row padding included.
TEST(Conversion, LargeImagesAreConvertedWhole) {
  // This makes 1,052,651 pixels. The odd width leaves a pad byte in each row at depth 8 (1031 to
  // 1032) and at depth 24 (3093 to 3094).
  const int width = 1031, height = 1021;
  check_conversion(5, 1000, 299, "-rle", width, height);
  check_conversion(6, 255, 2, "-rle", width, height);
  check_conversion(6, 255, 200, "-standard", width, height);
  check_conversion(6, 65535, 299, "-rle", width, height);
  // The bilevel image goes through dsunras and back, since check_conversion treats any form other
  // than 3 and 6 as grey and would demand a map.
  const bytes pbm = make_pnm(4, width, height, 1, pattern(width, height, 1, 2));
  const run_result r = run({kCsunras}, pbm);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pnm_pixels(run({kDsunras}, r.out).out), pnm_pixels(pbm));
}

TEST(Conversion, GreyAtMaxval255IsCopiedByteForByte) {
  // The length is given because the samples contain a zero byte, at which a plain C string would
  // end: 11 header characters and 4 samples make 15.
  const bytes pnm = to_bytes(std::string("P5 4 1 255\n\x00\x80\xff\x07", 15));
  const run_result r = run({kCsunras, "-s"}, pnm);
  ASSERT_EQ(r.out.size(), 32u + 768 + 4);
  // Pixel data starts at 800, after the 32-byte header and the 768-byte map.
  EXPECT_EQ(bytes(r.out.begin() + 800, r.out.end()), hex("00 80 ff 07"));
  EXPECT_EQ(r.err, "");
}

TEST(Conversion, TypicalColourImage) {
  // Three colours, none of them white or black.
  const bytes pnm = to_bytes("P3 3 2 255  10 20 30  40 50 60  70 80 90\n 70 80 90 70 80 90 10 20 30");
  const run_result r = run({kCsunras}, pnm);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "csunras: computing colormap...\ncsunras: 3 colors found\n");
  const decoded_raster d = decode_raster(r.out);
  EXPECT_EQ(d.depth, 8);
  EXPECT_EQ(d.type, 2);
  EXPECT_EQ(d.maptype, 1);
  EXPECT_EQ(d.maplength, 768);
  // Entry 0 is white and entry 1 black, although the image uses neither, and its own colours
  // follow from entry 2. Unused entries stay 0.
  bytes red(256, 0), green(256, 0), blue(256, 0);
  red[0] = green[0] = blue[0] = 255;
  red[2] = 10, green[2] = 20, blue[2] = 30;
  red[3] = 40, green[3] = 50, blue[3] = 60;
  red[4] = 70, green[4] = 80, blue[4] = 90;
  bytes map = red;
  map.insert(map.end(), green.begin(), green.end());
  map.insert(map.end(), blue.begin(), blue.end());
  EXPECT_EQ(d.map, map);
  // Each row holds three indices and one pad byte.
  EXPECT_EQ(d.image, hex("02 03 04 00 04 04 02 00"));
  // The encoded bytes equal the plain ones here: there is no byte 80, and the run of two 04 bytes
  // is too short to be worth encoding.
  EXPECT_EQ(bytes(r.out.begin() + 800, r.out.end()), hex("02 03 04 00 04 04 02 00"));
}

TEST(Conversion, TooManyColoursIs24BitStandardEvenWithRle) {
  const int width = 257;
  std::vector<rgb> px;
  // Red counts from 0 to 255 and green steps to 1 for the last pixel, which gives 257 distinct
  // colours, one more than a map can hold.
  for (std::uint32_t i = 0; i < width; ++i) px.push_back({i % 256, i / 256, 9});
  const run_result r = run({kCsunras, "-rle"}, make_pnm(6, width, 1, 255, px));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "csunras: computing colormap...\n"
            "csunras: Too many colors - proceeding to write a 24-bit non-mapped\n"
            "csunras: rasterfile.  If you want 8 bits, try doing a 'tintcut 256'.\n");
  const decoded_raster d = decode_raster(r.out);
  EXPECT_EQ(d.depth, 24);
  EXPECT_EQ(d.type, 1);
  EXPECT_EQ(d.maptype, 0);
  // The first two pixels are (0, 0, 9) and (1, 0, 9), stored blue first.
  EXPECT_EQ(bytes(d.image.begin(), d.image.begin() + 6), hex("09 00 00 09 00 01"));
  EXPECT_EQ(d.image.size(), 772u);  // 771 pixel bytes and one pad byte
  EXPECT_EQ(d.image.back(), 0);
}

// The colours are still counted and reported, but white and black alone need no map. White, black,
// white gives the bits 010, which is 40 hex.
TEST(Conversion, MaxvalOneWhiteAndBlackIsBilevel) {
  const run_result r = run({kCsunras, "-s"}, to_bytes("P3 3 1 1  1 1 1  0 0 0  1 1 1"));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "csunras: computing colormap...\ncsunras: 2 colors found\n");
  const decoded_raster d = decode_raster(r.out);
  EXPECT_EQ(d.depth, 1);
  EXPECT_EQ(d.maptype, 0);
  EXPECT_EQ(d.image, hex("40 00"));
}

// --- dsunras ----------------------------------------------------------------------------

TEST(Dsunras, GivesBackWhatCsunrasWrote) {
  // An odd width puts padding at the end of the rows, which dsunras must skip.
  const int width = 11, height = 5;
  for (const std::uint32_t maxval : {1u, 15u, 100u, 255u, 256u, 1000u, 65535u}) {
    for (const int form : {1, 2, 3, 4, 5, 6}) {
      // The PBM forms carry no maxval, so they make sense only with 1.
      if ((form == 1 || form == 4) && maxval != 1) continue;
      for (const std::uint32_t colours : {2u, 40u, 300u}) {
        const auto px = pattern(width, height, maxval, colours);
        for (const char* type : {"-rle", "-standard"}) {
          SCOPED_TRACE(testing::Message() << "P" << form << " maxval " << maxval << " colours " << colours << " " << type);
          // An empty file to receive csunras's output. dsunras then opens it by name, so this also
          // exercises its file argument.
          const std::string ras = temp_file({});
          ASSERT_EQ(run({kCsunras, type}, make_pnm(form, width, height, maxval, px), ras.c_str()).status, 0);
          const run_result back = run({kDsunras, ras});
          ::unlink(ras.c_str());
          ASSERT_EQ(back.status, 0) << back.err;
          EXPECT_EQ(back.err, "");
          // The source is compared after rescaling, because a rasterfile keeps 8 bits per sample
          // and larger maxvals cannot come back exactly.
          EXPECT_EQ(pnm_pixels(back.out), converted_pixels(form, maxval, px));
        }
      }
    }
  }
}

TEST(Dsunras, PicksTheFormFromWhatTheFileHolds) {
  struct Case {
    const char* pnm;
    int format;
  } cases[] = {{"P1 3 1 101", RPBM_FORMAT},                         // depth 1, no map
               {"P2 2 1 255 7 9", RPGM_FORMAT},                     // grey ramp map
               {"P3 2 1 255 9 9 9 50 50 50", RPGM_FORMAT},           // all map entries grey
               {"P3 2 1 255 9 8 7 1 2 3", RPPM_FORMAT},              // coloured map
               {"P3 1 1 255 255 255 255", RPBM_FORMAT}};             // white only: depth 1
  for (const auto& c : cases) {
    const std::string ras = temp_file({});
    run({kCsunras}, to_bytes(c.pnm), ras.c_str());
    int format = 0;
    const run_result back = run({kDsunras, ras});
    pnm_pixels(back.out, &format);
    EXPECT_EQ(format, c.format) << c.pnm;
    // The plain formats are numbered three below their raw counterparts, P1 to P3 against P4 to
    // P6, hence the subtraction below.
    const run_result plain = run({kDsunras, "-p", ras});
    pnm_pixels(plain.out, &format);
    EXPECT_EQ(format, c.format - 3) << c.pnm << " with -plain";
    EXPECT_EQ(pnm_pixels(plain.out), pnm_pixels(back.out));
    ::unlink(ras.c_str());
  }
  EXPECT_EQ(run({kDsunras, "-plain"}, run({kCsunras}, to_bytes("P1 3 2 101 010")).out).out,
            to_bytes("P1\n3 2\n1 0 1\n0 1 0\n"));
}

// A rasterfile built field by field.
bytes raster_file(std::int32_t width, std::int32_t height, std::int32_t depth, std::int32_t type,
                  std::int32_t maptype, const bytes& map, const bytes& data) {
  // The length words are taken from the vectors, so the header agrees with the bytes given even
  // when those are too few for the stated size.
  bytes out = raster_header_bytes(width, height, depth, static_cast<std::int32_t>(data.size()), type,
                                  maptype, static_cast<std::int32_t>(map.size()));
  out.insert(out.end(), map.begin(), map.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Cuts b to its first n bytes. n must not exceed the size, since resize would then append zeros
// instead.
bytes truncated(bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// True-colour rows of every width around the sixteen-byte blocks the byte
// order is turned in, both orders, both depths, and a width whose rows
// need a pad byte: each pixel's samples come out red, green, blue.
TEST(Dsunras, TrueColourRowsOfEveryWidth) {
  for (const int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 21, 33, 40}) {
    for (const std::int32_t depth : {24, 32}) {
      for (const std::int32_t type : {1, 3}) {  // blue first, red first
        SCOPED_TRACE(testing::Message() << "width " << width << " depth " << depth << " type " << type);
        const int height = 3;
        const std::size_t pixel_bytes = static_cast<std::size_t>(depth) / 8;
        // Rows are padded to an even number of bytes: one pixel at depth 24 takes 3 bytes and is
        // stored in 4.
        const std::size_t linebytes = (static_cast<std::size_t>(width) * pixel_bytes + 1) / 2 * 2;
        bytes data(linebytes * height, 0);
        std::vector<rgb> want;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            // Each channel follows its own formula, so swapped channels or a shifted pixel change
            // the result.
            const rgb p = {static_cast<std::uint32_t>((x * 7 + y) % 256), static_cast<std::uint32_t>((x * 13 + 50 * y) % 256),
                           static_cast<std::uint32_t>((x * 29 + 100 + y) % 256)};
            want.push_back(p);
            // The last term is 0 at depth 24 and 1 at depth 32, where an unused byte comes before
            // the three samples.
            std::uint8_t* at = data.data() + static_cast<std::size_t>(y) * linebytes + static_cast<std::size_t>(x) * pixel_bytes + (pixel_bytes - 3);
            for (std::size_t a = 0; a < 3; ++a) at[a] = static_cast<std::uint8_t>(type == 3 ? p[a] : p[2 - a]);
          }
        }
        const run_result r = run({kDsunras}, raster_file(width, height, depth, type, 0, {}, data));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pnm_pixels(r.out), want);
      }
    }
  }
}

TEST(Dsunras, DepthsAndByteOrders) {
  // Two pixels at depth 24 and 32, as blue-green-red and as red-green-blue.
  const bytes bgr = hex("01 02 03 04 05 06");
  EXPECT_EQ(pnm_pixels(run({kDsunras}, raster_file(2, 1, 24, 1, 0, {}, bgr)).out),
            (std::vector<rgb>{{3, 2, 1}, {6, 5, 4}}));
  EXPECT_EQ(pnm_pixels(run({kDsunras}, raster_file(2, 1, 24, 3, 0, {}, bgr)).out),
            (std::vector<rgb>{{1, 2, 3}, {4, 5, 6}}));
  const bytes xbgr = hex("ff 01 02 03 ff 04 05 06");
  // Type 2 is run-length encoded, but these bytes contain no 80, so they decode to themselves. The
  // ff bytes must not turn up in any pixel.
  EXPECT_EQ(pnm_pixels(run({kDsunras}, raster_file(2, 1, 32, 2, 0, {}, hex("ff 01 02 03 ff 04 05 06"))).out),
            (std::vector<rgb>{{3, 2, 1}, {6, 5, 4}}));
  EXPECT_EQ(pnm_pixels(run({kDsunras}, raster_file(2, 1, 32, 3, 0, {}, xbgr)).out),
            (std::vector<rgb>{{1, 2, 3}, {4, 5, 6}}));
  // Depth 1 with a two-entry map.
  EXPECT_EQ(pnm_pixels(run({kDsunras}, raster_file(2, 1, 1, 1, 1, hex("0a 0b 0c 0d 0e 0f"), hex("40 00"))).out),
            (std::vector<rgb>{{10, 12, 14}, {11, 13, 15}}));
}

// Each file breaks one rule, and the empty output shows that the problem is found before any of
// the image is written. The short map is cut at 35 bytes: the 32-byte header and 3 of the 6 map
// bytes.
TEST(Dsunras, RefusesWhatItCannotShowWithNothingWritten) {
  struct Case {
    const char* name;
    bytes file;
    const char* message;
  } cases[] = {
      {"empty", {}, "unexpected end of file in the rasterfile header"},
      {"not a rasterfile", to_bytes("P6 1 1 255 abc and more bytes than a header has"), "bad magic number - not a rasterfile"},
      {"index beyond map", raster_file(2, 1, 8, 1, 1, hex("01 02 03 04 05 06"), hex("01 02")),
       "colour map index 2 at row 0 column 1 is beyond the map's 2 entries"},
      {"raw map", raster_file(2, 1, 8, 1, 2, hex("01 02"), hex("00 01")), "a raw colour map cannot be shown"},
      {"depth 4", raster_file(4, 1, 4, 1, 0, {}, hex("12 34")), "depth 4 is not supported"},
      {"unknown map type", raster_file(2, 1, 8, 1, 7, {}, hex("00 01")), "unknown colormap type"},
      {"refused type", raster_file(2, 1, 8, 4, 0, {}, hex("00 01")), "tiff rasterfile type is not supported"},
      {"short image", raster_file(4, 2, 8, 1, 0, {}, hex("00 01 02")), "unexpected end of file in the image data"},
      {"short map", truncated(raster_file(2, 1, 8, 1, 1, hex("01 02 03 04 05 06"), {}), 35),
       "unexpected end of file in the colour map"},
      {"negative width", raster_file(-2, 1, 8, 1, 0, {}, hex("00 01")), "bad image size -2x1 at depth 8"},
  };
  for (const auto& c : cases) {
    const run_result r = run({kDsunras}, c.file);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_EQ(run({kDsunras, "-x"}).err, "usage: dsunras [-plain] [rasfile]\n");
  // With two operands the complaint is about opening the first, not about their number, as in
  // csunras.
  EXPECT_EQ(run({kDsunras, "a", "b"}).err, "dsunras: a: No such file or directory\n");
}

// --- Failures ------------------------------------------------------------------------

TEST(Failures, BadInputLeavesStandardOutputEmpty) {
  // In order: no input, an unknown format, too few samples, a sample of 301 above the maxval of
  // 300, and a maxval of 0.
  const char* inputs[] = {"", "P9", "P6 2 2 255\nabc", "P2 1 1 300\n301", "P5 1 1 0\n"};
  for (const char* in : inputs) {
    const run_result r = run({kCsunras}, to_bytes(in));
    EXPECT_EQ(r.status, 1) << in;
    EXPECT_TRUE(r.out.empty()) << in;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the program's name.
    EXPECT_EQ(r.err.rfind("csunras: ", 0), 0u) << r.err;
  }
}

// The input is valid, so the failure comes from the output alone, and it must reach the exit
// status as well as standard error.
TEST(Failures, FullDiskIsReported) {
  const run_result r = run({kCsunras}, kSmallPbm, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "csunras: error writing rasterfile\n");
}

}  // namespace
