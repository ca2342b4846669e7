// The conversion run inside a test process, for the tests that link the
// converter: the end of the process, on a fatal condition, becomes an
// exception that the run catches.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "converter/converter.h"
#include "test_util.h"

namespace testutil {

// Thrown by the exit handler the tests install in place of ending the process.
struct fatal_exit {
  int status;
};

// Runs `body(out)` in this process, the end of the process on a fatal
// condition turned into a return: the status (0, or that of the fatal end),
// the bytes written to `out` and the messages.
template <class Body>
run_result run_in_process(Body&& body) {
  tvk_set_exit_handler([](int status) { throw fatal_exit{status}; });
  run_result r;
  char* written = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&written, &size);
  ::testing::internal::CaptureStderr();
  try {
    body(out);
    r.status = 0;
  } catch (const fatal_exit& e) {
    r.status = e.status;
  }
  r.err = ::testing::internal::GetCapturedStderr();
  std::fclose(out);
  r.out.assign(written, written + size);
  std::free(written);
  tvk_set_exit_handler(nullptr);
  return r;
}

// Reads `pnm` with the support layer and converts it to a rasterfile of
// `type` in this process.
inline run_result convert_in_process(const bytes& pnm, std::int32_t type = RT_BYTE_ENCODED) {
  std::FILE* in = stream_of(pnm);
  run_result r = run_in_process([&](std::FILE* out) {
    int cols = 0, rows = 0, format = 0;
    std::uint32_t maxval = 0;
    pixel_rows image = tvk_read_image(in, &cols, &rows, &maxval, &format);
    csunras_write(image, cols, rows, maxval, format, out, type);
  });
  std::fclose(in);
  return r;
}

// A small rasterfile of every depth (1, 8, 24, 32), type (standard,
// byte-encoded, RGB) and colour map type (none, equal RGB, raw), written by
// the library: the valid files that hostile input is made from.
inline std::vector<bytes> valid_rasters() {
  std::vector<bytes> files;
  for (const std::int32_t depth : {1, 8, 24, 32}) {
    for (const std::int32_t type : {RT_STANDARD, RT_BYTE_ENCODED, RT_FORMAT_RGB}) {
      for (const std::int32_t maptype : {RMT_NONE, RMT_EQUAL_RGB, RMT_RAW}) {
        auto pr = pixrect_create(5, 3, depth);
        std::size_t i = 0;
        for (auto& b : pr->bytes()) b = static_cast<std::uint8_t>(i++ % 7 < 3 ? 0x80 : i * 29);
        colormap map;
        map.type = maptype;
        map.length = 4;
        for (auto& component : map.map) component = {10, 20, 30, 40};
        std::FILE* f = std::tmpfile();
        EXPECT_EQ(raster_dump(*pr, f, maptype == RMT_NONE ? nullptr : &map, type), 0);
        std::rewind(f);
        files.push_back(drain(f));
        std::fclose(f);
      }
    }
  }
  return files;
}

}  // namespace testutil
