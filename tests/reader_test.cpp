// The rasterfile reader: header, colour map and image, the decoder's limits,
// hostile headers, and the round trip through the writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "raster/raster.h"
#include "test_util.h"

using namespace testutil;

namespace {

// Takes `a` by value, so the caller's array stays as it was and a temporary can be extended in
// place.
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Header -------------------------------------------------------------------

TEST(LoadHeader, ReadsEightWords) {
  // The helper takes seven words and puts the magic before them, giving 32 bytes. The 0xaa behind
  // them shows that the loader stops right after the eighth word.
  std::FILE* f = stream_of(cat(raster_header_bytes(-1, 2, 8, 4, 1, 0, 0), hex("aa")));
  raster_header h;
  ASSERT_EQ(raster_load_header(f, h), 0);
  EXPECT_EQ(h.magic, RAS_MAGIC);
  EXPECT_EQ(h.width, -1);  // an ordinary value
  EXPECT_EQ(h.height, 2);
  EXPECT_EQ(h.depth, 8);
  EXPECT_EQ(h.length, 4);
  EXPECT_EQ(h.type, 1);
  EXPECT_EQ(std::getc(f), 0xaa);
  std::fclose(f);
}

// Three ways to fail: the stream ends inside the magic, the magic is wrong, or a later word is
// missing. They differ in how much of the stream is consumed and how much of the header is already
// filled in.
TEST(LoadHeader, Failures) {
  raster_header h;
  std::FILE* f = stream_of(hex("59 a6 6a"));
  EXPECT_EQ(raster_load_header(f, h), -1);
  std::fclose(f);

  // The last byte of the magic is off by one. The loader must give up after this word, so the five
  // bytes behind it are still there to drain and the 77 stored in `width` beforehand survives.
  f = stream_of(hex("59 a6 6a 96 00 00 00 01 02"));
  h.width = 77;
  EXPECT_EQ(raster_load_header(f, h), -1);
  EXPECT_EQ(drain(f), hex("00 00 00 01 02"));  // exactly four bytes consumed
  EXPECT_EQ(h.width, 77);
  std::fclose(f);

  // Cutting the 32 bytes to 28 removes just the last word, `maplength`. The load fails, but the
  // words read before the end are already stored, so after -1 a header may be partly new and
  // partly old.
  bytes seven = raster_header_bytes(5, 6, 8, 9, 1, 1, 768);
  seven.resize(28);
  f = stream_of(seven);
  EXPECT_EQ(raster_load_header(f, h), -1);
  EXPECT_EQ(h.width, 5);
  EXPECT_EQ(h.maptype, 1);
  std::fclose(f);
}

// --- Colour map ------------------------------------------------------------------

raster_header map_header(std::int32_t maptype, std::int32_t maplength) {
  raster_header h;
  h.magic = RAS_MAGIC;
  h.maptype = maptype;
  h.maplength = maplength;
  return h;
}

// Byte i holds i modulo 256, so a value shows where it came from: byte 255 is 255, byte 256 is 0
// again and byte 767 is 255.
bytes counting(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// A null record means the map is skipped, but its bytes must still be consumed, or the image would
// be read from the wrong place. The marker byte behind the section checks the position.
TEST(LoadColormap, PassesOverWithoutARecord) {
  std::FILE* f = stream_of(cat(counting(768), hex("f0")));
  EXPECT_EQ(raster_load_colormap(f, map_header(RMT_EQUAL_RGB, 768), nullptr), 0);
  EXPECT_EQ(std::getc(f), 0xf0);
  std::fclose(f);

  f = stream_of(hex("01 02"));
  // The record gets odd values first, so that any write to it would show. With RMT_NONE the one
  // byte claimed by `maplength` is passed over and the record is left alone.
  colormap map;
  map.type = 7;
  map.length = 3;
  EXPECT_EQ(raster_load_colormap(f, map_header(RMT_NONE, 1), &map), 0);
  EXPECT_EQ(map.type, 7);  // untouched
  EXPECT_EQ(map.length, 3);
  EXPECT_EQ(std::getc(f), 0x02);
  EXPECT_EQ(raster_load_colormap(f, map_header(RMT_NONE, 5), nullptr), -1);  // ends early
  std::fclose(f);
}

// The section holds all of the first component, then the second, then the third, each `maplength`
// / 3 bytes long. For 768 bytes that makes 256 entries per array.
TEST(LoadColormap, EqualRgbSplitsIntoThreeArrays) {
  std::FILE* f = stream_of(counting(768));
  colormap map;
  ASSERT_EQ(raster_load_colormap(f, map_header(RMT_EQUAL_RGB, 768), &map), 0);
  EXPECT_EQ(map.type, RMT_EQUAL_RGB);
  EXPECT_EQ(map.length, 256);
  const bytes section = counting(768);
  EXPECT_EQ(map.map[0], bytes(section.begin(), section.begin() + 256));
  EXPECT_EQ(map.map[1][0], 0);  // byte 256
  EXPECT_EQ(map.map[2][255], 255);  // byte 767
  std::fclose(f);

  // 7 / 3 gives 2 entries per array, so six bytes are used: 01 02, 03 04 and 05 06. The record
  // still holds the 256-entry arrays of the load above, which this load must replace.
  f = stream_of(hex("01 02 03 04 05 06 07 08"));
  ASSERT_EQ(raster_load_colormap(f, map_header(RMT_EQUAL_RGB, 7), &map), 0);
  EXPECT_EQ(map.length, 2);
  EXPECT_EQ(map.map[2], hex("05 06"));
  EXPECT_EQ(std::getc(f), 0x07);  // the seventh byte stays in the stream
  std::fclose(f);
}

TEST(LoadColormap, ShortOrNegativeGivesMinusOneAndNoArrays) {
  // The first array takes 256 of the 300 bytes, leaving 44 for the second. The whole load then
  // fails and all three arrays are empty, though `length` already says 256. A caller has to go by
  // the return value and not by `length`.
  std::FILE* f = stream_of(counting(300));  // ends inside green
  colormap map;
  EXPECT_EQ(raster_load_colormap(f, map_header(RMT_EQUAL_RGB, 768), &map), -1);
  EXPECT_EQ(map.length, 256);
  for (const auto& component : map.map) EXPECT_TRUE(component.empty());
  std::fclose(f);

  f = stream_of(counting(10));
  EXPECT_EQ(raster_load_colormap(f, map_header(RMT_EQUAL_RGB, -3), &map), -1);
  EXPECT_EQ(std::getc(f), 0);  // nothing consumed
  // Nine bytes remain in the stream, far fewer than the 2147483647 claimed, so this must end in -1
  // like any other short section.
  EXPECT_EQ(raster_load_colormap(f, map_header(RMT_RAW, 0x7fffffff), &map), -1);
  std::fclose(f);
}

TEST(LoadColormap, RawIsOneArray) {
  std::FILE* f = stream_of(hex("0a 0b 0c 0d 0e 0f"));
  colormap map;
  ASSERT_EQ(raster_load_colormap(f, map_header(RMT_RAW, 5), &map), 0);
  EXPECT_EQ(map.type, RMT_RAW);
  EXPECT_EQ(map.length, 5);
  EXPECT_EQ(map.map[0], hex("0a 0b 0c 0d 0e"));
  EXPECT_EQ(std::getc(f), 0x0f);
  std::fclose(f);
}

TEST(LoadColormapDeathTest, UnknownMapType) {
  colormap map;
  // EXPECT_EXIT runs the call in a child process, which exits with status 1. The parent goes on,
  // and still has its own stream to close. The pattern begins at the colon, so the text printed
  // before it is not checked.
  std::FILE* f = stream_of(counting(10));
  EXPECT_EXIT(raster_load_colormap(f, map_header(3, 3), &map), ::testing::ExitedWithCode(1),
              ": unknown colormap type\n");
  std::fclose(f);
}

// --- Image -------------------------------------------------------------------------

raster_header image_header(std::int32_t width, std::int32_t height, std::int32_t depth,
                           std::int32_t length, std::int32_t type) {
  raster_header h;
  h.magic = RAS_MAGIC;
  h.width = width;
  h.height = height;
  h.depth = depth;
  h.length = length;
  h.type = type;
  return h;
}

// `encoded` is the encoded section, and its size becomes the header's `length`. `want` may be
// shorter than the image.
struct DecodeCase {
  const char* name;
  bytes encoded;
  std::int32_t width, height;
  bytes want;  // the image bytes from the first; the rest must be 0
};
// Found by gtest through the argument's type; failures then show the case name instead of a dump
// of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, WritesTheImageBytes) {
  const auto& c = GetParam();
  // Data that fills the image is followed by a byte that must stay unread;
  // other data by the end of the stream.
  const auto linebytes = static_cast<std::size_t>(pixrect_linebytes(c.width, 8));
  // "Full" wants 16 bytes in a 16-byte row, so 0xee is appended and must stay unread. "Plain"
  // wants 3 of 16 and gets no such byte, because a decoder with room left reads on past `length`
  // and would take 0xee for image data.
  const bool fills = c.want.size() >= linebytes * static_cast<std::size_t>(c.height);
  std::FILE* f = stream_of(fills ? cat(c.encoded, hex("ee")) : c.encoded);
  auto pr = raster_load_image(
      f, image_header(c.width, c.height, 8, static_cast<std::int32_t>(c.encoded.size()), RT_BYTE_ENCODED));
  ASSERT_TRUE(pr);
  bytes want = c.want;
  // Extends the expected bytes with zeros to the full image size, so the comparison also covers
  // what the data did not reach.
  want.resize(pr->bytes().size(), 0);
  const bytes have(pr->bytes().begin(), pr->bytes().end());
  EXPECT_EQ(have, want) << first_difference(have, want);
  if (fills) {
    EXPECT_EQ(std::getc(f), 0xee);  // exactly `length` bytes read
  }
  std::fclose(f);
}

// 0x80 starts a group: 80 00 stands for one 0x80, and 80 n v for n + 1 copies of v. So 41 80 0e 42
// gives 0x41 and then 15 times 0x42, which fills 16 bytes, and the largest count, ff, gives 256
// copies. Any other byte stands for itself. In "RunPastImageEnd" the 256 copies meet a 4-byte
// image and 252 of them are dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"Plain", hex("41 42 43"), 16, 1, hex("41 42 43")},
        DecodeCase{"Full", hex("41 80 0e 42"), 16, 1, cat(hex("41"), bytes(15, 0x42))},
        DecodeCase{"EscapedEscape", hex("80 00"), 16, 1, hex("80")},
        DecodeCase{"RunOfTwo", hex("80 01 42"), 16, 1, hex("42 42")},
        DecodeCase{"RunOfSixZeros", hex("80 05 00"), 16, 1, bytes(6, 0)},
        DecodeCase{"RunOfEscapes", hex("80 02 80"), 16, 1, hex("80 80 80")},
        DecodeCase{"Mixed", hex("41 80 00 80 03 7f 42"), 16, 1, hex("41 80 7f 7f 7f 7f 42")},
        DecodeCase{"LongestRun", hex("80 ff 07"), 256, 1, bytes(256, 7)},
        DecodeCase{"RunAcrossRowEnd", hex("80 1f 03"), 16, 2, bytes(32, 3)},
        DecodeCase{"Nothing", {}, 16, 1, {}},
        // Limits: a group cut short ends the decoding quietly; bytes beyond
        // the image are dropped.
        DecodeCase{"CutAfterEscape", hex("41 80"), 16, 1, hex("41")},
        DecodeCase{"CutAfterCount", hex("41 80 05"), 16, 1, hex("41")},
        DecodeCase{"RunPastImageEnd", hex("80 ff 09"), 4, 1, hex("09 09 09 09")},
        DecodeCase{"PlainPastImageEnd", hex("01 02 03 04 05 06"), 2, 1, hex("01 02")}),
    [](const auto& i) { return std::string(i.param.name); });

