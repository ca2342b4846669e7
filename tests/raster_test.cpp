// The raster records and the rasterfile writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "raster/raster.h"
#include "test_util.h"

using namespace testutil;

namespace {

struct LinebytesCase {
  std::int32_t width, depth, linebytes;
};
// GoogleTest finds this by the argument's type, so it must stay in the namespace of the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const LinebytesCase& c, std::ostream* os) { *os << "width " << c.width << " depth " << c.depth; }

class Linebytes : public ::testing::TestWithParam<LinebytesCase> {};

TEST_P(Linebytes, RowsAreWholeSixteenBitUnits) {
  const auto& c = GetParam();
  auto pr = pixrect_create(c.width, 3, c.depth);
  ASSERT_TRUE(pr);
  // A row takes width * depth bits rounded up to whole 16-bit units. 17 pixels at depth 1 need two
  // units, or 4 bytes; 3 pixels at depth 24 are 72 bits, so five units, or 10 bytes.
  EXPECT_EQ(pr->data->linebytes, c.linebytes);
  EXPECT_EQ(pr->bytes().size(), static_cast<std::size_t>(3 * c.linebytes));
  // A new image is all zeros, pad bytes included. The test of runs across row ends relies on this.
  EXPECT_TRUE(std::all_of(pr->bytes().begin(), pr->bytes().end(), [](auto b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Table, Linebytes,
                         ::testing::Values(LinebytesCase{1, 1, 2}, LinebytesCase{8, 1, 2},
                                           LinebytesCase{16, 1, 2}, LinebytesCase{17, 1, 4},
                                           LinebytesCase{1, 8, 2}, LinebytesCase{2, 8, 2},
                                           LinebytesCase{3, 8, 4}, LinebytesCase{1, 24, 4},
                                           LinebytesCase{2, 24, 6}, LinebytesCase{3, 24, 10},
                                           LinebytesCase{0, 1, 0}, LinebytesCase{0, 24, 0}));

TEST(PixrectCreate, FillsTheRecord) {
  auto pr = pixrect_create(3, 2, 24);
  ASSERT_TRUE(pr);
  // Two rows of 10 bytes: 72 bits rounded up to five 16-bit units.
  EXPECT_EQ(pr->bytes().size(), 20u);
  EXPECT_EQ(pr->width, 3);
  EXPECT_EQ(pr->height, 2);
  EXPECT_EQ(pr->depth, 24);
  EXPECT_EQ(pr->reserved, 0u);
  EXPECT_EQ(pr->data->offset_x, 0);
  EXPECT_EQ(pr->data->flags, 0);
  // A width or height of zero is a valid, empty image and not a failure.
  ASSERT_TRUE(pixrect_create(0, 5, 8));
  ASSERT_TRUE(pixrect_create(5, 0, 8));
}

// Negative sizes and products that do not fit are refused with a null result, so a caller has to
// test the pointer before using it.
TEST(PixrectCreate, RefusesSizesBeyondSigned32Bits) {
  EXPECT_FALSE(pixrect_create(-1, 1, 8));
  EXPECT_FALSE(pixrect_create(1, -1, 8));
  EXPECT_FALSE(pixrect_create(1, 1, -8));
  EXPECT_FALSE(pixrect_create(0x7fffffff, 1, 24));  // width * depth overflows
  EXPECT_FALSE(pixrect_create(0x10000, 0x10000, 8));  // height * linebytes overflows
  // The width is close to the limit but already a multiple of 16, so rounding up cannot push it
  // over, and height 0 means there are no image bytes to hold.
  EXPECT_TRUE(pixrect_create(0x7ffffff0, 0, 1));
}

struct EncodeCase {
  // Also used as the test's name by the instantiation, so it must be unique in the table and made
  // of letters and digits.
  const char* name;
  bytes in;
  bytes want;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Gives n copies of v followed by the tail. The tail shows that the encoder goes on correctly
// after a long run.
bytes repeat(std::uint8_t v, std::size_t n, bytes tail = {}) {
  bytes b(n, v);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// 0x80 is the escape. A run of k bytes v is 80, k-1, v when k is 3 or more, or 2 or more for 0x80
// itself; a single 0x80 is 80 00; other bytes stay plain. A run is cut after 256, so 258 sevens
// give 80 ff 07 and then the leftover pair 07 07, while 259 leave three, coded 80 02 07.
const EncodeCase kEncodeCases[] = {
    {"Empty", {}, {}},
    {"TwoDifferent", hex("01 02"), hex("01 02")},
    {"PairStaysPlain", hex("01 01"), hex("01 01")},
    {"TripleBecomesRun", hex("01 01 01 02"), hex("80 02 01 02")},
    {"SixSame", repeat(5, 6), hex("80 05 05")},
    {"EscapeFirst", hex("80 01"), hex("80 00 01")},
    {"EscapeLast", hex("01 80"), hex("01 80 00")},
    {"EscapePair", hex("80 80"), hex("80 01 80")},
    {"EscapeTriple", hex("01 80 80 80"), hex("01 80 02 80")},
    {"ZerosThenEscape", hex("00 00 00 00 80 00"), hex("80 03 00 80 00 00")},
    {"Mixed", hex("01 02 02 03 03 03 04 04 04 04"), hex("01 02 02 80 02 03 80 03 04")},
    {"Run255", repeat(7, 255, {1}), hex("80 fe 07 01")},
    {"Run256", repeat(7, 256), hex("80 ff 07")},
    {"Run258", repeat(7, 258), hex("80 ff 07 07 07")},
    {"Run259", repeat(7, 259, {1}), hex("80 ff 07 80 02 07 01")},
    {"Run512", repeat(7, 512), hex("80 ff 07 80 ff 07")},
    {"EscapeRun257", repeat(0x80, 257, {1}), hex("80 ff 80 80 00 01")},
    {"EscapeRun258", repeat(0x80, 258), hex("80 ff 80 80 01 80")},
    {"WorstCase", hex("80 01 80 01"), hex("80 00 01 80 00 01")},
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, MatchesTable) {
  const auto& c = GetParam();
  // The encoder writes through a bare pointer, so the buffer must first have the size of the
  // bound; it is then cut to the length returned.
  bytes out(raster_encode_bound(c.in.size()));
  out.resize(raster_encode(c.in, out.data()));
  EXPECT_EQ(out, c.want) << first_difference(out, c.want);
  // Decoding back guards against a table entry that is itself wrong.
  EXPECT_EQ(rle_decode(out), c.in);
  EXPECT_LE(out.size(), raster_encode_bound(c.in.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, Encode, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The run-length code in its plainest form, one byte at a time: the oracle
// for the word-at-a-time encoder.
bytes reference_encode(const bytes& in) {
  bytes out;
  std::size_t k = 0;
  std::uint8_t v = 0;
  // Writes the pending run of k bytes v and clears it. Clearing k is what lets the loop start a
  // new run, even one of the same value.
  auto emit = [&] {
    if (k >= 3 || (v == 0x80 && k == 2)) {
      // k is at most 256, so k - 1 fits in the count byte.
      out.insert(out.end(), {0x80, static_cast<std::uint8_t>(k - 1), v});
    } else if (v == 0x80) {
      out.insert(out.end(), {0x80, 0x00});
    } else {
      // Only one or two ordinary bytes get here, and two plain bytes are shorter than the three of
      // a coded run.
      out.insert(out.end(), k, v);
    }
    k = 0;
  };
  for (const std::uint8_t b : in) {
    // k is 0 before the first byte and just after a full run was written. There is nothing to
    // write then, and v must not be taken for a byte of the input.
    if (k > 0 && b != v) emit();
    v = b;
    // A run is closed at 256 at once, without looking at the next byte. 512 equal bytes therefore
    // give two full runs and leave nothing pending.
    if (++k == 256) emit();
  }
  // The last run has no following byte to close it, so it is written here; empty input leaves k at
  // 0 and writes nothing.
  if (k > 0) emit();
  return out;
}

// Bytes in runs, for the encoder's tests: mostly short runs, one in
// `long_every` of up to `longest` bytes, a quarter of any value and the rest
// of the values that are escapes or lie beside one (0x80, 0x7f, 0x81) or at
// the ends; from a generator of 32-bit numbers.
struct run_maker {
  std::uint32_t seed;
  // The state advances with each call and wraps modulo 2^32. The tests draw sizes from the same
  // generator as the bytes, so adding or moving a draw changes all the data after it.
  std::uint32_t next() { return seed = seed * 1664525u + 1013904223u; }
  bytes runs(std::size_t size, std::uint32_t long_every, std::uint32_t longest) {
    static constexpr std::uint8_t kValues[] = {0x00, 0x80, 0x7f, 0x81, 0xff, 0x01};
    bytes in;
    while (in.size() < size) {
      const std::uint32_t r = next();
      // Different bits of one draw choose the kind of run, its length and its value. A long run
      // has 0 to longest - 1 bytes, and a length of 0 simply adds nothing before the loop goes on;
      // a short one has 1 to 3.
      const std::size_t run = (r >> 8) % long_every == 0 ? (r >> 12) % longest : 1 + (r >> 12) % 3;
      in.insert(in.end(), run, (r >> 4) % 4 == 0 ? static_cast<std::uint8_t>(r >> 24) : kValues[(r >> 20) % 6]);
    }
    // The last run usually goes past the wanted size and is cut here.
    in.resize(size);
    return in;
  }
};

TEST(EncodeReference, MatchesOnRandomRuns) {
  run_maker maker{1};
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t size = maker.next() % 3000;
    // Long runs of up to 599 bytes go past the limit of 256, so the splitting of runs is tested as
    // well.
    const bytes in = maker.runs(size, 8, 600);
    bytes out(raster_encode_bound(in.size()));
    out.resize(raster_encode(in, out.data()));
    const bytes want = reference_encode(in);
    ASSERT_EQ(out, want) << "trial " << trial << "\n" << first_difference(out, want);
  }
}

// The encoder fed pieces gives the whole image's code, whatever the pieces:
// single bytes, pieces that cut runs (of escapes too, and of more than 256
// bytes) anywhere, empty pieces; counted, its length.
TEST(RleEncoder, PiecesGiveTheCodeOfTheWhole) {
  run_maker maker{5};
  auto next = [&] { return maker.next(); };
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t size = next() % 4000;
    const bytes in = maker.runs(size, 6, 1200);
    bytes want(raster_encode_bound(in.size()));
    want.resize(raster_encode(in, want.data()));
    rle_encoder encoder;
    // A second encoder gives the code up to a point and then only counts it,
    // as a caller that keeps the code while it is small does.
    rle_encoder counter;
    // Every third trial only counts from the start. The + 1 lets the switch fall at the very end
    // and keeps the modulus from being 0 for an empty input.
    const std::size_t counting_from = trial % 3 == 0 ? 0 : next() % (in.size() + 1);
    std::size_t counted = 0;
    bytes have;
    const std::size_t most = trial % 4 == 0 ? 1 : 1 + next() % 700;  // the longest piece
    for (std::size_t at = 0; at < in.size();) {
      const std::size_t n = std::min(next() % (most + 1), in.size() - at);  // 0 now and then
      // A piece can end a run begun in earlier ones, so feed may write code for bytes it was given
      // before. The bound for n bytes has to allow for that, even when n is small.
      bytes out(rle_encoder::bound(n));
      out.resize(encoder.feed({in.data() + at, n}, out.data()));
      have.insert(have.end(), out.begin(), out.end());
      bytes scratch(rle_encoder::bound(n));
      // `at` only grows, so the switch from feeding to counting happens once, often within a run.
      // The code in `scratch` is thrown away; only the lengths are summed, and they must reach the
      // full length all the same.
      counted += at >= counting_from ? counter.count({in.data() + at, n}) : counter.feed({in.data() + at, n}, scratch.data());
      at += n;
    }
    bytes tail(6);
    // A run still open after the last piece is written only by finish, so it has to come after all
    // the feeds and its bytes belong at the end.
    tail.resize(encoder.finish(tail.data()));
    have.insert(have.end(), tail.begin(), tail.end());
    counted += counter.count_finish();
    ASSERT_EQ(have, want) << "trial " << trial << "\n" << first_difference(have, want);
    ASSERT_EQ(counted, want.size()) << "trial " << trial;
  }
}

// Writes `pr` to a temporary stream and returns the file bytes, or the -1.
bytes dump(const pixrect& pr, const colormap* map, std::int32_t type, int* result = nullptr) {
  std::FILE* f = std::tmpfile();
  const int r = raster_dump(pr, f, map, type);
  if (result) *result = r;
  // The stream was just written to, and C requires a reposition before the same stream is read.
  std::rewind(f);
  bytes out = drain(f);
  std::fclose(f);
  return out;
}

std::unique_ptr<pixrect> filled(std::int32_t w, std::int32_t h, std::int32_t d, std::uint32_t seed) {
  auto pr = pixrect_create(w, h, d);
  // This fills the pad bytes too, so a writer that dropped or cleared them would be caught. About
  // a third of the bytes are 0x80 and the rest 0 to 3, and the same seed gives the same image.
  for (auto& b : pr->bytes()) {
    seed = seed * 1103515245u + 12345u;
    // Mostly short runs, with plenty of 0x80.
    b = (seed >> 16) % 3 == 0 ? 0x80 : static_cast<std::uint8_t>((seed >> 20) % 4);
  }
  return pr;
}

// At entry k the channels hold k, k ^ 0x55 and k ^ 0xaa, which differ for every k; entry 1 is 01,
// 54, ab. Channels written in the wrong order therefore show up.
colormap ramp_map() {
  colormap map;
  map.type = RMT_EQUAL_RGB;
  map.length = 256;
  for (std::size_t i = 0; i < 3; ++i) {
    map.map[i].resize(256);
    for (std::size_t k = 0; k < 256; ++k) map.map[i][k] = static_cast<std::uint8_t>(k ^ (i * 0x55));
  }
  return map;
}

TEST(RasterDump, StandardLayoutWithEqualRgbMap) {
  auto pr = filled(3, 2, 8, 1);
  const colormap map = ramp_map();
  const bytes file = dump(*pr, &map, RT_STANDARD);
  // 32 bytes of header, 3 * 256 of map, and two rows of 4 bytes, each being 3 pixels and one pad
  // byte.
  ASSERT_EQ(file.size(), 808u);
  // The header is made of big-endian 32-bit words. From offset 4 on they are width, height, depth,
  // image length, type, map type and map length.
  EXPECT_EQ(be32(file, 4), 3u);
  EXPECT_EQ(be32(file, 8), 2u);
  EXPECT_EQ(be32(file, 12), 8u);
  EXPECT_EQ(be32(file, 16), 8u);
  EXPECT_EQ(be32(file, 20), 1u);
  EXPECT_EQ(be32(file, 24), 1u);
  EXPECT_EQ(be32(file, 28), 768u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The channels are stored one after another and not entry by entry: they begin at 32, 288 and
    // 544, and the image follows at 800.
    EXPECT_TRUE(std::equal(map.map[i].begin(), map.map[i].end(), file.begin() + 32 + 256 * static_cast<std::ptrdiff_t>(i)));
  }
  EXPECT_TRUE(std::equal(pr->bytes().begin(), pr->bytes().end(), file.begin() + 800));
}

TEST(RasterDump, FormatRgbDiffersFromStandardOnlyInTypeWord) {
  auto pr = filled(5, 3, 24, 2);
  bytes standard = dump(*pr, nullptr, RT_STANDARD);
  const bytes rgb = dump(*pr, nullptr, RT_FORMAT_RGB);
  EXPECT_EQ(be32(rgb, 20), 3u);
  // Byte 23 is the low byte of the big-endian type word at 20, so changing it from 1 to 3 should
  // turn one file into the other.
  standard[23] = 3;
  EXPECT_EQ(rgb, standard);
  EXPECT_EQ(be32(rgb, 24), 0u);  // no map
  EXPECT_EQ(be32(rgb, 28), 0u);
  EXPECT_EQ(rgb.size(), 32u + 3 * 16);
}

TEST(RasterDump, RawMapWritesTheFirstArrayOnly) {
  auto pr = filled(2, 2, 8, 3);
  colormap map;
  map.type = RMT_RAW;
  map.length = 5;
  map.map[0] = hex("0a 0b 0c 0d 0e");
  const bytes file = dump(*pr, &map, RT_STANDARD);
  EXPECT_EQ(be32(file, 24), 2u);
  // The length of a raw map is written as it is, not tripled as for an equal-RGB map.
  EXPECT_EQ(be32(file, 28), 5u);
  EXPECT_EQ(bytes(file.begin() + 32, file.begin() + 37), map.map[0]);
  // The image follows the five map bytes directly, at the odd offset 37 and with no padding
  // between.
  EXPECT_EQ(file.size(), 32u + 5 + 4);
}

TEST(RasterDump, RunsGoOnAcrossRowEnds) {
  auto pr = pixrect_create(2, 2, 8);
  const bytes file = dump(*pr, nullptr, RT_BYTE_ENCODED);
  // The length word gives the encoded size, 3, and not the 4 bytes of the image. Coding each row
  // by itself would leave two plain pairs, 4 bytes in all.
  EXPECT_EQ(be32(file, 16), 3u);
  EXPECT_EQ(be32(file, 20), 2u);
  EXPECT_EQ(bytes(file.begin() + 32, file.end()), hex("80 03 00"));
}

TEST(RasterDump, EmptyImageInEveryType) {
  for (const std::int32_t type : {RT_STANDARD, RT_BYTE_ENCODED, RT_FORMAT_RGB}) {
    for (const auto& [w, h] : {std::pair{0, 4}, std::pair{4, 0}}) {
      auto pr = pixrect_create(w, h, 8);
      // Starts at -1 so that the 0 below can only come from raster_dump.
      int result = -1;
      const bytes file = dump(*pr, nullptr, type, &result);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(file.size(), 32u) << "type " << type;
      EXPECT_EQ(be32(file, 16), 0u);
    }
  }
}

// Every type, depth and padding case decodes back to the image, pad bytes
// included.
TEST(RasterDump, EncodedDataDecodesToTheImage) {
  for (const std::int32_t depth : {1, 8, 24}) {
    // The widths lie on both sides of the 8- and 16-bit boundaries, where the padding of a depth 1
    // row changes.
    for (const std::int32_t width : {1, 7, 8, 9, 15, 16, 17, 33, 300}) {
      auto pr = filled(width, 5, depth, static_cast<std::uint32_t>(width * depth));
      const bytes file = dump(*pr, nullptr, RT_BYTE_ENCODED);
      const decoded_raster r = decode_raster(file);
      EXPECT_EQ(r.type, RT_BYTE_ENCODED);
      const bytes image(pr->bytes().begin(), pr->bytes().end());
      EXPECT_EQ(r.image, image) << "depth " << depth << " width " << width << "\n"
                                << first_difference(r.image, image);
    }
  }
}

// Large rasters are encoded in two parts at once; joined, the parts must be
// the one-pass encoding, whatever runs stand at the middle.
TEST(RasterDump, LargeRastersEncodeAsOnePass) {
  const std::int32_t width = 2048, height = 2100;  // over 4 MiB at depth 8
  // The image has 4,300,800 bytes, so the middle is at 2,150,400.
  const std::size_t middle = std::size_t{width} * height / 2;
  struct Case {
    const char* name;
    std::size_t run_from, run_to;  // a run of 0x80 over these bytes
  };
  // In the second case the middle lies about 300 bytes into the run, inside its second group of
  // 256, so encoding that simply started afresh there would group the run differently. The third
  // run goes 100,000 bytes past the middle. The fourth fills the image with 16,800 groups of 256.
  for (const Case& c : {Case{"NoRunAtTheMiddle", 0, 0}, Case{"RunAcrossTheMiddle", middle - 300, middle + 1000},
                        Case{"RunPastTheSearch", middle - 5, middle + 100000}, Case{"OneColour", 0, middle * 2}}) {
    auto pr = filled(width, height, 8, 99);
    const auto image = pr->bytes();
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(c.run_from), image.begin() + static_cast<std::ptrdiff_t>(c.run_to), 0x80);
    const bytes file = dump(*pr, nullptr, RT_BYTE_ENCODED);
    bytes want(raster_encode_bound(image.size()));
    // One call over the whole image serves as the reference; that function is itself checked
    // against the plain encoder above.
    want.resize(raster_encode(image, want.data()));
    ASSERT_EQ(file.size(), 32 + want.size()) << c.name;
    EXPECT_EQ(be32(file, 16), want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + 32)) << c.name;
  }
}

TEST(RasterDump, ShortWriteGivesMinusOne) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // /dev/full fails each write with a full-device error. Without a buffer the error reaches the
  // write inside raster_dump and does not wait for fclose.
  std::setvbuf(full, nullptr, _IONBF, 0);
  auto pr = filled(4, 4, 8, 4);
  const colormap map = ramp_map();
  EXPECT_EQ(raster_dump(*pr, full, &map, RT_STANDARD), -1);
  EXPECT_EQ(raster_dump(*pr, full, nullptr, RT_BYTE_ENCODED), -1);
  std::fclose(full);
}

TEST(RasterDump, MapShorterThanItsLengthIsRefusedBeforeWriting) {
  auto pr = filled(2, 2, 8, 5);
  colormap map = ramp_map();
  // The map claims 256 entries a channel but its third array has 10. The lengths must be compared
  // before the header is written, as the file has to stay empty.
  map.map[2].resize(10);
  int result = 0;
  EXPECT_TRUE(dump(*pr, &map, RT_STANDARD, &result).empty());
  EXPECT_EQ(result, -1);
}

// A stream whose first write kills the process, so that a refusal that ends
// with status 1 is known to have come before any byte.
std::FILE* tripwire_stream() {
  cookie_io_functions_t io{};
  // abort ends the process by a signal, which never counts as an exit with status 1, so an early
  // write makes the death test fail.
  io.write = [](void*, const char*, std::size_t) -> ssize_t { std::abort(); };
  std::FILE* f = fopencookie(nullptr, "w", io);
  // With a buffer, bytes could be written and not reach the callback before the process ends, and
  // the check would miss them.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

struct RefusedType {
  std::int32_t type;
  const char* message;
};

TEST(RasterDumpDeathTest, RefusedTypesEndTheProcessBeforeWriting) {
  // Besides the named types, 6 and -1 try values that belong to no type, one of them negative.
  const RefusedType cases[] = {{RT_OLD, "old rasterfile type is not supported"},
                               {RT_FORMAT_TIFF, "tiff rasterfile type is not supported"},
                               {RT_FORMAT_IFF, "iff rasterfile type is not supported"},
                               {RT_EXPERIMENTAL, "experimental rasterfile type is not supported"},
                               {6, "unknown rasterfile type"},
                               {-1, "unknown rasterfile type"}};
  auto pr = filled(2, 2, 8, 6);
  for (const auto& c : cases) {
    // Each call runs in a child process, so the loop and `pr` live on after the exit. The pattern
    // starts at the colon, which leaves the text printed before it open.
    EXPECT_EXIT(raster_dump(*pr, tripwire_stream(), nullptr, c.type), ::testing::ExitedWithCode(1),
                std::string(": ") + c.message + "\n");
  }
  // A map that is present but of type none is refused, unlike a null pointer, which means no map.
  // The raster type here is a supported one, so only the map can cause the exit.
  colormap none_map = ramp_map();
  none_map.type = RMT_NONE;
  EXPECT_EXIT(raster_dump(*pr, tripwire_stream(), &none_map, RT_BYTE_ENCODED), ::testing::ExitedWithCode(1),
              ": unknown colormap type\n");
}

}  // namespace
