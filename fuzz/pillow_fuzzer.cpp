// Fuzzes the C API's decoding in each pixel format, as the Python package's
// Pillow plugin takes it ("1" and "L" as GREY8, "P" as INDEX8, "RGB" as
// RGBA8), whole and a row at a time, from memory and from a read function.
// Never a crash; every format that suits the picture gives the same picture
// as RGBA8 (grey levels, the colour map's entry of each index, the RGB
// samples); the rows come alike whole and one at a time; a refusal is the
// same in every format and both ways of reading, and is sunras_to_pnm's.
// Pictures are kept near 64K pixels.
#include <sunras/sunras.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/byte_reader.h"

namespace {

struct rows_seen {
  std::vector<std::uint8_t> bytes;
  std::size_t row = 0;
};

int keep_row(void* user, const sunras_info*, std::uint32_t, const std::uint8_t* row) {
  auto* seen = static_cast<rows_seen*>(user);
  seen->bytes.insert(seen->bytes.end(), row, row + seen->row);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sunras_ctx* ctx = sunras_ctx_new();
  if (ctx == nullptr) return 0;
  sunras_set_limits(ctx, std::uint64_t{1} << 16, 0);
  SUNRAS_INIT(sunras_input, in);
  in.data = data;
  in.size = size;
  SUNRAS_INIT(sunras_info, info);
  if (sunras_read_header(ctx, &in, &info) == SUNRAS_OK) {
    std::uint32_t entries = 0;
    const std::uint8_t* map_at = sunras_colormap(ctx, &entries);
    const std::vector<std::uint8_t> map(map_at, map_at + std::size_t{entries} * 3);
    const std::size_t pixels = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height);
    std::vector<std::uint8_t> rgba(pixels * 4);
    const int status = sunras_decode(ctx, &in, SUNRAS_FORMAT_RGBA8, rgba.data(), std::size_t(info.width) * 4, rgba.size(), nullptr);
    const std::string message = sunras_message(ctx);
    if (status == SUNRAS_ERROR_INTERNAL || status == SUNRAS_ERROR_ARGUMENT) __builtin_trap();
    SUNRAS_INIT(sunras_output, pnm);
    const int pnm_status = sunras_to_pnm(ctx, &in, 0, &pnm);
    sunras_free(pnm.data);
    if ((pnm_status == SUNRAS_OK) != (status == SUNRAS_OK)) __builtin_trap();
    if (status != SUNRAS_OK && message != sunras_message(ctx)) __builtin_trap();
    for (const int format : {SUNRAS_FORMAT_NATIVE, SUNRAS_FORMAT_RGB8, SUNRAS_FORMAT_GREY8, SUNRAS_FORMAT_INDEX8,
                             SUNRAS_FORMAT_BILEVEL8}) {
      const std::size_t row = sunras_row_size(&info, format);
      if (row == 0) continue;
      std::vector<std::uint8_t> whole(row * static_cast<std::size_t>(info.height));
      const int got = sunras_decode(ctx, &in, format, whole.data(), row, whole.size(), nullptr);
      if (got != status || (status != SUNRAS_OK && message != sunras_message(ctx))) __builtin_trap();
      byte_reader r{data, size, 13};
      SUNRAS_INIT(sunras_input, function);
      function.read = &byte_reader::read;
      function.user = &r;
      rows_seen seen{{}, row};
      const int by_rows = sunras_decode_rows(ctx, &function, format, keep_row, &seen, nullptr);
      if (by_rows != status || (status != SUNRAS_OK && message != sunras_message(ctx))) __builtin_trap();
      if (status != SUNRAS_OK) continue;
      if (seen.bytes != whole) __builtin_trap();
      for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* want = rgba.data() + 4 * i;
        switch (format) {
          case SUNRAS_FORMAT_RGB8:
            if (std::memcmp(whole.data() + 3 * i, want, 3) != 0) __builtin_trap();
            break;
          case SUNRAS_FORMAT_GREY8:
            if (whole[i] != want[0] || want[0] != want[1] || want[1] != want[2]) __builtin_trap();
            break;
          case SUNRAS_FORMAT_INDEX8:
            if (whole[i] >= entries || std::memcmp(map.data() + 3 * whole[i], want, 3) != 0) __builtin_trap();
            break;
          case SUNRAS_FORMAT_BILEVEL8:
            if (whole[i] > 1 || want[0] != (whole[i] != 0 ? 255 : 0)) __builtin_trap();
            break;
          default:
            break;
        }
      }
    }
  }
  sunras_ctx_free(ctx);
  return 0;
}
