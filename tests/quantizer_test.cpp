// Colour reduction: the nearest-colour searches against a brute-force scan,
// the palette's quality on images whose best palette is known, and tintcut
// end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quantizer/internal.h"
#include "quantizer/quantizer.h"
#include "test_util.h"

using namespace testutil;

namespace {

// The programs under test run as separate processes, so their paths are macros that must be
// defined when this test is compiled.
const std::string kTintcut = TINTCUT_PATH;
const std::string kCsunras = CSUNRAS_PATH;
// The usage test compares the whole of stderr with this text, so its wording and its final newline
// must match the program's exactly.
const std::string kUsage = "usage: tintcut [-dither] ncolors [pnmfile]\n";

// An image as read back: its format code, size, maxval and unscaled pixels.
struct image {
  int format = 0;
  int cols = 0;
  int rows = 0;
  std::uint32_t maxval = 0;
  std::vector<rgb> px;
};

// Reads the program's output through tvk_read_image and flattens it row by row, so pixel (r, c)
// lands at r * cols + c. The generated images use the same order, which lets the tests compare the
// two vectors index by index.
image read_pnm(const bytes& pnm) {
  image im;
  std::FILE* f = stream_of(pnm);
  pixel_rows rows = tvk_read_image(f, &im.cols, &im.rows, &im.maxval, &im.format);
  std::fclose(f);
  for (std::size_t r = 0; r < static_cast<std::size_t>(im.rows); ++r) {
    for (std::size_t c = 0; c < static_cast<std::size_t>(im.cols); ++c) {
      const pixel p = rows[r][c];
      im.px.push_back({p.r, p.g, p.b});
    }
  }
  return im;
}

// cols x rows pixels, each of `colours` distinct random colours at least once
// where the image has room (grey levels for grey forms).
std::vector<rgb> random_image(int cols, int rows, std::uint32_t maxval, std::size_t colours, bool grey,
                              unsigned seed) {
  // A fixed seed gives the same image on each run. `colours` must be at least 1, since `colours -
  // 1` below would wrap at 0, and no more than the distinct colours that maxval allows, or the
  // search loop never ends. At maxval 3 that is 4 * 4 * 4 = 64 colours, or 4 greys.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> sample(0, maxval);
  std::set<rgb> chosen;
  std::vector<rgb> palette;
  while (palette.size() < colours) {
    const std::uint32_t v = sample(rng);
    // Braces evaluate from left to right, so the order of the draws, and with it the image for a
    // seed, is fixed.
    const rgb c = grey ? rgb{v, v, v} : rgb{v, sample(rng), sample(rng)};
    // The set turns away a colour drawn before, so the palette holds distinct colours and the
    // loop's count is a count of distinct ones.
    if (chosen.insert(c).second) palette.push_back(c);
  }
  std::vector<rgb> px(static_cast<std::size_t>(cols * rows));
  std::uniform_int_distribution<std::size_t> pick(0, colours - 1);
  // The first pixels take one palette colour each, the rest a random one. When there are fewer
  // pixels than colours the surplus is left out: 80 x 60 pixels show 4800 of 5000 colours.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = i < colours ? palette[i] : palette[pick(rng)];
  // Without the shuffle, the one-of-each pixels would all stand at the top of the image.
  std::shuffle(px.begin(), px.end(), rng);
  return px;
}

// Names the case in failure messages, as the end-to-end tests loop over tables and a bare
// assertion would not tell which entry failed.
std::string describe(int form, std::uint32_t maxval, std::size_t colours, int ncolors, bool dither) {
  std::ostringstream text;
  text << 'P' << form << " maxval " << maxval << ", " << colours << " colours, tintcut "
       << (dither ? "-dither " : "") << ncolors;
  return text.str();
}

// Samples become doubles before the subtraction, so that 10 - 14 gives -4 and cannot wrap as
// unsigned values do. The largest sum at maxval 65535 is 3 * 65535 * 65535, about 1.3e10, which a
// double holds exactly, so the results can be compared with ==.
double squared(const rgb& a, const rgb& b) {
  double d = 0;
  for (std::size_t s = 0; s < 3; ++s) {
    const double e = static_cast<double>(a[s]) - static_cast<double>(b[s]);
    d += e * e;
  }
  return d;
}

// The oracle for the searches. The strict < keeps the earliest of equal colours: distances 5, 3, 3
// give index 1. `colors` must not be empty, as the answer would then be 0 with no colour behind
// it.
std::uint32_t brute_nearest(const std::vector<color3>& colors, const color3& q) {
  std::uint32_t best = 0;
  for (std::uint32_t i = 1; i < colors.size(); ++i) {
    if (squared_distance(q, colors[i]) < squared_distance(q, colors[best])) best = i;
  }
  return best;
}

}  // namespace

