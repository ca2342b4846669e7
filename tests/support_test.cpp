// The support layer: option matching, big-endian words, PNM input, colour
// histograms and hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/pixel_forms.h"
#include "support/tvk.h"
#include "test_util.h"

using namespace testutil;

namespace {

// One row of the option table: what was typed, the full option name, and whether the two should
// match.
struct MatchCase {
  const char* arg;
  const char* keyword;
  bool match;
};

// The minimum of 2 passed below counts the dash, so "-s" is the shortest text that matches
// "-standard" and a lone "-" fails although it is a prefix. Text longer than the keyword fails,
// and so does a difference in case.
TEST(OptionMatch, WholeOrCutToTheMinimum) {
  const MatchCase cases[] = {
      {"-standard", "-standard", true}, {"-s", "-standard", true},     {"-st", "-standard", true},
      {"-stand", "-standard", true},    {"-", "-standard", false},     {"-standardx", "-standard", false},
      {"-S", "-standard", false},       {"-sx", "-standard", false},   {"-rle", "-rle", true},
      {"-r", "-rle", true},             {"-rl", "-rle", true},         {"-rlee", "-rle", false},
      {"-x", "-rle", false},            {"", "-rle", false},           {"-r", "-standard", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvk_option_match(c.arg, c.keyword, 2) != 0, c.match) << c.arg << " vs " << c.keyword;
  }
}

TEST(Init, TakesTheCommonOptionsFromTheFrontOfTheArguments) {
  // The strings own the characters that argv points into, because tvk_init takes mutable pointers.
  // They have to stay alive for as long as argv and the program name are looked at.
  std::string a[] = {"/usr/local/bin/prog", "-q", "-s", "-quiet", "-", "-q", "file"};
  char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(), a[4].data(), a[5].data(),
                  a[6].data(), nullptr};
  int argc = 7;
  tvk_init(&argc, argv);
  EXPECT_STREQ(tvk_program_name(), "prog");
  // Of the seven entries, "-q" and "-quiet" are taken out and the rest close up, which leaves
  // prog, "-s", "-", "-q" and "file". The unknown "-s" is kept without ending the scan, since the
  // "-quiet" after it is still taken.
  ASSERT_EQ(argc, 5);
  EXPECT_STREQ(argv[1], "-s");
  EXPECT_STREQ(argv[2], "-");  // a lone "-" ends the options: the rest is the command's
  EXPECT_STREQ(argv[3], "-q");
  EXPECT_STREQ(argv[4], "file");
  // The shortened list must still end in a null pointer, as any argv does.
  EXPECT_EQ(argv[5], nullptr);

  char* none[] = {a[0].data(), nullptr};
  int one = 1;
  tvk_init(&one, none);  // no -quiet: messages print again
  EXPECT_EQ(one, 1);
  EXPECT_EQ(none[1], nullptr);
}

TEST(Be32, WritesAndReadsMostSignificantFirst) {
  std::FILE* f = std::tmpfile();
  ASSERT_EQ(tvk_write_be32(f, 0x59a66a95), 0);
  ASSERT_EQ(tvk_write_be32(f, -1), 0);
  // A ninth byte after two whole words gives the last read below a word that is cut short.
  std::fputc(0x12, f);
  // C requires a repositioning call between writing and reading on the same stream. The second
  // rewind is needed because drain has read to the end.
  std::rewind(f);
  EXPECT_EQ(drain(f), hex("59 a6 6a 95 ff ff ff ff 12"));
  std::rewind(f);
  std::int32_t v = 7;
  EXPECT_EQ(tvk_read_be32(f, &v), 0);
  EXPECT_EQ(v, 0x59a66a95);
  EXPECT_EQ(tvk_read_be32(f, &v), 0);
  EXPECT_EQ(v, -1);  // an ordinary value, not a failure
  // The 7 is a marker: a failed read has to leave the caller's variable as it was.
  v = 7;
  EXPECT_EQ(tvk_read_be32(f, &v), -1);  // one byte left
  EXPECT_EQ(v, 7);
  std::fclose(f);
}

// --- PNM input ----------------------------------------------------------------

struct Image {
  int cols = 0, rows = 0, format = 0;
  std::uint32_t maxval = 0;
  // Row after row from the top, left to right, so pixel (r, c) is at r * cols + c.
  std::vector<pixel> pixels;
};