// Writers that put the wrong size in `length` (the unencoded size, say):
// the image is still read from the groups that are there, by the loader and
// the row reader alike, and no byte after the last group the image needs is
// read.
TEST(LoadImage, LengthWrongByAGroupStillReadsTheImage) {
  for (const std::int32_t depth : {1, 8, 24, 32}) {
    const std::int32_t width = 5;
    const std::int32_t height = 3;
    // Rows are padded to an even number of bytes. At depth 8 a row of 5 takes 6 bytes and the
    // image 18; at depth 1 a row takes 2 bytes and the image 6.
    const auto size = static_cast<std::size_t>(pixrect_linebytes(width, depth) * height);
    // Bytes 0, 0x80, 1, 0x81, ... then a run of six 0x80s: one group each,
    // the run last.
    bytes image;
    bytes encoded;
    // Stops six bytes before the end to leave room for the run. At depth 1 the image is just six
    // bytes, so the loop does not run and the run is the whole image.
    for (std::size_t i = 0; i + 6 < size; ++i) {
      image.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? i / 2 : 0x80 + i / 2));
      // A literal 0x80 has to be written as 80 00, so it takes two bytes. At depth 8 the 12 single
      // values become 13 encoded bytes, and with the closing run `exact` is 16.
      const bytes group = image.back() == 0x80 ? bytes{0x80, 0x00} : bytes{image.back()};
      encoded.insert(encoded.end(), group.begin(), group.end());
    }
    image.insert(image.end(), 6, 0x80);
    encoded.insert(encoded.end(), {0x80, 0x05, 0x80});
    const auto exact = static_cast<std::int32_t>(encoded.size());
    // The last group is three bytes long, so `exact - 3` ends just before it and `exact + 3`
    // claims three bytes that the stream does not have. At depth 8 the lengths are 13 and 19, at
    // depth 1 they are 0 and 6.
    for (const std::int32_t length : {exact - 3, exact + 3}) {
      const std::string what = "depth " + std::to_string(depth) + " length " + std::to_string(length) +
                               " for " + std::to_string(exact);
      // Too short a length: what follows the data must stay unread.
      const bytes file = length < exact ? cat(encoded, hex("ee")) : encoded;
      const raster_header h = image_header(width, height, depth, length, RT_BYTE_ENCODED);
      std::FILE* f = stream_of(file);
      auto pr = raster_load_image(f, h);
      ASSERT_TRUE(pr) << what;
      EXPECT_EQ(bytes(pr->bytes().begin(), pr->bytes().end()), image) << what;
      EXPECT_EQ(std::getc(f), length < exact ? 0xee : EOF) << what;
      std::fclose(f);

      // The same bytes from a fresh stream, now through the row reader, which must give the same
      // image and stop at the same place.
      f = stream_of(file);
      raster_row_reader reader(f, h);
      bytes rows(size);
      const std::size_t linebytes = reader.linebytes();
      for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        // Rows are fetched in order from the top. At depth 1 the run of six covers three rows of 2
        // bytes, so the reader has to carry the rest of a run from one call to the next.
        ASSERT_EQ(reader.next_row({rows.data() + y * linebytes, linebytes}), 0) << what;
      }
      EXPECT_EQ(reader.finish(), 0) << what;
      EXPECT_EQ(rows, image) << what;
      EXPECT_EQ(std::getc(f), length < exact ? 0xee : EOF) << what;
      std::fclose(f);
    }
  }
}

