// The C API against hostile input and failing outputs: a write function
// that fails at any call, headers that claim far more than the input holds,
// sizes that do not fit the machine's words, pictures no rasterfile can
// hold. Each call ends with its status, never a read past a buffer (the
// sanitizer suite runs these), never memory in proportion to a claim.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sunras/sunras.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "raster/raster.h"
#include "capi_util.h"
#include "test_util.h"

using namespace testutil;

namespace {

// A read function over bytes, a few at a time.
struct reader {
  const bytes* data;
  std::size_t at = 0;
  static std::ptrdiff_t read(void* user, void* buffer, std::size_t size) {
    auto* r = static_cast<reader*>(user);
    const std::size_t n = std::min({size, std::size_t{5}, r->data->size() - r->at});
    if (n != 0) std::memcpy(buffer, r->data->data() + r->at, n);
    r->at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};

// A write function that fails at its call number `fail_at` (from 1) and
// counts the calls it is given.
struct failing_writer {
  int fail_at;
  int calls = 0;
  static int write(void* user, const void* data, std::size_t size) {
    auto* w = static_cast<failing_writer*>(user);
    // Touch every byte, so that a sanitizer sees a read past a buffer.
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + static_cast<const std::uint8_t*>(data)[i]);
    return ++w->calls >= w->fail_at ? -1 : 0;
  }
};

// Runs `call` in a child process: its status and the child's peak resident
// memory in KB.
struct child_result {
  int status = -1;
  long peak_kb = 0;
};
child_result in_child(const std::function<int()>& call) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(call() & 0xff);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
}

// The peak of a child that does nothing: the test program's own footprint.
long baseline_kb() {
  static const long kb = in_child([] { return 0; }).peak_kb;
  return kb;
}

bytes noisy_pnm(int form, int cols, int rows) {
  std::mt19937 rng(7);
  return make_pnm(form, cols, rows, 255, random_pixels(rng, static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), 255, 5000));
}

}  // namespace

// A write function that fails at each of its first 40 calls: every call
// that writes stops there with SUNRAS_ERROR_WRITE and calls it no more.
TEST(CApiHostile, FailingWriteStopsEveryWriter) {
  const context c(sunras_ctx_new());
  const bytes ppm = noisy_pnm(6, 300, 200);  // 180 KB of pixels, many writes
  const bytes pgm = noisy_pnm(5, 400, 300);
  SUNRAS_INIT(sunras_output, full);
  const sunras_input ppm_in = from(ppm);
  ASSERT_EQ(sunras_convert_pnm(c.get(), &ppm_in, SUNRAS_STANDARD, &full), SUNRAS_OK);
  const bytes raster(static_cast<std::uint8_t*>(full.data), static_cast<std::uint8_t*>(full.data) + full.size);
  sunras_free(full.data);
  std::vector<std::uint8_t> rgb(std::size_t{300} * 200 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 31 + i / 977);

  struct writer_case {
    const char* what;
    std::function<int(sunras_output*)> call;
  };
  const std::vector<writer_case> cases = {
      {"encode, standard",
       [&](sunras_output* out) {
         sunras_picture p{sizeof(sunras_picture), SUNRAS_FORMAT_RGB8, 300, 200, rgb.data(), 900, nullptr, 0};
         return sunras_encode(c.get(), &p, SUNRAS_STANDARD, out);
       }},
      {"encode, run-length",
       [&](sunras_output* out) {
         sunras_picture p{sizeof(sunras_picture), SUNRAS_FORMAT_RGB8, 300, 200, rgb.data(), 900, nullptr, 0};
         return sunras_encode(c.get(), &p, SUNRAS_RLE, out);
       }},
      {"convert", [&](sunras_output* out) { return sunras_convert_pnm(c.get(), &ppm_in, SUNRAS_RLE, out); }},
      {"to_pnm",
       [&](sunras_output* out) {
         const sunras_input in = from(raster);
         return sunras_to_pnm(c.get(), &in, 0, out);
       }},
      {"to_pnm, plain",
       [&](sunras_output* out) {
         const sunras_input in = from(raster);
         return sunras_to_pnm(c.get(), &in, 1, out);
       }},
      {"quantize_pnm",
       [&](sunras_output* out) {
         const sunras_input in = from(pgm);
         return sunras_quantize_pnm(c.get(), &in, 16, 1, out);
       }},
  };
  for (const writer_case& k : cases) {
    failing_writer counted{1 << 30};
    SUNRAS_INIT(sunras_output, all);
    all.write = &failing_writer::write;
    all.user = &counted;
    ASSERT_EQ(k.call(&all), SUNRAS_OK) << k.what << ": " << sunras_message(c.get());
    ASSERT_GE(counted.calls, 2) << k.what;  // a failure after bytes went out too
    for (int fail_at = 1; fail_at <= std::min(40, counted.calls); ++fail_at) {
      failing_writer w{fail_at};
      SUNRAS_INIT(sunras_output, out);
      out.write = &failing_writer::write;
      out.user = &w;
      EXPECT_EQ(k.call(&out), SUNRAS_ERROR_WRITE) << k.what << " failing at call " << fail_at;
      EXPECT_EQ(w.calls, fail_at) << k.what << ": called after its failure at call " << fail_at;
    }
  }
}

