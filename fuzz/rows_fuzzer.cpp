// Fuzzes rows on demand (sunras_rows_open and sunras_rows_read): bands of
// fuzzed places and sizes, in a fuzzed order, each read into a buffer of
// exactly its size; where the whole picture decodes, every band read gives
// its rows; where it does not, a read may fail but reads nothing it should
// not. The first four bytes seed the bands; pictures are kept near 64K
// pixels.
#include <sunras/sunras.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed;
  std::memcpy(&seed, data, 4);
  data += 4;
  size -= 4;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };

  sunras_ctx* ctx = sunras_ctx_new();
  sunras_set_limits(ctx, std::uint64_t{1} << 16, 0);
  SUNRAS_INIT(sunras_input, in);
  in.data = data;
  in.size = size;
  const int formats[] = {SUNRAS_FORMAT_RGBA8, SUNRAS_FORMAT_NATIVE, SUNRAS_FORMAT_BITS1};
  const int format = formats[next() % 3];
  SUNRAS_INIT(sunras_info, info);
  std::vector<std::uint8_t> whole;
  int whole_status = sunras_read_header(ctx, &in, &info);
  std::size_t row = 0;
  if (whole_status == SUNRAS_OK) {
    row = sunras_row_size(&info, format);
    whole.resize(row * static_cast<std::size_t>(info.height));
    whole_status = sunras_decode(ctx, &in, format, whole.data(), row, whole.size(), nullptr);
  }

  sunras_rows* rows = nullptr;
  const int opened = sunras_rows_open(ctx, &in, format, nullptr, &rows);
  if ((opened == SUNRAS_OK) != (rows != nullptr)) __builtin_trap();
  if (opened == SUNRAS_OK && row != 0) {
    const auto height = static_cast<std::uint32_t>(info.height);
    for (int band = 0; band < 6; ++band) {
      const std::uint32_t y = height == 0 ? 0 : next() % height;
      const std::uint32_t n = height == y ? 0 : 1 + next() % (height - y);
      std::vector<std::uint8_t> pixels(std::max<std::size_t>(row * n, 1));
      const int status = sunras_rows_read(ctx, rows, y, n, pixels.data(), row, row * n);
      if (whole_status == SUNRAS_OK) {
        if (status != SUNRAS_OK) __builtin_trap();
        if (n != 0 && std::memcmp(pixels.data(), whole.data() + row * y, row * n) != 0) __builtin_trap();
      }
    }
  }
  sunras_rows_close(rows);
  sunras_ctx_free(ctx);
  return 0;
}