// Past `length`, data that ends before the image is full leaves the rest 0,
// as data that ends at `length` does.
TEST(LoadImage, DataPastLengthThatEndsEarlyLeavesTheRestZero) {
  std::FILE* f = stream_of(hex("41 42 80 02 43"));
  // `length` ends after 41 42, but the image has 8 bytes, so decoding goes on: 80 02 43 adds three
  // bytes, then the stream ends and the last three stay 0.
  auto pr = raster_load_image(f, image_header(8, 1, 8, 2, RT_BYTE_ENCODED));
  ASSERT_TRUE(pr);
  EXPECT_EQ(bytes(pr->bytes().begin(), pr->bytes().end()), hex("41 42 43 43 43 00 00 00"));
  std::fclose(f);
}

TEST(LoadImage, StandardReadsHeightTimesLinebytesWhateverLengthSays) {
  std::FILE* f = stream_of(hex("01 02 03 04 05 06 07 08 09"));
  // 17 pixels of one bit need 3 bytes, padded to 4, so two rows take 8 bytes. The 999 in `length`
  // is not used, and the ninth byte stays in the stream.
  auto pr = raster_load_image(f, image_header(17, 2, 1, 999, RT_STANDARD));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->data->linebytes, 4);
  EXPECT_EQ(bytes(pr->bytes().begin(), pr->bytes().end()), hex("01 02 03 04 05 06 07 08"));
  EXPECT_EQ(std::getc(f), 0x09);
  std::fclose(f);

  f = stream_of(counting(10));
  // Three pixels of 24 bits take 9 bytes, padded to 10. The loader does not swap the colour bytes
  // of RT_FORMAT_RGB, so code that uses the pixels must look at the type.
  pr = raster_load_image(f, image_header(3, 1, 24, 10, RT_FORMAT_RGB));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->data->linebytes, 10);
  EXPECT_EQ(bytes(pr->bytes().begin(), pr->bytes().end()), counting(10));  // file order kept
  std::fclose(f);
}

