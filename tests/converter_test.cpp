// Colour analysis: the rescales, colour maps and the choice of depth.
#include <gtest/gtest.h>

#include <string>

#include "converter/converter.h"
#include "converter/internal.h"
#include "test_util.h"

namespace {

// Every 16-bit sample of maxval 65535 narrows as rescale_color_sample
// rounds it, in the steps and the tail alike.
TEST(NarrowFullSamples, EverySampleRoundsAsTheRescale) {
  // Sample v stands big-endian at byte 2 * v, so its place in the buffer is its value: 258 is
  // stored as 1, 2.
  std::vector<std::uint8_t> in(2 * 65536 + 2);
  for (std::uint32_t v = 0; v < 65536; ++v) {
    in[2 * v] = static_cast<std::uint8_t>(v >> 8);
    in[2 * v + 1] = static_cast<std::uint8_t>(v);
  }
  for (const std::size_t skip : {std::size_t{0}, std::size_t{1}}) {  // every sample in the tail once
    std::vector<std::uint8_t> out(65536 + 1, 0xee);
    narrow_full_samples(in.data() + 2 * skip, out.data(), 65536 - skip);
    for (std::uint32_t v = static_cast<std::uint32_t>(skip); v < 65536; ++v) {
      ASSERT_EQ(out[v - skip], rescale_color_sample(v, 65535)) << "v " << v;
    }
    // The output holds at least one byte more than is asked for, and the fill value 0xee in that
    // byte shows a write past the last sample.
    EXPECT_EQ(out[65536 - skip], 0xee);
  }
  std::vector<std::uint8_t> out(16, 0xee);
  for (std::size_t n = 0; n < 16; ++n) {  // the tail alone
    narrow_full_samples(in.data() + 2 * 65520, out.data(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], rescale_color_sample(static_cast<std::uint32_t>(65520 + i), 65535));
  }
}

// Blue and red swap alike by every kernel the processor runs, for every
// count of pixels a loop's steps and tail can meet, at any offset.
TEST(SwapRedBlue, EachKernelGivesTheSameBytes) {
  // The 16 spare bytes take the largest offset, 2, on top of the 80 pixels. They also bring the
  // size to 256, and as 37 is odd the fill then gives each byte value exactly once, so a byte
  // taken from the wrong place can't match by chance.
  std::vector<std::uint8_t> in(3 * 80 + 16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const cpu_level level : {cpu_level::baseline, cpu_level::ssse3, cpu_level::avx2}) {
    // A kernel whose instructions the processor lacks would end the test process, so its level is
    // passed over.
    if (!cpu_runs(level)) continue;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      for (std::size_t n = 0; n <= 80; ++n) {
        std::vector<std::uint8_t> out(3 * n + 16, 0xee);
        swap_red_blue(in.data() + offset, out.data(), n, level);
        for (std::size_t p = 0; p < n; ++p) {
          const std::uint8_t* from = in.data() + offset + 3 * p;
          ASSERT_EQ(out[3 * p], from[2]) << "level " << static_cast<int>(level) << " n " << n << " pixel " << p;
          ASSERT_EQ(out[3 * p + 1], from[1]);
          ASSERT_EQ(out[3 * p + 2], from[0]);
        }
        EXPECT_EQ(out[3 * n], 0xee) << "n " << n;  // nothing past the last pixel
      }
    }
  }
}

// A sample with its maxval, then the results expected from the truncating and the rounding
// rescale.
struct RescaleCase {
  std::uint32_t v, maxval, grey, color;
};

TEST(Rescale, GreyTruncatesAndColourRounds) {
  // 50 of 100 is 12750 / 100 = 127.5, which grey cuts to 127 and colour rounds to 128. 2 of 1000
  // is 0.51, hence 0 and 1. 7 of 15 is exactly 119, so both agree.
  const RescaleCase cases[] = {{50, 100, 127, 128}, {7, 15, 119, 119},    {2, 1000, 0, 1},
                               {32768, 65535, 127, 128}, {1, 1, 255, 255}, {0, 7, 0, 0},
                               {65535, 65535, 255, 255}, {255, 256, 254, 254}};
  for (const auto& c : cases) {
    EXPECT_EQ(rescale_grey_sample(c.v, c.maxval), c.grey) << c.v << "/" << c.maxval;
    EXPECT_EQ(rescale_color_sample(c.v, c.maxval), c.color) << c.v << "/" << c.maxval;
  }
}

TEST(ColormapGreyRamp, EntryIIsGreyI) {
  auto map = colormap_grey_ramp();
  EXPECT_EQ(map->type, RMT_EQUAL_RGB);
  EXPECT_EQ(map->length, 256);
  for (const std::size_t i : {0u, 1u, 128u, 255u}) {
    for (const auto& component : map->map) EXPECT_EQ(component.at(i), i);
  }
}

pixel_rows rows_of(const std::vector<pixel>& pixels, std::size_t cols) {
  return testutil::color_rows(pixels, cols);
}

// The type goes in as byte-encoded and is handed to colormap_compute, which may change it; the
// tests read it back afterwards.
struct Analysis {
  color_choice choice;
  std::int32_t type = RT_BYTE_ENCODED;
  std::string messages;
};

// Lays the pixels out as a single row, as wide as there are pixels, and captures stderr around the
// analysis alone.
Analysis analyse(const std::vector<pixel>& pixels, std::uint32_t maxval = 255) {
  const pixel_rows rows = rows_of(pixels, pixels.size());
  Analysis a;
  ::testing::internal::CaptureStderr();
  a.choice = colormap_compute(rows, static_cast<int>(pixels.size()), 1, maxval, a.type);
  a.messages = ::testing::internal::GetCapturedStderr();
  return a;
}