// Puts the bytes in a stream, reads one image from it and copies the pixels into a flat vector
// that can be compared whole. If `rest` is given it receives what the reader left in the stream,
// so it has to be drained before the stream is closed. Input that the reader rejects ends the
// process, so this function does not return for it.
Image read(const bytes& data, bytes* rest = nullptr) {
  std::FILE* f = stream_of(data);
  Image im;
  pixel_rows rows = tvk_read_image(f, &im.cols, &im.rows, &im.maxval, &im.format);
  for (int r = 0; r < im.rows; ++r) {
    for (int c = 0; c < im.cols; ++c) im.pixels.push_back(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
  }
  if (rest) *rest = drain(f);
  std::fclose(f);
  return im;
}

// Builds the pixels expected from bitmaps and grey images, where all three channels hold the same
// level. In a bitmap a 1 bit is black, so the file's "1 0 1" is expected as the levels 0, 1, 0
// with a maxval of 1.
std::vector<pixel> grey(std::initializer_list<std::uint32_t> levels) {
  std::vector<pixel> out;
  for (auto v : levels) out.push_back({v, v, v});
  return out;
}

struct FormCase {
  const char* name;
  // A std::string rather than a C string, because raw image data may contain zero bytes. The
  // literals concerned carry the s suffix, which keeps their full length.
  std::string data;
  int cols, rows, format;
  std::uint32_t maxval;
  std::vector<pixel> pixels;
};
// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// its bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class PnmForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(PnmForms, ReadsPixels) {
  const auto& c = GetParam();
  bytes rest;
  const Image im = read(to_bytes(c.data), &rest);
  EXPECT_EQ(im.cols, c.cols);
  EXPECT_EQ(im.rows, c.rows);
  EXPECT_EQ(im.format, c.format);
  EXPECT_EQ(im.maxval, c.maxval);
  EXPECT_EQ(im.pixels, c.pixels);
}

using namespace std::string_literals;

// In RawBitsPadded a row of 10 pixels fills two bytes and the low six bits of the second are
// padding. 0x80 0x40 sets bits 0 and 9, so those two pixels are black; 0x01 0xff blackens columns
// 7 to 9, and its set padding bits must not show. With a maxval above 255 a raw sample is two
// bytes, high byte first: 03 e8 is 1000. A comment may touch the number before it, as in "2#c". An
// image of zero width is accepted and keeps its height.
INSTANTIATE_TEST_SUITE_P(
    Table, PnmForms,
    ::testing::Values(
        FormCase{"PlainBits", "P1\n3 2\n1 0 1\n0 1 0\n", 3, 2, PBM_FORMAT, 1, grey({0, 1, 0, 1, 0, 1})},
        FormCase{"PlainBitsRunTogether", "P1 3 2 101#c\n010", 3, 2, PBM_FORMAT, 1, grey({0, 1, 0, 1, 0, 1})},
        FormCase{"CommentsInHeader", "P1#a\n#b\n2#c\n 1\n01", 2, 1, PBM_FORMAT, 1, grey({1, 0})},
        FormCase{"RawBitsPadded", "P4\n10 2\n\x80\x40\x01\xff"s, 10, 2, RPBM_FORMAT, 1,
                 grey({0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0})},
        FormCase{"PlainGrey", "P2\n2 2\n100\n0 50\n100 7\n", 2, 2, PGM_FORMAT, 100, grey({0, 50, 100, 7})},
        FormCase{"RawGrey", "P5 3 1 255\n\x00\x80\xff"s, 3, 1, RPGM_FORMAT, 255, grey({0, 128, 255})},
        FormCase{"RawGreyWide", "P5 2 1 65535\n\x01\x02\xff\xfe"s, 2, 1, RPGM_FORMAT, 65535,
                 grey({0x0102, 0xfffe})},
        FormCase{"PlainColor", "P3\n2 1\n15\n1 2 3 # c\n 15 0 7\n", 2, 1, PPM_FORMAT, 15,
                 {{1, 2, 3}, {15, 0, 7}}},
        FormCase{"RawColor", "P6\n1 2\n255\n\x01\x02\x03\xfa\xfb\xfc"s, 1, 2, RPPM_FORMAT, 255,
                 {{1, 2, 3}, {0xfa, 0xfb, 0xfc}}},
        FormCase{"RawColorWide", "P6 1 1 1000\n\x03\xe8\x00\x00\x01\x00"s, 1, 1, RPPM_FORMAT, 1000,
                 {{1000, 0, 256}}},
        FormCase{"ZeroWidth", "P6 0 5 255\n", 0, 5, RPPM_FORMAT, 255, {}}),
    [](const auto& i) { return std::string(i.param.name); });