// Headers that claim far more than the input holds: refused, from memory or
// from a read function, in a few MB whatever the claim.
TEST(CApiHostile, ClaimsCostWhatTheInputHolds) {
  struct claim {
    const char* what;
    bytes file;
    // Where a row of RGBA8 pixels is more than the machine addresses (a
    // 32-bit one), decoding from a read function is over the limit before
    // the data is read; from memory, the data's shortness is found first.
    int decoded(bool function) const {
      return function && std::uint64_t{be32(file, 4)} * 4 > SIZE_MAX ? SUNRAS_ERROR_LIMIT : SUNRAS_ERROR_INVALID;
    }
  };
  const auto with_data = [](bytes header, std::size_t n) {
    header.resize(header.size() + n, 0x55);
    return header;
  };
  const std::vector<claim> claims = {
      {"2147483632x1 bilevel", with_data(raster_header_bytes(2147483632, 1, 1, 12, RT_STANDARD, RMT_NONE, 0), 12)},
      {"268435440x1 grey", with_data(raster_header_bytes(268435440, 1, 8, 12, RT_STANDARD, RMT_NONE, 0), 12)},
      {"89478484x1 colour", with_data(raster_header_bytes(89478484, 1, 24, 12, RT_STANDARD, RMT_NONE, 0), 12)},
      {"46340x46340 grey", with_data(raster_header_bytes(46340, 46340, 8, 12, RT_STANDARD, RMT_NONE, 0), 12)},
  };
  const long allowed_kb = baseline_kb() + 32 * 1024;
  for (const claim& k : claims) {
    for (const bool function : {false, true}) {
      const std::string what = std::string(k.what) + (function ? ", read function" : ", memory");
      const auto input = [&](reader& r) {
        if (!function) return from(k.file);
        SUNRAS_INIT(sunras_input, in);
        in.read = &reader::read;
        in.user = &r;
        return in;
      };
      const child_result rows = in_child([&] {
        const context c(sunras_ctx_new());
        reader r{&k.file};
        const sunras_input in = input(r);
        return sunras_decode_rows(c.get(), &in, SUNRAS_FORMAT_RGBA8,
                                  [](void*, const sunras_info*, std::uint32_t, const std::uint8_t*) { return 0; },
                                  nullptr, nullptr);
      });
      EXPECT_EQ(rows.status, k.decoded(function)) << what;
      EXPECT_LT(rows.peak_kb, allowed_kb) << what;
      const child_result pnm = in_child([&] {
        const context c(sunras_ctx_new());
        reader r{&k.file};
        const sunras_input in = input(r);
        SUNRAS_INIT(sunras_output, out);
        const int status = sunras_to_pnm(c.get(), &in, 0, &out);
        return status == SUNRAS_ERROR_INVALID && std::strcmp(sunras_message(c.get()), "unexpected end of file in the image data") == 0
                   ? 100
                   : status;
      });
      EXPECT_EQ(pnm.status, 100) << what;
      EXPECT_LT(pnm.peak_kb, allowed_kb) << what;
      const child_result facts = in_child([&] {
        const context c(sunras_ctx_new());
        reader r{&k.file};
        const sunras_input in = input(r);
        SUNRAS_INIT(sunras_info, info);
        const int status = sunras_inspect(c.get(), &in, &info);
        return status == SUNRAS_OK && (info.oddities & SUNRAS_ODD_DATA_SHORT) != 0 ? 100 : status;
      });
      EXPECT_EQ(facts.status, 100) << what;
      EXPECT_LT(facts.peak_kb, allowed_kb) << what;
    }
  }
}

