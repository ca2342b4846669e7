// Micro-benchmarks of the hot loops, each with a bytes-per-second counter:
// PNM parsing, the colour histogram, the conversion of each image kind after
// reading (lookup and packing), the run-length encoder and decoder, and
// colour reduction (counting, choosing a palette, mapping).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "converter/converter.h"
#include "converter/internal.h"
#include "quantizer/internal.h"
#include "quantizer/quantizer.h"

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 1000;

// A deterministic picture: smooth gradients with a little noise, so that
// runs and colour counts are those of real images. `colours` caps the number
// of distinct colours (0: no cap).
// With `colours` 256: random noise over a palette of 256 colours, where no
// pixel repeats its neighbour's colour often enough to skip a lookup.
std::vector<std::uint32_t> picture(std::uint32_t maxval, unsigned colours) {
  std::vector<std::uint32_t> samples;
  samples.reserve(std::size_t{kWidth} * kHeight * 3);
  std::uint32_t noise = 12345;
  if (colours == 256) {
    std::uint32_t palette[256][3];
    for (auto& entry : palette) {
      for (auto& v : entry) v = (noise = noise * 1103515245u + 12345u) >> 24;
    }
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
      const auto& entry = palette[(noise = noise * 1103515245u + 12345u) >> 24];
      for (const auto v : entry) samples.push_back(v * maxval / 255);
    }
    return samples;
  }
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245u + 12345u;
      const std::uint32_t n = (noise >> 16) % 8;
      std::uint32_t rgb[3] = {static_cast<std::uint32_t>(x * 255 / kWidth) + n,
                              static_cast<std::uint32_t>(y * 255 / kHeight),
                              static_cast<std::uint32_t>((x + y) * 127 / (kWidth + kHeight)) + n};
      for (auto& v : rgb) {
        if (colours != 0) v = v / 43 * 43;  // 7 levels a channel: at most 216 colours
        samples.push_back(v * maxval / 262);
      }
    }
  }
  return samples;
}

std::string pnm(int form, std::uint32_t maxval, unsigned colours) {
  const std::vector<std::uint32_t> samples = picture(maxval, colours);
  char header[64];
  std::snprintf(header, sizeof header, "P%d\n%d %d\n", form, kWidth, kHeight);
  std::string out = header;
  if (form == 4) {  // bilevel: a sample below half is black
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; x += 8) {
        unsigned byte = 0;
        for (int k = 0; k < 8 && x + k < kWidth; ++k) {
          if (samples[(std::size_t(y) * kWidth + std::size_t(x + k)) * 3] < maxval / 2) byte |= 0x80u >> k;
        }
        out += static_cast<char>(byte);
      }
    }
    return out;
  }
  out += std::to_string(maxval) + "\n";
  const bool color = form == 3 || form == 6;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!color && i % 3 != 0) continue;
    const std::uint32_t v = samples[i];
    if (form <= 3) {
      out += std::to_string(v);
      out += (i % 30 == 29) ? '\n' : ' ';
    } else {
      if (maxval > 255) out += static_cast<char>(v >> 8);
      out += static_cast<char>(v & 0xff);
    }
  }
  return out;
}

struct image {
  pixel_rows rows;
  int cols = 0, nrows = 0, format = 0;
  std::uint32_t maxval = 0;
};

image read(const std::string& data) {
  std::FILE* in = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
  image im;
  im.rows = tvk_read_image(in, &im.cols, &im.nrows, &im.maxval, &im.format);
  std::fclose(in);
  return im;
}