// --- The searches ----------------------------------------------------------------

TEST(PaletteSearch, FindsTheNearestAndTheLowestIndexAmongEquals) {
  std::mt19937 rng(7);
  for (const std::uint32_t maxval : {255u, 65535u}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{256},
                                   std::size_t{1024}, std::size_t{5000}}) {
      // Coarse samples, so that equal distances and repeated colours occur.
      std::uniform_int_distribution<std::uint32_t> coarse(0, 15);
      std::vector<color3> colors;
      for (std::size_t i = 0; i < size; ++i) {
        // 15 divides both maxvals, so the samples are whole multiples of 17 at 255 and of 4369 at
        // 65535. The squared distances are then exact, and ties are true ties. With 16 levels a
        // channel there are 4096 possible colours, so a palette of 5000 must hold repeats.
        colors.push_back({coarse(rng) * maxval / 15.0, coarse(rng) * maxval / 15.0, coarse(rng) * maxval / 15.0});
      }
      const palette_search tree(colors);
      std::optional<palette_grid> grid;
      // The grid is built only for palettes within its limit; above it the tree is tested alone.
      if (size <= palette_grid::kGridMaxColors) grid.emplace(colors, maxval);
      std::uniform_int_distribution<std::uint32_t> sample(0, maxval);
      std::uniform_int_distribution<std::uint32_t> any(0, static_cast<std::uint32_t>(size - 1));
      for (int q = 0; q < 3000; ++q) {
        // Every third query is a palette colour itself, at distance 0. If that colour is repeated
        // in the palette, the expected index is that of its first copy, not the one drawn here.
        const color3 x = q % 3 == 0 ? colors[any(rng)]
                                    : color3{1.0 * sample(rng), 1.0 * sample(rng), 1.0 * sample(rng)};
        const std::uint32_t want = brute_nearest(colors, x);
        // The second argument is a random palette index, and the result must be the brute-force
        // one whichever index is passed.
        ASSERT_EQ(tree.nearest(x, any(rng)), want) << "size " << size << " maxval " << maxval;
        if (grid) {
          ASSERT_EQ(grid->nearest(x), want) << "size " << size << " maxval " << maxval;
        }
      }
      // At most the first 50 entries are checked, because each check scans the whole palette.
      for (std::uint32_t i = 0; i < std::min<std::size_t>(size, 50); ++i) {
        // Infinity stays as the expected value when the palette has a single colour and so no
        // other one. A repeated colour gives 0.
        double want = std::numeric_limits<double>::infinity();
        for (std::uint32_t j = 0; j < size; ++j) {
          if (j != i) want = std::min(want, squared_distance(colors[i], colors[j]));
        }
        EXPECT_EQ(tree.nearest_other(i), want);
      }
    }
  }
}

// --- Choosing the palette -------------------------------------------------------------