// Row sizes past what a 32-bit machine addresses: SIZE_MAX and
// SUNRAS_ERROR_LIMIT there, never a size that wraps; the true size where
// words are 64 bits.
TEST(CApiHostile, RowSizesNeverWrap) {
  struct wide_case {
    std::int32_t width;
    int format;
    std::uint64_t row;
  };
  const wide_case cases[] = {
      {1431655766, SUNRAS_FORMAT_RGB8, std::uint64_t{1431655766} * 3},
      {1073741825, SUNRAS_FORMAT_RGBA8, std::uint64_t{1073741825} * 4},
  };
  const context c(sunras_ctx_new());
  for (const wide_case& k : cases) {
    bytes file = raster_header_bytes(k.width, 1, 1, 12, RT_BYTE_ENCODED, RMT_NONE, 0);
    file.resize(file.size() + 12, 0);
    const sunras_input in = from(file);
    SUNRAS_INIT(sunras_info, info);
    ASSERT_EQ(sunras_read_header(c.get(), &in, &info), SUNRAS_OK);
    const std::size_t row = sunras_row_size(&info, k.format);
    std::uint8_t pixels[16];
    if (k.row > SIZE_MAX) {
      EXPECT_EQ(row, SIZE_MAX) << k.width;
      EXPECT_EQ(sunras_decode(c.get(), &in, k.format, pixels, sizeof pixels, sizeof pixels, nullptr), SUNRAS_ERROR_LIMIT);
      EXPECT_EQ(sunras_decode_rows(c.get(), &in, k.format,
                                   [](void*, const sunras_info*, std::uint32_t, const std::uint8_t*) { return 0; },
                                   nullptr, nullptr),
                SUNRAS_ERROR_LIMIT);
    } else {
      EXPECT_EQ(row, k.row) << k.width;
      EXPECT_EQ(sunras_decode(c.get(), &in, k.format, pixels, sizeof pixels, sizeof pixels, nullptr),
                SUNRAS_ERROR_ARGUMENT);  // the buffer is too small, and said so
    }
  }
}

// A picture no rasterfile can hold is over the format's limit, refused
// before its pixels are read (the pointer given here holds one row only);
// the bound of such a size is SIZE_MAX, of a size that fits a true bound.
TEST(CApiHostile, PicturesPastTheFormatAreLimits) {
  const context c(sunras_ctx_new());
  std::vector<std::uint8_t> row(65536);
  struct big_case {
    int format;
    std::uint32_t width, height;
  };
  const big_case cases[] = {
      {SUNRAS_FORMAT_GREY8, 65536, 65536},
      {SUNRAS_FORMAT_GREY8, 2147483647, 1},
      {SUNRAS_FORMAT_BILEVEL8, 65536, 262144},
      {SUNRAS_FORMAT_RGB8, 65536, 65536},
  };
  for (const big_case& k : cases) {
    sunras_picture p{sizeof(sunras_picture), k.format, k.width, k.height, row.data(), row.size(), nullptr, 0};
    SUNRAS_INIT(sunras_output, out);
    EXPECT_EQ(sunras_encode(c.get(), &p, SUNRAS_RLE, &out), SUNRAS_ERROR_LIMIT) << k.width << "x" << k.height;
    EXPECT_EQ(out.data, nullptr);
  }
  EXPECT_EQ(sunras_encode_bound(2147483647, 2), SIZE_MAX);
  // No rows of a width that fits a row at 1 bit: the header and a map.
  EXPECT_EQ(sunras_encode_bound(2147483632, 0), 32u + 768u);
  EXPECT_EQ(sunras_encode_bound(2147483647, 0), SIZE_MAX);
  EXPECT_EQ(sunras_encode_bound(100000, 1), 32u + 768u + 300000u);
}