// Plain data is scanned in buffered stretches; numbers, white space and
// comments that run across the end of a stretch must read the same. Long
// separators and long numbers (leading zeros) are placed everywhere relative
// to the buffer by varying their lengths over an image of a few MB.
TEST(PnmRead, PlainTokensAcrossBufferEnds) {
  std::string text = "P2\n4000 300\n65535\n";
  std::vector<pixel> want;
  for (std::uint32_t i = 0; i < 4000u * 300u; ++i) {
    // The product wraps modulo 2^32 and the shift keeps its top 16 bits, so a value cannot exceed
    // the maxval of 65535. For i = 1 it is 40503.
    const std::uint32_t v = (i * 2654435761u) >> 16;
    // The three branches each end in white space, so two numbers cannot run together. The runs of
    // spaces are 60 to 129 long.
    if (i % 97 == 0) {
      text += std::string(60 + i % 70, ' ');            // white space longer than a look-ahead
    } else if (i % 89 == 0) {
      // The '#' directly follows the previous number's last digit, so it must end that number as
      // well. The newline is needed to end the comment; without it the next number would be
      // swallowed.
      text += "# " + std::string(i % 200, 'x') + "\n";  // a comment
    } else {
      text += i % 2 == 0 ? "\n" : " ";
    }
    // Up to 89 zeros go in front without changing the value, so the reader cannot limit a number
    // by its count of digits.
    if (i % 83 == 0) text += std::string(i % 90, '0');  // leading zeros
    text += std::to_string(v);
    want.push_back({v, v, v});
  }
  const Image im = read(to_bytes(text));
  ASSERT_EQ(im.pixels.size(), want.size());
  // Compared as one boolean, so that a failure does not print vectors of 1.2 million pixels. The
  // loop after it then stops at the first pixel that differs and names it.
  EXPECT_TRUE(im.pixels == want);
  for (std::size_t i = 0; i < want.size() && i < im.pixels.size(); ++i) {
    ASSERT_EQ(im.pixels[i], want[i]) << "pixel " << i;
  }
}

// Another image may follow in the same stream, so reading must stop right after the last data
// byte. Two grey pixels take "ab" and leave "XYZ"; nine bits take two bytes, padding included, and
// leave "P6".
TEST(PnmRead, RawFormsConsumeExactlyTheirBytes) {
  bytes rest;
  read(to_bytes("P5 2 1 255\nabXYZ"), &rest);
  EXPECT_EQ(rest, to_bytes("XYZ"));
  read(to_bytes("P4 9 1\n\xff\x80P6"), &rest);
  EXPECT_EQ(rest, to_bytes("P6"));
}

// The reader looks ahead in plain data, so it has to give back what it did not use. The stream
// continues right after the final digit, with the newline that ended the number still unread.
TEST(PnmRead, PlainFormsLeaveWhatFollowsOnASeekableStream) {
  bytes rest;
  read(to_bytes("P2 2 1 9\n3 4\nP2"), &rest);
  EXPECT_EQ(rest, to_bytes("\nP2"));
}

TEST(PnmRead, WideImageGrowsAsRead) {
  // Rows far wider than one storage block, several blocks' worth of data.
  const int cols = 300000;
  std::string data = "P5 " + std::to_string(cols) + " 2 255\n";
  // The cast keeps the low byte of i * 7, and the check below computes the same byte from the
  // pixel's index.
  for (int i = 0; i < 2 * cols; ++i) data.push_back(static_cast<char>(i * 7));
  const Image im = read(to_bytes(data));
  ASSERT_EQ(im.pixels.size(), 2u * cols);
  // A sparse sample is enough here: steps of 9973 over 600000 pixels check 61 of them, in both
  // rows.
  for (std::size_t i = 0; i < im.pixels.size(); i += 9973) {
    EXPECT_EQ(im.pixels[i].b, static_cast<std::uint8_t>(i * 7)) << i;
  }
}