// White and black count towards n, so n must be at least the number of them asked for. The other
// colours are (i % 256, i / 256 + 1, 7), where the constant blue keeps them off white and black:
// 255 gives (255, 1, 7) and 256 gives (0, 2, 7).
std::vector<pixel> distinct(std::size_t n, bool with_white, bool with_black) {
  std::vector<pixel> out;
  if (with_white) out.push_back({255, 255, 255});
  if (with_black) out.push_back({0, 0, 0});
  for (std::uint32_t i = 1; out.size() < n; ++i) out.push_back({i % 256, i / 256 + 1, 7});
  return out;
}

struct DepthCase {
  std::size_t colors;
  bool white, black;
  int depth;
};

// White and black join the map when there is room, and depth 1 needs exactly two entries after
// that. White alone gains black and makes two, so depth 1; one other colour gains both and makes
// three, so depth 8. The limit of 256 applies to the image's own colours, before any are added.
TEST(ColormapCompute, DepthByColourCount) {
  const DepthCase cases[] = {
      {1, true, false, 1},   {1, false, true, 1},   {2, true, true, 1},   {1, false, false, 8},
      {2, true, false, 8},   {2, false, true, 8},   {3, true, true, 8},   {3, false, false, 8},
      {256, false, false, 8}, {256, true, true, 8},  {257, false, false, 24}, {257, true, true, 24}};
  for (const auto& c : cases) {
    const Analysis a = analyse(distinct(c.colors, c.white, c.black));
    SCOPED_TRACE(testing::Message() << c.colors << " colours, white " << c.white << ", black " << c.black);
    EXPECT_EQ(a.choice.depth, c.depth);
    // Depth 1 has a hash but no map, and depth 24 has neither. Depth 24 also turns the requested
    // byte-encoded type into standard.
    EXPECT_EQ(a.choice.map != nullptr, c.depth == 8);
    EXPECT_EQ(a.choice.hash != nullptr, c.depth != 24);
    EXPECT_EQ(a.type, c.depth == 24 ? RT_STANDARD : RT_BYTE_ENCODED);
  }
}

TEST(ColormapCompute, MessagesInOrder) {
  const std::string name = tvk_program_name();
  EXPECT_EQ(analyse(distinct(3, false, false)).messages,
            name + ": computing colormap...\n" + name + ": 3 colors found\n");
  EXPECT_EQ(analyse(distinct(257, false, false)).messages,
            name + ": computing colormap...\n" + name +
                ": Too many colors - proceeding to write a 24-bit non-mapped\n" + name +
                ": rasterfile.  If you want 8 bits, try doing a 'tintcut 256'.\n");
  // The count is of colours in the image: black, which takes the second place beside a lone white,
  // is not in it.
  EXPECT_EQ(analyse({{255, 255, 255}}).messages,
            name + ": computing colormap...\n" + name + ": 1 colors found\n");
}

// The repeated pixel counts once. White and black take entries 0 and 1 though the image has
// neither, which moves its one colour to entry 2.
TEST(ColormapCompute, SingleColourMapsAfterWhiteAndBlack) {
  const Analysis a = analyse({{10, 20, 30}, {10, 20, 30}});
  ASSERT_EQ(a.choice.depth, 8);
  const auto& m = a.choice.map->map;
  EXPECT_EQ((std::vector<int>{m[0][0], m[1][0], m[2][0]}), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ((std::vector<int>{m[0][1], m[1][1], m[2][1]}), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ((std::vector<int>{m[0][2], m[1][2], m[2][2]}), (std::vector<int>{10, 20, 30}));
  // The OR is 0 only if all three components are, so the entries after the last colour must be
  // black.
  for (std::size_t i = 3; i < 256; ++i) EXPECT_EQ(m[0][i] | m[1][i] | m[2][i], 0) << i;
  const pixel c{10, 20, 30};
  EXPECT_EQ(tvk_hash_lookup(*a.choice.hash, &c), 2);
}

// 256 colours without white or black fill the map, leaving no room to add those two. Each colour's
// hash value must lead to the entry that holds it.
TEST(ColormapCompute, EveryOneOf256ColoursIsInTheMap) {
  const std::vector<pixel> colours = distinct(256, false, false);
  const Analysis a = analyse(colours);
  ASSERT_EQ(a.choice.depth, 8);
  for (const pixel& c : colours) {
    const int i = tvk_hash_lookup(*a.choice.hash, &c);
    // Stops the test before a negative index becomes a huge std::size_t and reads outside the map.
    ASSERT_GE(i, 0);
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(a.choice.map->map[0][k], c.r);
    EXPECT_EQ(a.choice.map->map[1][k], c.g);
    EXPECT_EQ(a.choice.map->map[2][k], c.b);
  }
}

TEST(ColormapCompute, HashIsKeyedByRescaledColours) {
  // maxval 1: (1,1,1) and (0,0,0) are white and black.
  const Analysis bw = analyse({{1, 1, 1}, {0, 0, 0}}, 1);
  EXPECT_EQ(bw.choice.depth, 1);
  // The key is the colour after rescaling to 255, not the (1, 1, 1) that the image holds.
  const pixel white{255, 255, 255};
  EXPECT_EQ(tvk_hash_lookup(*bw.choice.hash, &white), 0);

  const Analysis wide = analyse({{32768, 0, 65535}}, 65535);
  ASSERT_EQ(wide.choice.depth, 8);
  // (32768 * 255 + 32767) / 65535 rounds to 128, where truncation would give 127. The colour is at
  // entry 2, after white and black.
  EXPECT_EQ(wide.choice.map->map[0][2], 128);
  EXPECT_EQ(wide.choice.map->map[2][2], 255);
}

}  // namespace
