// Fuzzes the C API's write path with a write function that fails at a
// fuzzed call: each call that writes (encode in both layouts, convert,
// to_pnm raw and plain, quantize_pnm) stops at the failure with
// SUNRAS_ERROR_WRITE and calls the function no more, or, failing later than
// the output needs, gives what it gives with no failure. The first byte
// picks the call, the second the call that fails (1 to 64); the rest is the
// input: a PNM image or a rasterfile, or a picture's width and RGB samples.
// Never a read past a buffer (the sanitizers), never another status.
#include <sunras/sunras.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct failing_writer {
  int fail_at;
  int calls = 0;
  bool called_after_failure = false;
  static int write(void* user, const void* data, std::size_t size) {
    auto* w = static_cast<failing_writer*>(user);
    if (w->calls >= w->fail_at) w->called_after_failure = true;
    // Every byte read, so that the sanitizers see a read past a buffer.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return ++w->calls >= w->fail_at ? -1 : 0;
  }
};

// Runs the call picked by `which` on the input, writing to `out`.
int run(sunras_ctx* ctx, unsigned which, const std::uint8_t* data, std::size_t size, sunras_output* out) {
  SUNRAS_INIT(sunras_input, in);
  in.data = data;
  in.size = size;
  switch (which % 7) {
    case 0:
    case 1: {
      // A picture of up to 255 columns and as many rows as the samples fill.
      if (size < 1) return SUNRAS_ERROR_ARGUMENT;
      const std::uint32_t width = data[0] == 0 ? 1 : data[0];
      const std::uint32_t height = static_cast<std::uint32_t>((size - 1) / (width * 3));
      sunras_picture p{sizeof(sunras_picture), SUNRAS_FORMAT_RGB8, width, height, data + 1, width * 3, nullptr, 0};
      return sunras_encode(ctx, &p, which % 7 == 0 ? SUNRAS_RLE : SUNRAS_STANDARD, out);
    }
    case 2: return sunras_convert_pnm(ctx, &in, SUNRAS_RLE, out);
    case 3: return sunras_convert_pnm(ctx, &in, SUNRAS_STANDARD, out);
    case 4: return sunras_to_pnm(ctx, &in, 0, out);
    case 5: return sunras_to_pnm(ctx, &in, 1, out);
    default: return sunras_quantize_pnm(ctx, &in, 1 + static_cast<int>(which / 7 % 16), 1, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned which = data[0];
  const int fail_at = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  sunras_ctx* ctx = sunras_ctx_new();
  if (ctx == nullptr) return 0;
  sunras_set_limits(ctx, std::uint64_t{1} << 16, std::uint64_t{1} << 22);
  // The whole output, through a function that never fails: how many calls
  // it takes.
  failing_writer all{1 << 30};
  SUNRAS_INIT(sunras_output, whole);
  whole.write = &failing_writer::write;
  whole.user = &all;
  const int want = run(ctx, which, data, size, &whole);
  failing_writer w{fail_at};
  SUNRAS_INIT(sunras_output, out);
  out.write = &failing_writer::write;
  out.user = &w;
  const int got = run(ctx, which, data, size, &out);
  if (w.called_after_failure) __builtin_trap();
  if (want == SUNRAS_OK && all.calls >= fail_at && got != SUNRAS_ERROR_WRITE) __builtin_trap();
  if (want == SUNRAS_OK && all.calls < fail_at && got != SUNRAS_OK) __builtin_trap();
  if (got == SUNRAS_ERROR_INTERNAL || want == SUNRAS_ERROR_INTERNAL) __builtin_trap();
  sunras_ctx_free(ctx);
  return 0;
}