void BM_ReadPnm(benchmark::State& state, int form, std::uint32_t maxval) {
  const std::string data = pnm(form, maxval, 0);
  for (auto _ : state) benchmark::DoNotOptimize(read(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK_CAPTURE(BM_ReadPnm, raw_color_8bit, 6, 255u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadPnm, raw_color_16bit, 6, 65535u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadPnm, raw_grey_8bit, 5, 255u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadPnm, plain_color_8bit, 3, 255u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadPnm, plain_color_16bit, 3, 65535u)->Unit(benchmark::kMillisecond);

void BM_HistBuild(benchmark::State& state, unsigned colours) {
  const image im = read(pnm(6, 255, colours));
  int count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tvk_hist_build(im.rows, im.cols, im.nrows, 256, &count));
  state.SetBytesProcessed(state.iterations() * im.cols * im.nrows * 3);
}
BENCHMARK_CAPTURE(BM_HistBuild, mapped, 216u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistBuild, noise256, 256u)->Unit(benchmark::kMillisecond);

// A mapped image's pixels looked up again once counted, as csunras packs a
// file's blocks of 256 KB: each level's kernel (baseline, AVX2).
void BM_ColourLookup(benchmark::State& state, unsigned colours, cpu_level level) {
  if (!cpu_runs(level)) {
    state.SkipWithError("the processor lacks this level");
    return;
  }
  const image im = read(pnm(6, 255, colours));
  tvk_hist_counter counter(pixel_form::rgb8, 256, level);
  counter.add(im.rows);
  const std::size_t block = (std::size_t{256} << 10) / (std::size_t{3} * kWidth);
  std::vector<std::uint8_t> out(block * kWidth);
  for (auto _ : state) {
    for (std::size_t first = 0; first < static_cast<std::size_t>(im.nrows); first += block) {
      const std::size_t n = std::min(block, static_cast<std::size_t>(im.nrows) - first);
      counter.positions(pixel_rows::borrow(pixel_form::rgb8, kWidth, n, im.rows.data(first), im.rows.row_bytes(), true),
                        out.data(), kWidth, {}, level);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * im.cols * im.nrows * 3);
}
BENCHMARK_CAPTURE(BM_ColourLookup, mapped_baseline, 216u, cpu_level::baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColourLookup, mapped_avx2, 216u, cpu_level::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColourLookup, noise256_baseline, 256u, cpu_level::baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColourLookup, noise256_avx2, 256u, cpu_level::avx2)->Unit(benchmark::kMillisecond);

// Blue and red swapped for a 24-bit raster: each level's kernel.
void BM_SwapRedBlue(benchmark::State& state, cpu_level level) {
  if (!cpu_runs(level)) {
    state.SkipWithError("the processor lacks this level");
    return;
  }
  std::vector<std::uint8_t> in(std::size_t{3} * kWidth * kHeight, 7), out(in.size() + 16);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      swap_red_blue(in.data() + std::size_t{3} * kWidth * static_cast<std::size_t>(y),
                    out.data() + std::size_t{3} * kWidth * static_cast<std::size_t>(y), kWidth, level);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK_CAPTURE(BM_SwapRedBlue, baseline, cpu_level::baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SwapRedBlue, ssse3, cpu_level::ssse3)->Unit(benchmark::kMillisecond);

// Everything after reading, for one image kind: colour analysis, lookup,
// packing and writing (to /dev/null), standard layout.
void BM_Convert(benchmark::State& state, int form, unsigned colours) {
  const std::string data = pnm(form, 255, colours);
  std::FILE* out = std::fopen("/dev/null", "wb");
  std::int64_t pixels = 0;
  for (auto _ : state) {
    state.PauseTiming();
    image im = read(data);
    state.ResumeTiming();
    csunras_write(im.rows, im.cols, im.nrows, im.maxval, im.format, out, RT_STANDARD);
    pixels += std::int64_t{im.cols} * im.nrows;
  }
  std::fclose(out);
  state.SetBytesProcessed(pixels * (form == 6 ? 3 : 1));
}
BENCHMARK_CAPTURE(BM_Convert, depth1_bilevel, 4, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, depth8_grey, 5, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, depth8_mapped, 6, 216u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, depth8_noise256, 6, 256u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, depth24, 6, 0u)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> raster_bytes(bool flat) {
  std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 3);
  std::uint32_t noise = 99;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    bytes[i] = flat ? static_cast<std::uint8_t>(i / 5000) : static_cast<std::uint8_t>((i / 7) + (noise >> 29));
  }
  return bytes;
}

void BM_Encode(benchmark::State& state, bool flat) {
  const std::vector<std::uint8_t> in = raster_bytes(flat);
  std::vector<std::uint8_t> out(raster_encode_bound(in.size()));
  for (auto _ : state) benchmark::DoNotOptimize(raster_encode(in, out.data()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK_CAPTURE(BM_Encode, photographic, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, flat, true)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state, bool flat) {
  const std::vector<std::uint8_t> image = raster_bytes(flat);
  std::vector<std::uint8_t> encoded(raster_encode_bound(image.size()));
  encoded.resize(raster_encode(image, encoded.data()));
  std::vector<std::uint8_t> out(image.size());
  for (auto _ : state) benchmark::DoNotOptimize(raster_decode(encoded, out));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.size()));
}
BENCHMARK_CAPTURE(BM_Decode, photographic, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, flat, true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The colour analysis reports its progress; keep the benchmark output clean.
  std::freopen("/dev/null", "w", stderr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

// --- Colour reduction -------------------------------------------------------------

// Counting the colours of a gradient photo with noise (every pixel a new
// colour more often than not) and of a graphic of 216 colours.
void BM_QuantizeCount(benchmark::State& state, unsigned colours) {
  const image im = read(pnm(6, 255, colours));
  for (auto _ : state) benchmark::DoNotOptimize(count_colors(im.rows, im.cols, im.nrows, std::size_t{1} << 17));
  state.SetBytesProcessed(state.iterations() * im.cols * im.nrows * 3);
}
BENCHMARK_CAPTURE(BM_QuantizeCount, photo, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuantizeCount, graphic216, 216u)->Unit(benchmark::kMillisecond);

// Choosing a palette of `n` colours for the photo: the split and the Lloyd
// rounds.
void BM_QuantizeChoose(benchmark::State& state, int n) {
  const image im = read(pnm(6, 255, 0));
  for (auto _ : state) benchmark::DoNotOptimize(quantize_choose(im.rows, im.cols, im.nrows, im.maxval, n));
  state.SetBytesProcessed(state.iterations() * im.cols * im.nrows * 3);
}
BENCHMARK_CAPTURE(BM_QuantizeChoose, colors256, 256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuantizeChoose, colors16, 16)->Unit(benchmark::kMillisecond);

// Mapping the photo to a palette of `n` colours, nearest or dithered.
void BM_QuantizeRemap(benchmark::State& state, int n, bool dither) {
  const std::string data = pnm(6, 255, 0);
  const image first = read(data);
  const palette_choice choice = quantize_choose(first.rows, first.cols, first.nrows, first.maxval, n);
  for (auto _ : state) {
    state.PauseTiming();
    image im = read(data);
    state.ResumeTiming();
    quantize_remap(im.rows, im.cols, im.nrows, im.maxval, choice.colors, dither);
  }
  state.SetBytesProcessed(state.iterations() * first.cols * first.nrows * 3);
}
BENCHMARK_CAPTURE(BM_QuantizeRemap, nearest256, 256, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuantizeRemap, nearest4096, 4096, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuantizeRemap, dither256, 256, true)->Unit(benchmark::kMillisecond);