TEST(Palette, ClustersGetTheirMeans) {
  // Two tight clusters of unequal weight: two colours must be their means,
  // whatever the start.
  std::vector<pixel> px;
  // 150 pixels of each colour, so the mean is halfway between them: (12, 22, 32).
  for (int i = 0; i < 300; ++i) px.push_back(i % 2 ? pixel{10, 20, 30} : pixel{14, 24, 34});
  // 75 pixels of the first colour and 25 of the second. Red is 200 + 4 * 25 / 100 = 201 and blue 4
  // * 25 / 100 = 1, so a mean that ignored the weights would give 202 and 2 instead.
  for (int i = 0; i < 100; ++i) px.push_back(i % 4 ? pixel{200, 100, 0} : pixel{204, 100, 4});
  pixel_rows rows = color_rows(px, 20);
  const palette_choice two = quantize_choose(rows, 20, 20, 255, 2);
  // The vectors are compared whole, so the order of the palette is checked along with the values.
  EXPECT_EQ(two.colors, (std::vector<pixel>{{12, 22, 32}, {201, 100, 1}}));
  EXPECT_FALSE(two.lossless());
  // The image has four distinct colours, so a palette of four can keep each of them and the choice
  // must report itself lossless.
  const palette_choice four = quantize_choose(rows, 20, 20, 255, 4);
  EXPECT_TRUE(four.lossless());
  EXPECT_EQ(four.colors.size(), 4u);
}

TEST(Palette, ManyColoursAreCountedInCellsThatKeepTheirMeans) {
  // 4096 colours counted with room for 100: cells of coarser samples, whose
  // weights add up to the pixels and whose means stay within their cells.
  std::vector<pixel> px;
  // Red, green and blue each step through 0, 8, ... 120, which gives 16 * 16 * 16 distinct
  // colours, all far from the bright pair added next.
  for (std::uint32_t i = 0; i < 4096; ++i) px.push_back({i % 16 * 8, i / 16 % 16 * 8, i / 256 * 8});
  // 2048 pixels of each of two colours that differ by 1 in blue, so their shared cell must have
  // weight 4096 and a blue mean of 0.5. With the dark colours that makes 8192 pixels, or 64 x 128.
  for (std::uint32_t i = 0; i < 4096; ++i) px.push_back({255, 255, i % 2});
  pixel_rows rows = color_rows(px, 64);
  const color_counts counts = count_colors(rows, 64, 128, 100);
  EXPECT_FALSE(counts.exact);
  EXPECT_LE(counts.points.size(), 100u);
  double weight = 0;
  for (const color_point& p : counts.points) weight += p.weight;
  // The weights are pixel counts, which doubles add without rounding, so an exact comparison
  // holds.
  EXPECT_EQ(weight, 8192.0);
  // The last cell holds (255, 255, 0) and (255, 255, 1) and nothing else.
  const color_point& last = counts.points.back();
  EXPECT_EQ(last.weight, 4096.0);
  EXPECT_EQ(last.x, (color3{255.0, 255.0, 0.5}));
}

TEST(Palette, RefiningNeverRaisesTheError) {
  const std::vector<rgb> px = random_image(64, 64, 255, 3000, false, 3);
  std::vector<color_point> points;
  // Each pixel becomes a point of weight 1, and a repeated colour becomes repeated points. The
  // error is then a plain sum over pixels.
  for (const rgb& p : px) points.push_back({{1.0 * p[0], 1.0 * p[1], 1.0 * p[2]}, 1.0});
  for (const split_rule rule : {split_rule::largest_gain, split_rule::largest_error}) {
    std::vector<color3> palette = split_palette(points, 16, rule);
    ASSERT_EQ(palette.size(), 16u);
    // The error of the unrefined palette, each point measured to its nearest colour. It has to be
    // summed before refine_palette is given the palette.
    double start = 0;
    for (const color_point& p : points) {
      double d = std::numeric_limits<double>::infinity();
      for (const color3& c : palette) d = std::min(d, squared_distance(p.x, c));
      start += d;
    }
    const double one = refine_palette(points, palette, 1);
    // Splits again, so that the longer refinement starts from the same palette as the short one,
    // whatever the first call did to `palette`.
    std::vector<color3> more = split_palette(points, 16, rule);
    const double forty = refine_palette(points, more, 40);
    // The errors may be equal, as when the split is already at rest, but no later error may exceed
    // an earlier one.
    EXPECT_LE(one, start);
    EXPECT_LE(forty, one);
  }
}