TEST(LoadImage, OtherDepthsKeepTheirDepth) {
  std::FILE* f = stream_of(counting(24));
  auto pr = raster_load_image(f, image_header(3, 2, 32, 24, RT_STANDARD));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->depth, 32);
  EXPECT_EQ(pr->data->linebytes, 12);
  std::fclose(f);
}

// A standard image needs all its bytes: 7 of 8 is a failure. For encoded data, a stream that ends
// before `length` with the image unfilled also gives none, unlike a group cut short by `length`
// itself, which still gives an image.
TEST(LoadImage, ShortDataGivesNone) {
  std::FILE* f = stream_of(counting(7));
  EXPECT_FALSE(raster_load_image(f, image_header(4, 2, 8, 8, RT_STANDARD)));
  std::fclose(f);
  f = stream_of(hex("80 05"));
  EXPECT_FALSE(raster_load_image(f, image_header(4, 2, 8, 3, RT_BYTE_ENCODED)));
  std::fclose(f);
}

TEST(LoadImage, LengthZeroGivesAZeroImageAtTheEndOfTheStream) {
  std::FILE* f = stream_of({});
  auto pr = raster_load_image(f, image_header(4, 2, 8, 0, RT_BYTE_ENCODED));
  ASSERT_TRUE(pr);
  EXPECT_EQ(bytes(pr->bytes().begin(), pr->bytes().end()), bytes(8, 0));
  std::fclose(f);
}

