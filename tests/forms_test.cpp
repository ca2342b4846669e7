// The compact row forms: every PNM form, maxval and width at the bit and
// byte boundaries converted against a reference that works pixel by pixel
// from the `pixel` interface of the rows, in the order the conversion rules
// give; plain text parsed against the numbers it was made from; and the
// memory a large image costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "converter/converter.h"
#include "convert_util.h"
#include "test_util.h"

using namespace testutil;

namespace {

using conversion = run_result;

// Reads `pnm` with the support layer and converts it in this process.
conversion convert(const bytes& pnm, std::int32_t type) { return convert_in_process(pnm, type); }

// The rasterfile the conversion rules give, pixel by pixel: the reference.
// Reads the rows through their pixel interface only; counts colours in a
// list in order of first appearance, places white and black by the
// placement rule, and looks every pixel up by its first position.
conversion reference(const bytes& pnm, std::int32_t type) {
  conversion c;
  const std::string name = tvk_program_name();
  auto note = [&](const std::string& text) { c.err += name + ": " + text + "\n"; };
  std::FILE* in = stream_of(pnm);
  int cols = 0, nrows = 0, format = 0;
  std::uint32_t maxval = 0;
  pixel_rows rows = tvk_read_image(in, &cols, &nrows, &maxval, &format);
  std::fclose(in);
  const auto width = static_cast<std::size_t>(cols);
  const auto height = static_cast<std::size_t>(nrows);
  auto at = [&](std::size_t r, std::size_t col) { return rows[r][col]; };
  auto round = [&](std::uint32_t v) { return maxval == 255 ? v : (v * 255 + maxval / 2) / maxval; };
  auto rescaled = [&](const pixel& p) { return pixel{round(p.r), round(p.g), round(p.b)}; };

  const bool grey = format == PGM_FORMAT || format == RPGM_FORMAT;
  const bool color = format == PPM_FORMAT || format == RPPM_FORMAT;
  int depth = 1;
  std::vector<pixel> hist;  // colour positions, white and black placed
  if (grey) depth = 8;
  if (color) {
    note("computing colormap...");
    std::map<std::array<std::uint32_t, 3>, bool> seen;
    std::vector<pixel> found;
    for (std::size_t r = 0; r < height; ++r) {
      for (std::size_t col = 0; col < width; ++col) {
        const pixel p = at(r, col);
        if (seen.emplace(std::array<std::uint32_t, 3>{p.r, p.g, p.b}, true).second) found.push_back(p);
      }
    }
    if (found.size() > 256) {
      note("Too many colors - proceeding to write a 24-bit non-mapped");
      note("rasterfile.  If you want 8 bits, try doing a 'tintcut 256'.");
      depth = 24;
      type = RT_STANDARD;
    } else {
      note(std::to_string(found.size()) + " colors found");
      for (const pixel& p : found) hist.push_back(rescaled(p));
      for (const auto& [colour, position] : {std::pair{pixel{255, 255, 255}, 0}, std::pair{pixel{0, 0, 0}, 1}}) {
        auto it = std::find(hist.begin(), hist.end(), colour);
        if (it != hist.end()) {
          hist.erase(it);
        } else if (hist.size() >= 256) {
          continue;
        }
        hist.insert(hist.begin() + std::min<std::ptrdiff_t>(position, static_cast<std::ptrdiff_t>(hist.size())), colour);
      }
      depth = hist.size() == 2 ? 1 : 8;
    }
  }
  if (maxval > 255 && depth != 1) note("maxval is not 255 - automatically rescaling colors");
  auto position = [&](const pixel& p) {
    return static_cast<unsigned>(std::find(hist.begin(), hist.end(), rescaled(p)) - hist.begin());
  };

  std::unique_ptr<pixrect> pr = pixrect_create(cols, nrows, depth);
  const auto linebytes = static_cast<std::size_t>(pr->data->linebytes);
  for (std::size_t r = 0; r < height; ++r) {
    std::uint8_t* out = pr->data->image.get() + r * linebytes;
    for (std::size_t col = 0; col < width; ++col) {
      const pixel p = at(r, col);
      if (depth == 1) {
        const bool black = color ? position(p) != 0 : p.b == 0;
        if (black) out[col / 8] = static_cast<std::uint8_t>(out[col / 8] | 0x80 >> (col % 8));
      } else if (depth == 8) {
        out[col] = static_cast<std::uint8_t>(color ? position(p) : maxval == 255 ? p.b : p.b * 255 / maxval);
      } else {
        out[3 * col] = static_cast<std::uint8_t>(round(p.b));
        out[3 * col + 1] = static_cast<std::uint8_t>(round(p.g));
        out[3 * col + 2] = static_cast<std::uint8_t>(round(p.r));
      }
    }
  }
  std::unique_ptr<colormap> map;
  if (depth == 8) {
    map = colormap_alloc();
    for (std::size_t i = 0; i < 256; ++i) {
      const pixel e = grey ? pixel{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)}
                           : i < hist.size() ? hist[i] : pixel{0, 0, 0};
      map->map[0][i] = static_cast<std::uint8_t>(e.r);
      map->map[1][i] = static_cast<std::uint8_t>(e.g);
      map->map[2][i] = static_cast<std::uint8_t>(e.b);
    }
  }
  char* written = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&written, &size);
  EXPECT_EQ(raster_dump(*pr, out, map.get(), type), 0);
  std::fclose(out);
  c.out.assign(written, written + size);
  std::free(written);
  return c;
}