TEST(PnmRead, TallImageSpansStorageBlocks) {
  // 1000 columns: the first block holds 262 rows, later ones 2097 each.
  const int cols = 1000, rows = 2600;
  std::string data = "P5 " + std::to_string(cols) + " " + std::to_string(rows) + " 255\n";
  // 251 does not divide the row length, so a column's value changes from one row to the next: 1000
  // % 251 is 247. A row stored or fetched from the wrong neighbour therefore shows.
  for (int i = 0; i < cols * rows; ++i) data.push_back(static_cast<char>(i % 251));
  const Image im = read(to_bytes(data));
  ASSERT_EQ(im.pixels.size(), static_cast<std::size_t>(cols) * rows);
  // These rows stand on both sides of the block boundaries. The second block starts at row 262 and
  // the third at 262 + 2097 = 2359; rows 0 and 2599 are the ends of the image.
  for (const std::size_t row : {0u, 261u, 262u, 263u, 2358u, 2359u, 2599u}) {
    for (const std::size_t col : {0u, 999u}) {
      const std::size_t i = row * cols + col;
      EXPECT_EQ(im.pixels[i].b, i % 251) << "row " << row << " column " << col;
    }
  }
}

struct BadCase {
  const char* name;
  std::string data;
  // Searched for anywhere in what the process wrote to standard error, so a case may give just
  // part of the message.
  const char* message;  // regular expression
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class PnmErrors : public ::testing::TestWithParam<BadCase> {};

// EXPECT_EXIT runs the read in a child process, so the exit does not end the test program. Both
// the exit status of 1 and the message have to match.
TEST_P(PnmErrors, EndTheProcessWithAMessage) {
  const auto& c = GetParam();
  EXPECT_EXIT(read(to_bytes(c.data)), ::testing::ExitedWithCode(1), c.message);
}

// WidthOver32Bits shows that an oversized number is held at 2^32 = 4294967296 instead of wrapping
// to a small, plausible width. Rows and columns in messages count from 0: RawTruncated needs six
// bytes for 2x3, its four fill rows 0 and 1, and the error names row 2. In PlainSampleTooBig the
// first three samples make up row 0, so the 16 belongs to row 1, column 0. HugeClaimShortFile must
// fail at the missing data, not by first allocating what the header claims, where its size can be
// addressed.
INSTANTIATE_TEST_SUITE_P(
    Table, PnmErrors,
    ::testing::Values(
        BadCase{"Empty", "", "bad magic number"},
        BadCase{"BadMagic", "P7 1 1 255\n", "bad magic number"},
        BadCase{"NotPnm", "GIF89a", "bad magic number"},
        BadCase{"HeaderEnds", "P2 4", "end of file in the header, before the height"},
        BadCase{"NegativeWidth", "P2 -4 4 255\n", "bad width"},
        BadCase{"LetterHeight", "P2 4 x 255\n", "bad height"},
        BadCase{"JunkAfterNumber", "P2 4x 4 255\n", "bad width"},
        BadCase{"MaxvalZero", "P5 1 1 0\n\x00"s, "maxval 0 out of range"},
        BadCase{"MaxvalTooBig", "P5 1 1 65536\n\x00\x00"s, "maxval 65536 out of range"},
        BadCase{"WidthOver32Bits", "P5 99999999999 1 255\n", "dimensions 4294967296x1 too large"},
        BadCase{"HugeProduct", "P5 2147483647 2147483647 255\nabc", "too large"},
        BadCase{"HugeClaimShortFile", "P6 100000 100000 255\nabc",
                // Where addresses are 32 bits, 10^10 pixels cannot be addressed.
                sizeof(std::size_t) == 4 ? "too large" : "unexpected end of file in row 0\n"},
        BadCase{"RawTruncated", "P5 2 3 255\nabcd", "unexpected end of file in row 2"},
        BadCase{"PlainTruncated", "P2 2 2 255\n1 2 3", "unexpected end of file in row 1"},
        BadCase{"PlainBitsTruncated", "P1 2 2 101", "unexpected end of file in row 1"},
        BadCase{"RawSampleTooBig", "P5 2 2 100\n\x01\x02\x03\x65"s,
                "sample value 101 above maxval 100 at row 1 column 1"},
        BadCase{"RawWideSampleTooBig", "P6 1 1 1000\n\x00\x00\x03\xe9\x00\x00"s,
                "sample value 1001 above maxval 1000 at row 0 column 0"},
        BadCase{"PlainSampleTooBig", "P3 1 2 15\n1 2 3 4 16 5", "sample value 16 above maxval 15 at row 1 column 0"},
        BadCase{"PlainHugeSample", "P2 1 1 255\n99999999999999", "above maxval 255 at row 0 column 0"},
        BadCase{"PlainBitTwo", "P1 2 1 12", "bad bit '2' at row 0 column 1"},
        BadCase{"PlainBitsGarbage", "P1 2 1 1x", "junk 'x' in the image data at row 0 column 1"},
        BadCase{"PlainGreyGarbage", "P2 2 1 9 1 -2", "junk '-' in the image data at row 0 column 1"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(OpenRead, MissingFileNamesTheFileAndTheReason) {
  EXPECT_EXIT(tvk_open_read("/nonexistent/x.pnm"), ::testing::ExitedWithCode(1),
              ": /nonexistent/x.pnm: No such file or directory\n");
  // A file name of "-" stands for standard input, and the stream returned is stdin itself.
  EXPECT_EQ(tvk_open_read("-"), stdin);
}

// --- Histograms and hashes -----------------------------------------------------

pixel_rows rows_of(const std::vector<std::vector<pixel>>& image) {
  // Flattens the rows and takes the width from the first one, so all rows must be equally long. An
  // empty image gets width 0, since there is no first row to ask.
  std::vector<pixel> pixels;
  for (const auto& row : image) pixels.insert(pixels.end(), row.begin(), row.end());
  return color_rows(pixels, image.empty() ? 0 : image[0].size());
}

const pixel kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

TEST(HistBuild, ColoursInOrderOfFirstAppearanceWithCounts) {
  // The first row gives green position 0 and red position 1; blue, first met in the second row,
  // gets 2.
  const pixel_rows rows = rows_of({{kGreen, kGreen, kRed}, {kBlue, kRed, kGreen}});
  int count = -1;
  auto hist = tvk_hist_build(rows, 3, 2, 256, &count);
  ASSERT_TRUE(hist);
  ASSERT_EQ(count, 3);
  EXPECT_EQ((*hist)[0].color, kGreen);
  EXPECT_EQ((*hist)[0].value, 3u);
  EXPECT_EQ((*hist)[1].color, kRed);
  EXPECT_EQ((*hist)[1].value, 2u);
  EXPECT_EQ((*hist)[2].color, kBlue);
  EXPECT_EQ((*hist)[2].value, 1u);
}

TEST(HistBuild, NoneAboveTheCap) {
  std::vector<pixel> row;
  // The red value alone makes the 257 colours distinct. The last one has red 256, so it does not
  // fit in a byte.
  for (std::uint32_t i = 0; i < 257; ++i) row.push_back({i, i / 2, 0});
  const pixel_rows rows = rows_of({row});
  int count = 0;
  // The cap is inclusive: 257 colours give no histogram, while 256 under the same cap do.
  EXPECT_FALSE(tvk_hist_build(rows, 257, 1, 256, &count));
  EXPECT_TRUE(tvk_hist_build(rows, 256, 1, 256, &count));  // the first 256 columns
  EXPECT_EQ(count, 256);
}

// Large images are counted in parts; the result must be that of one pass
// over the rows, top to bottom, left to right.
TEST(HistBuild, LargeImagesCountAsOnePassWould) {
  constexpr std::size_t kCols = 1024;
  constexpr std::size_t kRows = 1100;  // over a million pixels
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. The index it returns
    // must stay below 1024, the size of `position`; the largest used is 299.
    std::uint32_t (*color_at)(std::size_t r, std::size_t c);  // an index into a colour table
    int cap;
  };
  const Case cases[] = {
      // Colours first seen low in the image, and some seen in both halves.
      {"SomeOnlyBelow", [](std::size_t r, std::size_t c) { return static_cast<std::uint32_t>(r < 550 ? c % 7 : (c + r) % 11 + 5); }, 256},
      // Noise of 256 colours, every one in both halves.
      {"Noise", [](std::size_t r, std::size_t c) { return static_cast<std::uint32_t>((r * 7919 + c * 104729) % 256); }, 256},
      // 200 colours above and 200 below, 250 together: over a cap of 240.
      {"EachHalfUnderTheCapButNotTogether", [](std::size_t r, std::size_t c) { return static_cast<std::uint32_t>(r < 550 ? c % 200 : 50 + c % 200); }, 240},
      // Only the lower half breaks the cap.
      {"LowerHalfOverTheCap", [](std::size_t r, std::size_t c) { return static_cast<std::uint32_t>(r < 550 ? 0 : c % 300); }, 256},
  };
  for (const auto& k : cases) {
    pixel_rows rows(pixel_form::rgb8, kCols, kRows);
    std::vector<pixel> order;                  // the reference: one pass
    std::vector<std::uint32_t> counts;
    // Maps a colour index to its place in order of first appearance, with -1 for a colour not met
    // yet.
    std::vector<int> position(1024, -1);
    for (std::size_t r = 0; r < kRows; ++r) {
      rows.add_row();
      const pixel_row row = rows[r];
      for (std::size_t c = 0; c < kCols; ++c) {
        const std::uint32_t i = k.color_at(r, c);
        // Distinct indexes give distinct colours whose channels all fit in a byte. Red and green
        // repeat after 256, so blue is altered by i / 256: index 0 is {0, 255, 0} and index 256 is
        // {0, 255, 1}.
        const pixel p{i % 256, 255 - i % 256, i * 3 % 256 ^ i / 256};
        row.set(c, p);
        if (position[i] < 0) {
          position[i] = static_cast<int>(order.size());
          order.push_back(p);
          counts.push_back(0);
        }
        ++counts[static_cast<std::size_t>(position[i])];
      }
    }
    // Counted a block at a time, the first block large enough to be counted
    // in halves, with the positions recorded as the blocks are counted.
    std::vector<std::uint8_t> flat(kRows * kCols * 3 + kRowSlack);
    // The rows are laid end to end, so any run of them can be handed out as a block that starts at
    // first * kCols * 3.
    for (std::size_t r = 0; r < kRows; ++r) std::memcpy(flat.data() + r * kCols * 3, rows.data(r), kCols * 3);
    // Feeds the rows to a counter a block at a time, `first_n` rows and then
    // `then_n` at a time, the positions to `fed` when given; false past the cap.
    auto feed = [&](tvk_hist_counter& counter, std::size_t first_n, std::size_t then_n, std::uint8_t* fed) {
      bool ok = true;
      // The step adds the size just counted before switching to `then_n`, so the order of its two
      // parts matters. With 300 and 17 the 1100 rows go in as 300, then 47 blocks of 17, then one
      // row left over, which the min below cuts to size.
      for (std::size_t first = 0, n = first_n; first < kRows && ok; first += n, n = then_n) {
        n = std::min(n, kRows - first);
        const pixel_rows block =
            pixel_rows::borrow(pixel_form::rgb8, kCols, n, flat.data() + first * kCols * 3, kCols * 3, true);
        // The offset puts a block's positions where its rows stand in the whole image, so `fed`
        // ends up laid out as if filled in one go.
        ok = fed != nullptr ? counter.add(block, fed + first * kCols, kCols) : counter.add(block);
      }
      return ok;
    };
    // Each kernel the processor runs counts alike, and looks the pixels up
    // again alike: as positions, or as numbers given for them.
    const cpu_level levels[] = {cpu_level::baseline, cpu_level::ssse3, cpu_level::avx2};
    std::vector<std::uint8_t> renumber(256);
    // The byte wraps, but the odd factor keeps all 256 numbers distinct: 0 becomes 3, 1 becomes 10
    // and 37 becomes 6. None equals its own position by accident of a skipped renumbering going
    // unseen for the whole table.
    for (std::size_t i = 0; i < renumber.size(); ++i) renumber[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (const cpu_level level : levels) {
      if (!cpu_runs(level)) continue;
      const std::string kernel = k.name + std::string(" at level ") + std::to_string(static_cast<int>(level));
      tvk_hist_counter other(pixel_form::rgb8, k.cap, level);
      std::vector<std::uint8_t> fed(kCols * kRows, 0xee);
      const bool ok = feed(other, 300, 17, fed.data());
      // Past the cap the counter must report failure, and there are no positions or colours to
      // compare.
      if (order.size() > static_cast<std::size_t>(k.cap)) {
        EXPECT_FALSE(ok) << kernel;
        continue;
      }
      ASSERT_TRUE(ok) << kernel;
      const pixel_rows all = pixel_rows::borrow(pixel_form::rgb8, kCols, kRows, flat.data(), kCols * 3, true);
      // One byte more than there are pixels; it must still hold 0xee afterwards, which shows that
      // the lookup stopped at the last pixel.
      std::vector<std::uint8_t> looked(kCols * kRows + 1, 0xee);
      std::vector<std::uint8_t> numbered(kCols * kRows + 1, 0xee);
      // The empty list asks for the positions themselves; the next call passes `renumber` and gets
      // the number listed for each position.
      other.positions(all, looked.data(), kCols, {}, level);
      other.positions(all, numbered.data(), kCols, renumber, level);
      std::size_t wrong = 0;
      for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t c = 0; c < kCols; ++c) {
          const auto want = static_cast<std::size_t>(position[k.color_at(r, c)]);
          // `fed` was written while later blocks were still to come, so a colour must keep the
          // position it was first given. Mismatches are added up because this loop makes over
          // three million comparisons, too many to assert one by one.
          wrong += fed[r * kCols + c] != want;
          wrong += looked[r * kCols + c] != want;
          wrong += numbered[r * kCols + c] != renumber[want];
        }
      }
      EXPECT_EQ(wrong, 0u) << kernel;
      EXPECT_EQ(looked.back(), 0xee) << kernel;
      EXPECT_EQ(numbered.back(), 0xee) << kernel;
      // Finding the colours alone gives them in the same order, uncounted.
      tvk_hist_counter colours_only(pixel_form::rgb8, k.cap, level, false);
      ASSERT_TRUE(feed(colours_only, 300, 17, nullptr)) << kernel;
      int found = -1;
      const auto colours = colours_only.histogram(&found);
      ASSERT_EQ(found, static_cast<int>(order.size())) << kernel;
      for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ((*colours)[i].color, order[i]) << kernel << " entry " << i;
        EXPECT_EQ((*colours)[i].value, 0u) << kernel << " entry " << i;
      }
    }
    tvk_hist_counter counter(pixel_form::rgb8, k.cap);
    std::vector<std::uint8_t> fed(kCols * kRows, 0xee);
    // The first block is now 1,075,200 pixels, against 307,200 in the loop above, and the last 50
    // rows follow in two blocks of 25.
    const bool within = feed(counter, 1050, 25, fed.data());
    int count = -1;
    const auto hist = tvk_hist_build(rows, static_cast<int>(kCols), static_cast<int>(kRows), k.cap, &count);
    // The histogram built in one call and the counter fed in blocks must agree that the cap was
    // passed, even when the extra colours stand in the lower rows alone.
    if (order.size() > static_cast<std::size_t>(k.cap)) {
      EXPECT_FALSE(hist) << k.name;
      EXPECT_FALSE(within) << k.name;
      continue;
    }
    ASSERT_TRUE(within) << k.name;
    int fed_count = -1;
    const auto fed_hist = counter.histogram(&fed_count);
    ASSERT_EQ(fed_count, static_cast<int>(order.size())) << k.name;
    ASSERT_TRUE(hist) << k.name;
    ASSERT_EQ(count, static_cast<int>(order.size())) << k.name;
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ((*hist)[i].color, order[i]) << k.name << " entry " << i;
      EXPECT_EQ((*hist)[i].value, counts[i]) << k.name << " entry " << i;
      EXPECT_EQ((*fed_hist)[i].color, order[i]) << k.name << " entry " << i;
      EXPECT_EQ((*fed_hist)[i].value, counts[i]) << k.name << " entry " << i;
    }
    // Each pixel's recorded position is its colour's in the merged order.
    std::vector<std::uint8_t> positions(kCols * kRows + 1, 0xee);
    int counted = -1;
    // Positions fit in one byte because no cap here exceeds 256, which makes 255 the highest
    // position.
    ASSERT_TRUE(tvk_hist_build_positions(rows, static_cast<int>(kCols), static_cast<int>(kRows), k.cap,
                                         &counted, positions.data(), kCols));
    EXPECT_EQ(counted, count);
    std::size_t wrong = 0;
    std::size_t wrong_fed = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t c = 0; c < kCols; ++c) {
        wrong += positions[r * kCols + c] != position[k.color_at(r, c)];
        wrong_fed += fed[r * kCols + c] != position[k.color_at(r, c)];
      }
    }
    EXPECT_EQ(wrong, 0u) << k.name;
    EXPECT_EQ(wrong_fed, 0u) << k.name;
    EXPECT_EQ(positions.back(), 0xee) << k.name;  // nothing written past the last pixel
  }
}