// max_bytes covers what a call writes, not only what it reads.
TEST(CApiHostile, MaxBytesCoversTheOutput) {
  const bytes ppm = noisy_pnm(6, 100, 100);  // 30,000 bytes of pixels, a 24-bit raster
  const context c(sunras_ctx_new());
  ASSERT_EQ(sunras_set_limits(c.get(), 0, 30000), SUNRAS_OK);
  const sunras_input in = from(ppm);
  for (const bool to_function : {false, true}) {
    failing_writer never{1 << 30};
    SUNRAS_INIT(sunras_output, out);
    if (to_function) {
      out.write = &failing_writer::write;
      out.user = &never;
    }
    EXPECT_EQ(sunras_convert_pnm(c.get(), &in, SUNRAS_STANDARD, &out), SUNRAS_ERROR_LIMIT) << to_function;
    EXPECT_STREQ(sunras_message(c.get()), "the output is larger than the limit allows");
    EXPECT_EQ(out.data, nullptr);
  }
  ASSERT_EQ(sunras_set_limits(c.get(), 0, 30032), SUNRAS_OK);
  SUNRAS_INIT(sunras_output, out);
  ASSERT_EQ(sunras_convert_pnm(c.get(), &in, SUNRAS_STANDARD, &out), SUNRAS_OK) << sunras_message(c.get());
  EXPECT_EQ(out.size, 30032u);
  sunras_free(out.data);
}

// The bounds of one format and of a PNM image's form hold what is written,
// and are those of the depths the format can become.
TEST(CApiHostile, BoundsOfTheKindHoldWhatIsWritten) {
  const context c(sunras_ctx_new());
  std::mt19937 rng(11);
  struct format_case {
    int format;
    std::size_t pixel_bytes;
  };
  const format_case formats[] = {{SUNRAS_FORMAT_BILEVEL8, 1}, {SUNRAS_FORMAT_GREY8, 1}, {SUNRAS_FORMAT_RGB8, 3},
                                 {SUNRAS_FORMAT_RGBA8, 4}, {SUNRAS_FORMAT_GREY16, 2}};
  for (const format_case& f : formats) {
    for (const std::uint32_t width : {1u, 7u, 33u, 300u}) {
      const std::uint32_t height = 5;
      std::vector<std::uint8_t> noise(std::size_t{width} * height * f.pixel_bytes);
      for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(rng());
      for (const unsigned options : {SUNRAS_RLE, SUNRAS_STANDARD}) {
        sunras_picture p{sizeof(sunras_picture), f.format, width, height, noise.data(), width * f.pixel_bytes, nullptr, 0};
        SUNRAS_INIT(sunras_output, out);
        ASSERT_EQ(sunras_encode(c.get(), &p, options, &out), SUNRAS_OK) << sunras_message(c.get());
        EXPECT_LE(out.size, sunras_encode_bound_for(f.format, width, height)) << f.format << " " << width;
        EXPECT_LE(sunras_encode_bound_for(f.format, width, height), sunras_encode_bound(width, height));
        // The PNM image of the file, raw and plain, within its bound.
        SUNRAS_INIT(sunras_input, file);
        file.data = out.data;
        file.size = out.size;
        SUNRAS_INIT(sunras_info, info);
        ASSERT_EQ(sunras_read_header(c.get(), &file, &info), SUNRAS_OK);
        for (const int plain : {0, 1}) {
          SUNRAS_INIT(sunras_output, pnm);
          ASSERT_EQ(sunras_to_pnm(c.get(), &file, plain, &pnm), SUNRAS_OK);
          EXPECT_LE(pnm.size, sunras_pnm_bound(&info, plain)) << f.format << " " << width << " " << plain;
          sunras_free(pnm.data);
        }
        sunras_free(out.data);
      }
    }
  }
  // A bilevel picture's bound is a 1-bit raster's, an eighth of 8 bits' here.
  EXPECT_LT(sunras_encode_bound_for(SUNRAS_FORMAT_BILEVEL8, 40000, 45000), sunras_encode_bound(40000, 45000) / 5);
  EXPECT_EQ(sunras_encode_bound_for(-1, 1, 1), SIZE_MAX);
  EXPECT_EQ(sunras_pnm_bound(nullptr, 0), 0u);
}