TEST(Forms, EveryFormMaxvalAndWidthConvertsAsPixelByPixel) {
  int cases = 0;
  for (const form_case& f : forms_table()) {
    for (const std::int32_t type : {RT_BYTE_ENCODED, RT_STANDARD}) {
      SCOPED_TRACE(testing::Message() << f.label << " type " << type);
      const conversion have = convert(f.pnm, type);
      const conversion want = reference(f.pnm, type);
      ASSERT_EQ(have.status, 0) << have.err;
      EXPECT_EQ(have.err, want.err);
      ASSERT_EQ(have.out, want.out) << first_difference(have.out, want.out);
      ++cases;
    }
  }
  EXPECT_GT(cases, 300);
}

// Images large enough to be counted and packed in two halves, with colours
// that first appear only in the lower half.
TEST(Forms, LargeImagesConvertAsPixelByPixel) {
  std::mt19937 rng(7);
  const int width = 1031, height = 1021;
  for (const auto& [form, maxval, colours] : {std::tuple{6, 255u, 256u}, std::tuple{6, 1000u, 200u},
                                              std::tuple{5, 255u, 256u}, std::tuple{4, 1u, 2u},
                                              std::tuple{6, 255u, 2u}}) {
    std::vector<rgb> px = random_pixels(rng, static_cast<std::size_t>(width) * height, maxval, colours / 2);
    const std::vector<rgb> lower = random_pixels(rng, static_cast<std::size_t>(width) * (height / 3), maxval, colours / 2);
    std::copy(lower.begin(), lower.end(), px.end() - static_cast<std::ptrdiff_t>(lower.size()));
    if (colours == 2) {
      for (auto& p : px) p.fill(p[0] * 2 > maxval ? maxval : 0);
    }
    const bytes pnm = make_pnm(form, width, height, maxval, px);
    SCOPED_TRACE(testing::Message() << "P" << form << " maxval " << maxval << " colours " << colours);
    const conversion have = convert(pnm, RT_BYTE_ENCODED);
    const conversion want = reference(pnm, RT_BYTE_ENCODED);
    ASSERT_EQ(have.status, 0) << have.err;
    EXPECT_EQ(have.err, want.err);
    EXPECT_EQ(have.out, want.out) << first_difference(have.out, want.out);
  }
}

