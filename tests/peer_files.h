// Files the peer tests share: a small picture to give other programs, and
// every kind of rasterfile csunras writes, with the pixels each shows. For
// test programs that define CSUNRAS_PATH.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"

namespace testutil {

// A picture of a few colours, white and black among them.
inline bytes source_ppm(int width, int height) {
  const rgb colours[] = {{255, 255, 255}, {0, 0, 0}, {200, 30, 40}, {20, 180, 90}, {60, 70, 230}};
  std::vector<rgb> px;
  for (int i = 0; i < width * height; ++i) px.push_back(colours[static_cast<std::size_t>((i * 7 + i / width) % 5)]);
  return make_pnm(6, width, height, 255, px);
}

// A rasterfile csunras wrote, and the pixels it shows.
struct written_file {
  std::string ras;
  std::vector<rgb> want;
  std::string label;
  decoded_raster raster;
};

// What csunras writes for images `width` pixels wide: every kind of image,
// run-length encoded and standard. The caller removes the files.
inline std::vector<written_file> csunras_files(int width) {
  struct Kind {
    const char* name;
    int form;
    std::uint32_t maxval, colours;
  };
  const Kind kinds[] = {{"bilevel", 4, 1, 2},          {"grey", 5, 255, 300},   {"grey maxval 1000", 2, 1000, 300},
                        {"white and black", 6, 1, 2},  {"few colours", 6, 255, 40},
                        {"many colours", 6, 255, 3000}};
  const int height = std::max(3, 300 / width + 1);  // room for more than 256 colours
  std::vector<written_file> files;
  for (const Kind& kind : kinds) {
    std::vector<rgb> px = pattern(width, height, kind.maxval, kind.colours);
    if (kind.maxval == 1 && kind.form == 6) {
      for (auto& p : px) p = p[0] != 0 ? rgb{1, 1, 1} : rgb{0, 0, 0};
    }
    for (const char* type : {"-rle", "-standard"}) {
      written_file f;
      f.ras = temp_file({}, ".ras");
      EXPECT_EQ(run({CSUNRAS_PATH, type}, make_pnm(kind.form, width, height, kind.maxval, px), f.ras.c_str()).status, 0);
      f.want = converted_pixels(kind.form, kind.maxval, px);
      f.raster = decode_raster(read_file(f.ras));
      f.label = std::string(kind.name) + " width " + std::to_string(width) + " " + type + " (depth " +
                std::to_string(f.raster.depth) + ", type " + std::to_string(f.raster.type) + ")";
      files.push_back(std::move(f));
    }
  }
  return files;
}

}  // namespace testutil