// Each header must give a null result and leave the process running. The last case has a type that
// would end the process, so it passes only if the sizes are checked first.
TEST(LoadImage, HostileHeadersGiveNone) {
  const raster_header cases[] = {
      image_header(-1, 2, 8, 4, RT_STANDARD),
      image_header(2, -1, 8, 4, RT_STANDARD),
      image_header(2, 2, -8, 4, RT_STANDARD),
      image_header(0x7fffffff, 1, 24, 4, RT_STANDARD),   // width * depth overflows
      image_header(0x40000, 0x40000, 8, 4, RT_STANDARD),  // height * linebytes overflows
      image_header(2, 2, 8, -5, RT_BYTE_ENCODED),
      image_header(16, 16, 8, 0x7fffffff, RT_BYTE_ENCODED),  // 64 bytes cannot fill 256
      image_header(-2, 2, 8, 4, 6),  // refused sizes come before the type
  };
  for (const auto& h : cases) {
    // Bytes 0 to 63 contain no 0x80, so as encoded data they are 64 single values. For the 16 by
    // 16 case that leaves 192 bytes unfilled when the stream ends before `length`.
    std::FILE* f = stream_of(counting(64));
    EXPECT_FALSE(raster_load_image(f, h)) << h.width << "x" << h.height << "x" << h.depth << " length " << h.length;
    std::fclose(f);
  }
}

// A small file that claims a huge image or encoded section fails without
// touching memory in proportion to the claim.
TEST(LoadImageDeathTest, HugeClaimsInATinyFileCostLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow of a large block is resident memory";
#endif
  // Runs in the child process of EXPECT_EXIT, so the peak belongs to this one load and the result
  // is passed on as the exit status. `ru_maxrss` is in kB on Linux, which makes the limit 64 MB.
  auto peak_after = [](const raster_header& h) {
    std::FILE* f = stream_of(counting(100));
    const bool loaded = raster_load_image(f, h) != nullptr;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::_Exit(!loaded && usage.ru_maxrss < 64 * 1024 ? 0 : 1);
  };
  // 46000 * 46000 is 2116000000, which still fits in a signed 32-bit integer. So it is the short
  // data, and not an overflow, that has to make these loads fail.
  EXPECT_EXIT(peak_after(image_header(46000, 46000, 8, 0, RT_STANDARD)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(peak_after(image_header(46000, 46000, 8, 0x7fffffff, RT_BYTE_ENCODED)),
              ::testing::ExitedWithCode(0), "");
}

// Encoded data that runs past `length` and ends long before a huge image is
// full gives the image, without touching the pages the data never reached.
TEST(LoadImageDeathTest, ShortDataInAHugeImageCostsOnlyWhatItFills) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow of a large block is resident memory";
#endif
  auto peak_after = [](const raster_header& h) {
    std::FILE* f = stream_of(counting(100));
    const auto pr = raster_load_image(f, h);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The bytes 0 to 99 are all below 0x80 and stand for themselves, so byte 99 holds 99 and the
    // rest of the 1 GB image is 0. The usage is taken before these reads, because they touch pages
    // of their own.
    const bool right = pr && pr->bytes()[99] == 99 && pr->bytes()[100] == 0 &&
                       pr->bytes()[pr->bytes().size() - 1] == 0;
    // A 32-bit process may have no room for the image at all.
    std::_Exit((right || (!pr && sizeof(void*) < 8)) && usage.ru_maxrss < 64 * 1024 ? 0 : 1);
  };
  EXPECT_EXIT(peak_after(image_header(32768, 32768, 8, 3, RT_BYTE_ENCODED)), ::testing::ExitedWithCode(0), "");
}

// A refused type ends the process with status 1 and a message of its own, instead of giving a null
// result. The sizes are valid here, so the type check is reached.
TEST(LoadImageDeathTest, RefusedTypes) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {RT_OLD, "old rasterfile type is not supported"},
      {RT_FORMAT_TIFF, "tiff rasterfile type is not supported"},
      {RT_FORMAT_IFF, "iff rasterfile type is not supported"},
      {RT_EXPERIMENTAL, "experimental rasterfile type is not supported"},
      {6, "unknown rasterfile type"},
      {-1, "unknown rasterfile type"}};
  for (const auto& [type, message] : cases) {
    std::FILE* f = stream_of(counting(8));
    EXPECT_EXIT(raster_load_image(f, image_header(2, 2, 8, 4, type)), ::testing::ExitedWithCode(1),
                std::string(": ") + message + "\n");
    std::fclose(f);
  }
}