// --- tintcut ---------------------------------------------------------------------------

// An image of `colours` random colours in PNM form `form`, reduced to `ncolors`.
struct reduction_case {
  int form;
  std::uint32_t maxval;
  std::size_t colours;
  int ncolors;
};

TEST(Tintcut, ImagesOfAtMostNColoursComeOutUnchanged) {
  // In each entry the colour count is no greater than the number asked for, and it fits in the
  // 1200 pixels, so every colour occurs. The maxvals cover 1, both sides of the step from one-byte
  // to two-byte samples (255 and 256), and 65535.
  const reduction_case cases[] = {
      {3, 255, 5, 5},       {6, 255, 256, 256},  {6, 255, 1, 1},      {6, 65535, 200, 256},
      {3, 1, 8, 8},         {6, 256, 700, 1000}, {2, 255, 40, 40},    {5, 65535, 300, 300},
      {5, 1, 2, 2},         {5, 4095, 17, 65536},
  };
  for (const reduction_case& c : cases) {
    // Forms 2 and 5 are the grey ones, plain and raw. The output keeps grey or colour but is
    // always raw, so plain input changes its format code while its pixels stay the same.
    const bool grey = c.form == 2 || c.form == 5;
    const std::vector<rgb> px = random_image(40, 30, c.maxval, c.colours, grey, 11);
    const run_result r = run({kTintcut, std::to_string(c.ncolors)}, make_pnm(c.form, 40, 30, c.maxval, px));
    const std::string what = describe(c.form, c.maxval, c.colours, c.ncolors, false);
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    const image out = read_pnm(r.out);
    EXPECT_EQ(out.format, grey ? RPGM_FORMAT : RPPM_FORMAT) << what;
    EXPECT_EQ(out.maxval, c.maxval) << what;
    EXPECT_EQ(out.px, px) << what;
  }
}

TEST(Tintcut, NeverMoreColoursThanAskedAndEachPixelGetsItsNearest) {
  // The entries cover palettes of one and two colours, counts just over the limit (17 for 16, 257
  // for 256, 301 for 300) and exactly at it (256 for 256). Grey at maxval 300 has just 301 levels,
  // so that image uses them all.
  const reduction_case cases[] = {
      {6, 255, 2, 1},      {6, 255, 900, 1},   {6, 255, 3, 2},      {6, 255, 900, 2},
      {6, 255, 16, 16},    {6, 255, 17, 16},   {6, 255, 3000, 16},  {3, 65535, 3000, 256},
      {6, 1000, 257, 256}, {6, 255, 256, 256}, {6, 3, 64, 16},      {5, 255, 200, 16},
      {2, 65535, 5000, 256}, {5, 300, 301, 300},
      {6, 255, 3000, 2000},  // a palette searched through the k-d tree
  };
  for (const reduction_case& c : cases) {
    const bool grey = c.form == 2 || c.form == 5;
    const std::vector<rgb> px = random_image(80, 60, c.maxval, c.colours, grey, 5);
    const bytes pnm = make_pnm(c.form, 80, 60, c.maxval, px);
    for (const bool dither : {false, true}) {
      std::vector<std::string> argv = {kTintcut};
      if (dither) argv.push_back("-dither");
      argv.push_back(std::to_string(c.ncolors));
      const run_result r = run(argv, pnm);
      const std::string what = describe(c.form, c.maxval, c.colours, c.ncolors, dither);
      ASSERT_EQ(r.status, 0) << what << ": " << r.err;
      const image out = read_pnm(r.out);
      ASSERT_EQ(out.px.size(), px.size()) << what;
      EXPECT_EQ(out.maxval, c.maxval) << what;
      EXPECT_EQ(out.format, grey ? RPGM_FORMAT : RPPM_FORMAT) << what;
      const std::set<rgb> used(out.px.begin(), out.px.end());
      // The output carries no palette, so the colours that occur in it are counted. An image with
      // fewer colours than asked for must not gain any, with dithering or without.
      EXPECT_LE(used.size(), std::min<std::size_t>(c.colours, static_cast<std::size_t>(c.ncolors))) << what;
      // Dithering passes a pixel's error on to its neighbours, so a pixel need not take the colour
      // nearest its own value.
      if (dither) continue;
      // Each pixel took the nearest of the colours used.
      for (std::size_t i = 0; i < px.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (const rgb& u : used) best = std::min(best, squared(px[i], u));
        // Distances are compared, not colours, because two used colours may be equally near and
        // either would be right.
        ASSERT_EQ(squared(px[i], out.px[i]), best) << what << " pixel " << i;
      }
    }
  }
}

