// A picture made smaller as it is decoded, a band of rows at a time, for
// the desktop plugins that are asked for a smaller picture (a thumbnail, a
// view at a size): each pixel of the result is the mean of the pixels it
// covers, a pixel at its edges weighed by the part of it covered (area
// averaging, which is what bilinear scaling of the whole picture comes to
// when it reduces). Memory: two rows of sums of the source's width and the
// result's row, whatever the height.
//
// Weights are fixed point, 2^15 to a result's row or column, each the
// difference of two rounded ends, so that they add up exactly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sunras_plugin {

#if defined(__x86_64__) && defined(__GNUC__)
#define SUNRAS_REDUCE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SUNRAS_REDUCE_CLONES
#endif

// sum[i] += weight * row[i] for i < n: the loop every source sample goes
// through once, on the best vector unit the processor has.
SUNRAS_REDUCE_CLONES static void add_weighted(std::uint32_t* sum, const std::uint8_t* row, std::size_t n,
                                              std::uint16_t weight) {
  for (std::size_t i = 0; i < n; ++i) sum[i] += static_cast<std::uint32_t>(row[i]) * weight;
}

class area_reducer {
 public:
  static constexpr std::uint32_t kOne = 1u << 15;

  // From src_w x src_h to dst_w x dst_h (no larger, none 0), `channels`
  // samples of a byte to a pixel. Throws std::bad_alloc.
  area_reducer(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h, unsigned channels)
      : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h), channels_(channels),
        sums_{std::vector<std::uint32_t>(std::size_t{src_w} * channels), std::vector<std::uint32_t>(std::size_t{src_w} * channels)},
        out_(std::size_t{dst_w} * channels) {
    // The columns: source x covers [x * dst_w, (x + 1) * dst_w), result
    // column d covers [d * src_w, (d + 1) * src_w).
    first_.resize(dst_w + 1);
    for (std::uint32_t d = 0; d < dst_w; ++d) {
      const std::uint64_t begin = std::uint64_t{d} * src_w;
      const std::uint64_t end = begin + src_w;
      const auto x0 = static_cast<std::uint32_t>(begin / dst_w);
      const auto x1 = static_cast<std::uint32_t>((end + dst_w - 1) / dst_w);
      first_[d] = static_cast<std::uint32_t>(weights_.size());
      sources_.push_back(x0);
      for (std::uint32_t x = x0; x < x1; ++x) {
        const std::uint64_t a = std::max(begin, std::uint64_t{x} * dst_w) - begin;
        const std::uint64_t b = std::min(end, std::uint64_t{x + 1} * dst_w) - begin;
        weights_.push_back(static_cast<std::uint32_t>(fixed(b, src_w) - fixed(a, src_w)));
      }
    }
    first_[dst_w] = static_cast<std::uint32_t>(weights_.size());
  }

  std::uint32_t rows_made() const noexcept { return dy_; }

  // Takes the next n source rows, a row every `stride` bytes; calls
  // emit(y, row) for each row of the result made, its dst_w * channels
  // bytes valid during the call.
  template <class Emit>
  void take(const std::uint8_t* rows, std::size_t stride, std::uint32_t n, Emit&& emit) {
    const std::size_t samples = std::size_t{src_w_} * channels_;
    for (std::uint32_t i = 0; i < n && sy_ < src_h_; ++i, ++sy_) {
      const std::uint8_t* row = rows + i * stride;
      // Source row sy covers [sy * dst_h, (sy + 1) * dst_h), result row dy
      // covers [dy * src_h, (dy + 1) * src_h): one result row or two.
      std::uint64_t a = std::uint64_t{sy_} * dst_h_;
      const std::uint64_t b = a + dst_h_;
      while (a < b && dy_ < dst_h_) {
        const std::uint64_t start = std::uint64_t{dy_} * src_h_;
        const std::uint64_t end = start + src_h_;
        const std::uint64_t part = std::min(b, end);
        const auto weight = static_cast<std::uint16_t>(fixed(part - start, src_h_) - fixed(a - start, src_h_));
        std::vector<std::uint32_t>& sum = sums_[dy_ & 1];
        if (weight != 0) add_weighted(sum.data(), row, samples, weight);
        if (part == end) {
          make_row(sum);
          emit(dy_, static_cast<const std::uint8_t*>(out_.data()));
          std::fill(sum.begin(), sum.end(), 0u);
          ++dy_;
        }
        a = part;
      }
    }
  }

 private:
  // u of a whole `whole` in fixed point, rounded down.
  static std::uint64_t fixed(std::uint64_t u, std::uint64_t whole) noexcept { return u * kOne / whole; }

  // The result's row from a row of sums: the columns' weighted means.
  void make_row(const std::vector<std::uint32_t>& sum) noexcept {
    const unsigned c = channels_;
    for (std::uint32_t d = 0; d < dst_w_; ++d) {
      const std::uint32_t* w = weights_.data() + first_[d];
      const std::uint32_t count = first_[d + 1] - first_[d];
      const std::uint32_t* s = sum.data() + std::size_t{sources_[d]} * c;
      for (unsigned k = 0; k < c; ++k) {
        std::uint64_t total = 0;
        for (std::uint32_t j = 0; j < count; ++j) total += std::uint64_t{w[j]} * s[std::size_t{j} * c + k];
        out_[std::size_t{d} * c + k] = static_cast<std::uint8_t>((total + (std::uint64_t{1} << 29)) >> 30);
      }
    }
  }

  std::uint32_t src_w_, src_h_, dst_w_, dst_h_;
  unsigned channels_;
  std::vector<std::uint32_t> sums_[2];  // the result rows being made: dy and dy + 1
  std::vector<std::uint8_t> out_;
  std::vector<std::uint32_t> first_;    // each result column's first weight
  std::vector<std::uint32_t> sources_;  // and its first source column
  std::vector<std::uint32_t> weights_;
  std::uint32_t sy_ = 0;  // the next source row
  std::uint32_t dy_ = 0;  // the result row being made
};

}  // namespace sunras_plugin
