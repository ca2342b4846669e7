// The library called in-process through its C API, on one PNM image: the
// work each function of the npm package and the Python module does, with
// every input and result in memory the caller keeps (so no process start,
// no file and no fresh pages are timed). Prints the median seconds of each
// as JSON, for bench/js_bench.mjs to set beside the WebAssembly module's.
//
// Usage: inprocess_bench IMAGE.ppm [RUNS [JOB]]   (JOB: one job alone, for a profile)
#include <sunras/sunras.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
using context = std::unique_ptr<sunras_ctx, ctx_deleter>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "inprocess_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(sunras_ctx* ctx, int status, const char* what) {
  if (status != SUNRAS_OK) fail(std::string(what) + ": " + sunras_message(ctx));
}

// The median of `runs` timed calls, after one untimed.
double median_seconds(int runs, const std::function<void()>& call) {
  call();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<std::size_t>(runs / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: inprocess_bench IMAGE.ppm [RUNS]");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) fail(std::string("cannot open ") + argv[1]);
  const std::vector<std::uint8_t> pnm((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const context ctx(sunras_ctx_new());
  if (!ctx) fail("out of memory");
  sunras_ctx* c = ctx.get();
  SUNRAS_INIT(sunras_input, pnm_in);
  pnm_in.data = pnm.data();
  pnm_in.size = pnm.size();

  // The rasterfile and the RGBA picture of the image, the inputs of the others.
  SUNRAS_INIT(sunras_output, made);
  check(c, sunras_convert_pnm(c, &pnm_in, SUNRAS_RLE, &made), "convert");
  const std::vector<std::uint8_t> ras(static_cast<std::uint8_t*>(made.data),
                                      static_cast<std::uint8_t*>(made.data) + made.size);
  sunras_free(made.data);
  SUNRAS_INIT(sunras_input, ras_in);
  ras_in.data = ras.data();
  ras_in.size = ras.size();
  SUNRAS_INIT(sunras_info, info);
  check(c, sunras_inspect(c, &ras_in, &info), "inspect");
  const std::size_t width = static_cast<std::size_t>(info.width);
  const std::size_t height = static_cast<std::size_t>(info.height);
  std::vector<std::uint8_t> rgba(width * height * 4);
  check(c, sunras_decode(c, &ras_in, SUNRAS_FORMAT_RGBA8, rgba.data(), width * 4, rgba.size(), nullptr), "decode");
  SUNRAS_INIT(sunras_picture, picture);
  picture.format = SUNRAS_FORMAT_RGBA8;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.pixels = rgba.data();
  picture.stride = width * 4;

  // Every result into memory kept from call to call, touched once before.
  std::vector<std::uint8_t> out(std::max(sunras_encode_bound(picture.width, picture.height), pnm.size() * 2 + 64), 0);
  std::vector<std::uint8_t> pixels(rgba.size(), 0);
  std::vector<std::uint8_t> indices(width * height, 0);
  std::vector<std::uint8_t> palette(256 * 3, 0);
  const auto into_out = [&] {
    SUNRAS_INIT(sunras_output, o);
    o.data = out.data();
    o.capacity = out.size();
    return o;
  };

  const std::vector<std::pair<const char*, std::function<void()>>> jobs = {
      {"encode_pnm", [&] { auto o = into_out(); check(c, sunras_convert_pnm(c, &pnm_in, SUNRAS_RLE, &o), "convert"); }},
      {"encode_pnm_standard",
       [&] { auto o = into_out(); check(c, sunras_convert_pnm(c, &pnm_in, SUNRAS_STANDARD, &o), "convert"); }},
      {"encode_rgba", [&] { auto o = into_out(); check(c, sunras_encode(c, &picture, SUNRAS_RLE, &o), "encode"); }},
      {"decode_rgba",
       [&] {
         check(c, sunras_decode(c, &ras_in, SUNRAS_FORMAT_RGBA8, pixels.data(), width * 4, pixels.size(), nullptr),
               "decode");
       }},
      {"decode_pnm", [&] { auto o = into_out(); check(c, sunras_to_pnm(c, &ras_in, 0, &o), "to_pnm"); }},
      {"quantize_rgba_256",
       [&] {
         std::uint32_t entries = 0;
         check(c, sunras_quantize(c, &picture, 256, 0, indices.data(), width, indices.size(), palette.data(), palette.size(), &entries), "quantize");
       }},
      {"quantize_pnm_256",
       [&] { auto o = into_out(); check(c, sunras_quantize_pnm(c, &pnm_in, 256, 0, &o), "quantize_pnm"); }},
  };
  std::printf("{");
  const std::string only = argc > 3 ? argv[3] : "";
  bool first = true;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!only.empty() && only != jobs[i].first) continue;
    const int n = std::string(jobs[i].first).starts_with("quantize") ? std::max(1, runs / 3) : runs;
    std::printf("%s\"%s\": %.6f", first ? "" : ", ", jobs[i].first, median_seconds(n, jobs[i].second));
    std::fflush(stdout);
    first = false;
  }
  std::printf("}\n");
  return 0;
}