TEST(Tintcut, LargeImagesAreMappedToTheNearestAndAlwaysTheSameBytes) {
  // Large enough to be mapped in two halves on two threads.
  const int cols = 1100;
  const int rows = 1000;
  std::vector<rgb> px(static_cast<std::size_t>(cols * rows));
  for (std::size_t i = 0; i < px.size(); ++i) {
    const auto x = static_cast<std::uint32_t>(i % cols);
    const auto y = static_cast<std::uint32_t>(i / cols);
    // Red and green rise slowly across and down, reaching 1099 * 255 / 1100 = 254, while the
    // exclusive or makes blue jump between neighbours. The image so has far more than 64 colours.
    px[i] = {x * 255 / cols, y * 255 / rows, (x ^ y) & 255};
  }
  const bytes pnm = make_pnm(6, cols, rows, 255, px);
  const run_result a = run({kTintcut, "-quiet", "64"}, pnm);
  const run_result b = run({kTintcut, "-quiet", "64"}, pnm);
  ASSERT_EQ(a.status, 0) << a.err;
  // The work of the threads must not show in the result: two runs on the same input have to agree
  // byte for byte.
  EXPECT_TRUE(a.out == b.out);
  const image out = read_pnm(a.out);
  const std::set<rgb> used(out.px.begin(), out.px.end());
  ASSERT_LE(used.size(), 64u);
  std::vector<color3> colors;
  for (const rgb& u : used) colors.push_back({1.0 * u[0], 1.0 * u[1], 1.0 * u[2]});
  // A step of 97 checks about 11,000 of the 1.1 million pixels. As 97 shares no factor with the
  // width of 1100, the checks fall in all columns.
  for (std::size_t i = 0; i < px.size(); i += 97) {
    const color3 q{1.0 * px[i][0], 1.0 * px[i][1], 1.0 * px[i][2]};
    const color3& want = colors[brute_nearest(colors, q)];
    ASSERT_EQ(squared_distance(q, {1.0 * out.px[i][0], 1.0 * out.px[i][1], 1.0 * out.px[i][2]}),
              squared_distance(q, want))
        << "pixel " << i;
  }
}

TEST(Tintcut, BilevelImagesPassThroughUnlessOneColourIsAsked) {
  const std::vector<rgb> px = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1},
                               {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}};
  for (const int form : {1, 4}) {
    const bytes pnm = make_pnm(form, 5, 2, 1, px);
    const run_result two = run({kTintcut, "2"}, pnm);
    ASSERT_EQ(two.status, 0) << two.err;
    // In a bitmap a set bit is black. The first row, black white black black white, is 10110 and
    // three pad bits, which is b0; the second is 01110 and padding, 70. Plain input comes out raw
    // as well.
    EXPECT_EQ(two.out, to_bytes("P4\n5 2\n\xb0\x70"));
    const run_result one = run({kTintcut, "1"}, pnm);
    ASSERT_EQ(one.status, 0) << one.err;
    // Six black pixels of ten: all black, pad bits 0.
    EXPECT_EQ(one.out, to_bytes("P4\n5 2\n\xf8\xf8"));
  }
}