// --- Round trip ------------------------------------------------------------------------

// Image bytes with long runs, runs of 0x80 and runs across row ends.
void fill_runs(std::span<std::uint8_t> image, std::uint32_t seed) {
  std::size_t i = 0;
  while (i < image.size()) {
    // The arithmetic wraps modulo 2^32 and depends on the seed alone, so a failing case gives the
    // same bytes on the next run.
    seed = seed * 1664525u + 1013904223u;
    const std::uint8_t values[] = {0x80, 0x00, 0xff, static_cast<std::uint8_t>(seed >> 24)};
    const std::uint8_t v = values[(seed >> 8) % 4];
    // About one run in five is 200 to 599 bytes long, the others 1 to 4. Runs above 256 need more
    // than one group, and short runs of 0x80 mix the escaped single byte with counted runs.
    const std::size_t run = (seed >> 12) % 5 == 0 ? 200 + (seed >> 16) % 400 : 1 + (seed >> 16) % 4;
    for (std::size_t k = 0; k < run && i < image.size(); ++k) image[i++] = v;
  }
}

TEST(RoundTrip, EveryTypeDepthAndPadding) {
  colormap map;
  map.type = RMT_EQUAL_RGB;
  map.length = 256;
  for (auto& component : map.map) component = counting(256);
  // Reversing the second array makes it differ from the other two, so a component stored in the
  // wrong place is noticed.
  std::reverse(map.map[1].begin(), map.map[1].end());

  for (const std::int32_t type : {RT_STANDARD, RT_BYTE_ENCODED, RT_FORMAT_RGB}) {
    for (const std::int32_t depth : {1, 8, 24}) {
      for (const std::int32_t width : {1, 2, 3, 7, 8, 9, 15, 16, 17, 33, 257}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " depth " << depth << " width " << width);
        auto pr = pixrect_create(width, 9, depth);
        // `bytes()` includes the padding at the row ends, so the padding is filled and compared as
        // well. The seed follows from the case: width 17 at depth 8 gives 17 * 131 + 8 = 2235.
        fill_runs(pr->bytes(), static_cast<std::uint32_t>(width * 131 + depth));
        const colormap* written_map = depth == 8 ? &map : nullptr;
        std::FILE* f = std::tmpfile();
        ASSERT_EQ(raster_dump(*pr, f, written_map, type), 0);
        // A marker behind the image shows whether the loader stops where the writer stopped.
        std::fputc(0x5a, f);
        std::rewind(f);

        raster_header h;
        ASSERT_EQ(raster_load_header(f, h), 0);
        EXPECT_EQ(h.width, width);
        EXPECT_EQ(h.height, 9);
        EXPECT_EQ(h.depth, depth);
        EXPECT_EQ(h.type, type);
        colormap read_map;
        // The map lies between the header and the image, so it must be read even at the depths
        // written without one; otherwise the stream would not stand at the image.
        ASSERT_EQ(raster_load_colormap(f, h, &read_map), 0);
        if (written_map) {
          EXPECT_EQ(read_map.map, map.map);
        }
        auto back = raster_load_image(f, h);
        ASSERT_TRUE(back);
        const bytes want(pr->bytes().begin(), pr->bytes().end());
        const bytes have(back->bytes().begin(), back->bytes().end());
        EXPECT_EQ(have, want) << first_difference(have, want);
        EXPECT_EQ(std::getc(f), 0x5a);  // the stream ends just behind the image
        std::fclose(f);
      }
    }
  }
}

}  // namespace
