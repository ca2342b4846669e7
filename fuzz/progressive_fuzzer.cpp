// Fuzzes the gdk-pixbuf loader's reading of bytes that come in pieces
// (plugins/gdk-pixbuf/progressive.h), natively, without GTK: the input cut
// into pieces of fuzzed sizes, its rows decoded as the pieces come, gives
// what the whole file gives at once (the same refusal and message, or the
// same pixels); its size is told only for a file that then becomes a
// picture or is refused for its data; rows come in order, each once. The
// first four bytes seed the pieces' sizes; pictures are kept near 64K
// pixels.
#include <sunras/sunras.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/byte_reader.h"
#include "plugins/gdk-pixbuf/progressive.h"

namespace {

struct outcome {
  int status = SUNRAS_OK;
  std::string message;
  std::vector<std::uint8_t> pixels;
};

// The file read whole as a stream, as the loader's bytes come: a fault in
// the rows is told where it is met, before the data is found short.
outcome whole_file(const std::uint8_t* data, std::size_t size) {
  outcome o;
  sunras_ctx* ctx = sunras_ctx_new();
  sunras_set_limits(ctx, std::uint64_t{1} << 16, 0);
  byte_reader bytes{data, size};
  SUNRAS_INIT(sunras_input, in);
  in.read = &byte_reader::read;
  in.user = &bytes;
  SUNRAS_INIT(sunras_info, info);
  o.status = sunras_read_header(ctx, &in, &info);
  if (o.status == SUNRAS_OK) {
    const std::size_t stride = static_cast<std::size_t>(info.width) * 3;
    o.pixels.resize(stride * static_cast<std::size_t>(info.height));
    o.status = sunras_decode(ctx, &in, SUNRAS_FORMAT_RGB8, o.pixels.data(), stride, o.pixels.size(), nullptr);
  }
  o.message = sunras_message(ctx);
  if (o.status != SUNRAS_OK) o.pixels.clear();
  sunras_ctx_free(ctx);
  return o;
}

// The rows into a picture of the file's size, checked to come in order.
class into_picture final : public progressive_reader::target {
 public:
  explicit into_picture(const sunras_info& info)
      : stride_(static_cast<std::size_t>(info.width) * 3), pixels_(stride_ * static_cast<std::size_t>(info.height)) {}
  progressive_reader::band rows_for(std::uint32_t y, std::uint32_t n) override {
    if (y != next_ || n == 0) __builtin_trap();
    return {pixels_.data() + y * stride_, stride_};
  }
  void rows_done(std::uint32_t y, std::uint32_t n) override {
    if (y != next_) __builtin_trap();
    next_ = y + n;
  }
  std::vector<std::uint8_t>& pixels() { return pixels_; }

 private:
  std::size_t stride_;
  std::vector<std::uint8_t> pixels_;
  std::uint32_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed;
  std::memcpy(&seed, data, 4);
  data += 4;
  size -= 4;
  const outcome want = whole_file(data, size);

  outcome got;
  sunras_ctx* ctx = sunras_ctx_new();
  sunras_set_limits(ctx, std::uint64_t{1} << 16, 0);
  progressive_reader reader(ctx, SUNRAS_FORMAT_RGB8);
  std::optional<into_picture> picture;
  bool told = false;
  for (std::size_t at = 0; at < size && got.status == SUNRAS_OK;) {
    seed = seed * 1664525u + 1013904223u;
    // Pieces of 1 byte to a few hundred, now and then the rest at once.
    const std::size_t piece = (seed >> 24) == 0 ? size - at : std::min<std::size_t>(size - at, 1 + (seed >> 16) % 300);
    got.status = reader.feed(data + at, piece);
    at += piece;
    told = told || reader.header_ready();
    if (got.status == SUNRAS_OK && reader.header_ready()) {
      if (!picture) picture.emplace(reader.info());
      got.status = reader.decode_ready(*picture);
    }
  }
  if (got.status == SUNRAS_OK) got.status = reader.finish(picture ? &*picture : nullptr);
  if (got.status == SUNRAS_OK) got.pixels = std::move(picture->pixels());
  got.message = sunras_message(ctx);
  if (got.status != SUNRAS_OK) got.pixels.clear();
  sunras_ctx_free(ctx);

  // A file both cut short and wrong in its first rows may be refused for
  // either: the reader decodes the rows that are in as they come, the
  // library a block of rows at a time.
  const auto data_fault = [](std::string_view m) {
    return m.find("image data") != std::string_view::npos || m.find("colour map index") != std::string_view::npos;
  };
  const bool same_refusal = got.message == want.message || (data_fault(got.message) && data_fault(want.message));
  if (got.status != want.status || !same_refusal || got.pixels != want.pixels) __builtin_trap();
  // A size told is a picture's, or one refused for its data only.
  if (told && want.status != SUNRAS_OK && !data_fault(want.message)) __builtin_trap();
  if (!told && want.status == SUNRAS_OK) __builtin_trap();
  return 0;
}