// Plain numbers of every length up to the reader's saturation, with every
// kind of separator, across the reader's buffers: the samples read are the
// numbers written, and junk is named where it stands.
TEST(Forms, PlainTextParsesToItsNumbers) {
  std::mt19937 rng(3);
  const std::uint32_t maxval = 65535;
  const int cols = 777, rows = 200;
  std::vector<rgb> px = random_pixels(rng, cols * rows, maxval, 5000);
  std::uniform_int_distribution<int> digits(0, 5);
  for (auto& p : px) {
    for (auto& v : p) v %= std::vector<std::uint32_t>{1, 10, 100, 1000, 10000, 65536}[static_cast<std::size_t>(digits(rng))];
  }
  const bytes pnm = awkward_pnm(rng, 3, cols, rows, maxval, px);
  {
    std::FILE* in = stream_of(pnm);
    int c = 0, r = 0, format = 0;
    std::uint32_t m = 0;
    const pixel_rows image = tvk_read_image(in, &c, &r, &m, &format);
    std::fclose(in);
    ASSERT_EQ(c, cols);
    ASSERT_EQ(r, rows);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
      const pixel p = image[i / cols][i % cols];
      wrong += rgb{p.r, p.g, p.b} != px[i];
    }
    EXPECT_EQ(wrong, 0u);
  }

  // Junk, an over-long number and a sample above maxval, each at a place
  // deep in the data: the message names the first fault and its pixel.
  const std::string text(pnm.begin(), pnm.end());
  const std::size_t data = text.find("65535\n") + 6;
  struct Fault {
    std::string put;
    std::string message;
  };
  for (const Fault& f : {Fault{" x ", "junk 'x' in the image data"}, Fault{" 99999999999 ", "sample value 1048576 above maxval 65535"},
                         Fault{" 65536 ", "sample value 65536 above maxval 65535"}}) {
    for (const std::size_t at : {data + 1000, data + 262140, text.size() - 40}) {
      // Cut at a separator so that the fault stands alone as a token.
      const std::size_t cut = text.find_first_of(" \t\n", at);
      std::string broken = text.substr(0, cut) + f.put + text.substr(cut);
      // Count the samples before the cut to know the pixel named.
      tvk_set_exit_handler([](int status) { throw fatal_exit{status}; });
      ::testing::internal::CaptureStderr();
      int status = 0;
      std::FILE* in = stream_of(to_bytes(broken));
      try {
        int c = 0, r = 0, format = 0;
        std::uint32_t m = 0;
        tvk_read_image(in, &c, &r, &m, &format);
      } catch (const fatal_exit& e) {
        status = e.status;
      }
      std::fclose(in);
      tvk_set_exit_handler(nullptr);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(status, 1) << f.put << " at " << at;
      EXPECT_NE(err.find(f.message), std::string::npos) << err;
      // The pixel named: the samples before the fault, comments aside.
      std::size_t samples = 0;
      bool in_number = false, in_comment = false;
      for (std::size_t i = data; i < cut; ++i) {
        const char ch = text[i];
        if (in_comment) {
          in_comment = ch != '\n';
        } else if (ch == '#') {
          in_comment = true;
          in_number = false;
        } else if (ch >= '0' && ch <= '9') {
          samples += !in_number;
          in_number = true;
        } else {
          in_number = false;
        }
      }
      const std::string where = "at row " + std::to_string(samples / 3 / cols) + " column " + std::to_string(samples / 3 % cols);
      EXPECT_NE(err.find(where), std::string::npos) << err << " wanted " << where;
    }
  }
}

}  // namespace

namespace {

// Peak memory of csunras on a large bilevel page and a large greyscale
// photo: the rows as read, the raster and the encoded data, and no more
// than a few MB besides, over what a tiny image costs.
TEST(Forms, LargeImagesCostTheirRowsAndRasterOnly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory hides the conversion's";
#else
  const std::string csunras = CSUNRAS_PATH;
  const long baseline_kb = run({csunras}, to_bytes("P1 1 1 1")).max_rss_kb;
  struct Case {
    int form, width, height;
  };
  for (const Case& c : {Case{4, 16000, 12000}, Case{5, 6000, 4000}}) {
    // A page of text-like runs, or a noisy gradient.
    std::string header = "P";
    header += std::to_string(c.form);
    header += '\n';
    header += std::to_string(c.width);
    header += ' ';
    header += std::to_string(c.height);
    header += c.form == 5 ? "\n255\n" : "\n";
    bytes pnm = to_bytes(header);
    const std::size_t data = c.form == 4 ? static_cast<std::size_t>(c.width + 7) / 8 * static_cast<std::size_t>(c.height)
                                         : static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < data; ++i) {
      noise = noise * 1103515245u + 12345u;
      pnm.push_back(c.form == 4 ? static_cast<std::uint8_t>((i / 97) % 5 == 0 ? noise >> 24 : 0)
                                : static_cast<std::uint8_t>(i % static_cast<std::size_t>(c.width) / 24 + (noise >> 29)));
    }
    const std::string path = temp_file(pnm, c.form == 4 ? ".pbm" : ".pgm");
    const std::size_t depth = c.form == 4 ? 1 : 8;
    const std::size_t raster = (static_cast<std::size_t>(c.width) * depth + 15) / 16 * 2 * static_cast<std::size_t>(c.height);
    for (const char* type : {"-rle", "-standard"}) {
      const std::string out_path = temp_file({});
      const run_result r = run({csunras, type, path}, {}, out_path.c_str());
      ASSERT_EQ(r.status, 0) << r.err;
      const bytes out = read_file(out_path);
      ::unlink(out_path.c_str());
      const std::size_t encoded = std::string(type) == "-rle" ? be32(out, 16) : 0;
      const long bound_kb = baseline_kb + static_cast<long>((data + raster + encoded) / 1024) + 8 * 1024;
      EXPECT_LE(r.max_rss_kb, bound_kb) << "P" << c.form << " " << type << ": rows " << data / 1024 << " kB, raster "
                                        << raster / 1024 << " kB, encoded " << encoded / 1024 << " kB";
    }
    ::unlink(path.c_str());
  }
#endif
}

}  // namespace