// Copies out the first `count` colours, so that order can be checked apart from the values.
std::vector<pixel> colors(const colorhist& hist, int count) {
  std::vector<pixel> out;
  for (int i = 0; i < count; ++i) out.push_back(hist[static_cast<std::size_t>(i)].color);
  return out;
}

// The last two arguments are the value to store and the position to take. Moving white from place
// 2 to 0 shifts red and green down, keeps the count at 3 and replaces the 7 with 0. At a cap of 4
// a new colour is dropped without a change, but moving green needs no extra room and still works.
TEST(HistPlace, MovesInsertsOrLeavesAtTheCap) {
  colorhist hist = {{kRed, 5}, {kGreen, 6}, {kWhite, 7}};
  int count = 3;
  tvk_hist_place(hist, &count, 256, &kWhite, 0, 0);  // present: moved
  EXPECT_EQ(colors(hist, count), (std::vector<pixel>{kWhite, kRed, kGreen}));
  EXPECT_EQ(hist[0].value, 0u);
  tvk_hist_place(hist, &count, 256, &kBlack, 0, 1);  // absent: inserted
  EXPECT_EQ(colors(hist, count), (std::vector<pixel>{kWhite, kBlack, kRed, kGreen}));
  tvk_hist_place(hist, &count, 4, &kBlue, 0, 1);  // at the cap: nothing changes
  EXPECT_EQ(colors(hist, count), (std::vector<pixel>{kWhite, kBlack, kRed, kGreen}));
  tvk_hist_place(hist, &count, 4, &kGreen, 9, 0);  // present at the cap: moved
  EXPECT_EQ(colors(hist, count), (std::vector<pixel>{kGreen, kWhite, kBlack, kRed}));
  EXPECT_EQ(hist[0].value, 9u);

  // Placing into an empty histogram has to make room for the entries and raise the count from 0.
  colorhist empty;
  int none = 0;
  tvk_hist_place(empty, &none, 256, &kWhite, 0, 0);
  tvk_hist_place(empty, &none, 256, &kBlack, 0, 1);
  EXPECT_EQ(colors(empty, none), (std::vector<pixel>{kWhite, kBlack}));
}

TEST(ColorHash, FindsEveryPositionAndNothingElse) {
  colorhist hist;
  for (std::uint32_t i = 0; i < 256; ++i) hist.push_back({{i, 255 - i, i * 3 % 256}, 0});
  // This entry, at place 256, equals the one at place 4, so looking the colour up must give 4.
  hist.push_back({{4, 251, 12}, 0});  // a colour standing twice maps to its first place
  auto hash = tvk_hist_to_hash(hist, 257);
  hist.clear();  // the hash outlives the histogram
  for (std::uint32_t i = 0; i < 256; ++i) {
    const pixel p{i, 255 - i, i * 3 % 256};
    EXPECT_EQ(tvk_hash_lookup(*hash, &p), static_cast<int>(i));
  }
  // `absent` shares its red and blue with entry 1 and differs in green alone, so a lookup has to
  // compare all the channels. `huge` has a red too large for 16 bits and must be reported as not
  // found, not cut down to a smaller value.
  const pixel absent{1, 2, 3}, huge{70000, 0, 0};
  EXPECT_EQ(tvk_hash_lookup(*hash, &absent), -1);
  EXPECT_EQ(tvk_hash_lookup(*hash, &huge), -1);
}

}  // namespace