TEST(Tintcut, UsageErrors) {
  const bytes pnm = make_pnm(6, 2, 1, 255, {{1, 2, 3}, {4, 5, 6}});
  // No arguments, counts outside the range, signs, trailing letters, an empty string, an unknown
  // option, one argument too many, and an option with no count after it.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"0"}, {"65537"}, {"99999999999999999999"}, {"-3"}, {"+3"}, {"3x"}, {""}, {"abc"},
      {"-bogus", "3"}, {"3", "-", "b"}, {"-dither"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kTintcut};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run(argv, pnm);
    const std::string first = args.empty() ? "" : args[0];
    // A count of digits out of range names the range first.
    const bool out_of_range = first == "0" || first == "65537" || first.size() > 10;
    EXPECT_EQ(r.status, 1) << first;
    // Equality on the whole of stderr also shows that the bad spellings get the usage line alone.
    EXPECT_EQ(r.err, (out_of_range ? "tintcut: the number of colours must be 1 to 65536\n" : "") + kUsage) << first;
    EXPECT_TRUE(r.out.empty());
  }
  // Options may be cut to two characters; 65536 colours is the most.
  const run_result r = run({kTintcut, "-di", "-q", "65536"}, pnm);
  EXPECT_EQ(r.status, 0) << r.err;
  // Empty stderr shows that the shortened -q was taken as the quiet option, since the notes would
  // appear here otherwise.
  EXPECT_EQ(r.err, "");
}

TEST(Tintcut, FailuresEndWithAMessageAndNothingWritten) {
  // The header promises 4 x 4 pixels of three bytes, 48 in all, and only three bytes follow.
  const bytes truncated = to_bytes("P6\n4 4\n255\nabc");
  const run_result bad = run({kTintcut, "8"}, truncated);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("tintcut: "), std::string::npos);
  EXPECT_TRUE(bad.out.empty());
  const run_result missing = run({kTintcut, "8", "/no/such/file.ppm"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  const bytes pnm = make_pnm(6, 30, 30, 255, random_image(30, 30, 255, 500, false, 1));
  // The reduced image is only about 2700 bytes, which a buffered stream can hold whole. The write
  // error may then appear first when the stream is flushed, and the program must still notice it.
  for (const char* out : {"/dev/full", kClosedPipe}) {
    const run_result full = run({kTintcut, "8"}, pnm, out);
    EXPECT_EQ(full.status, 1) << out;
    // Searched for rather than compared, because without -quiet the notes stand on stderr too.
    EXPECT_NE(full.err.find("tintcut: error writing PNM image\n"), std::string::npos) << out << full.err;
  }
}

TEST(Tintcut, NotesSayWhatWasFoundAndChosen) {
  // 900 pixels have room for all 500 colours, so the count in the notes is known exactly.
  const bytes pnm = make_pnm(6, 30, 30, 255, random_image(30, 30, 255, 500, false, 1));
  const run_result r = run({kTintcut, "16"}, pnm);
  EXPECT_EQ(r.err, "tintcut: 500 colors found\ntintcut: 16 colors chosen\n");
  const run_result kept = run({kTintcut, "500"}, pnm);
  EXPECT_EQ(kept.err, "tintcut: 500 colors found\ntintcut: no more than 500 colors: every pixel is kept\n");
  EXPECT_EQ(run({kTintcut, "-quiet", "16"}, pnm).err, "");
}

TEST(Tintcut, PipedIntoCsunrasGivesAnEightBitMappedRasterfile) {
  const std::vector<rgb> px = random_image(64, 48, 255, 3000, false, 9);
  const std::string photo = temp_file(make_pnm(6, 64, 48, 255, px), ".ppm");
  // The image is given by name here, so this also covers the file argument; the other reductions
  // read standard input.
  const run_result reduced = run({kTintcut, "-quiet", "256", photo});
  ASSERT_EQ(reduced.status, 0) << reduced.err;
  const run_result ras = run({kCsunras, "-quiet"}, reduced.out);
  ASSERT_EQ(ras.status, 0) << ras.err;
  const decoded_raster d = decode_raster(ras.out);
  EXPECT_EQ(d.depth, 8);
  EXPECT_EQ(d.maptype, 1);
  // Three channels of 256 one-byte entries.
  EXPECT_EQ(d.maplength, 768);
  std::remove(photo.c_str());
}
