// Counting an image's colours, or cells of them, with the sums that give each
// cell's mean.
#include <cstdint>
#include <vector>

#include "quantizer/internal.h"
#include "support/pixel_forms.h"

namespace {

// A colour key with its low sample bits dropped, its pixels and their sums.
struct cell {
  std::uint64_t key;
  std::uint64_t count;
  double sum[3];
};

// Cells in order of first appearance, found by key through open addressing
// over a table at most half full.
class cell_table {
 public:
  cell_table() { resize(12); }

  std::size_t size() const noexcept { return cells_.size(); }
  std::vector<cell>& cells() noexcept { return cells_; }

  cell& find_or_add(std::uint64_t key) {
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.index == 0) {
        cells_.push_back(cell{key, 0, {0.0, 0.0, 0.0}});
        s = slot{key, static_cast<std::uint32_t>(cells_.size())};
        if (cells_.size() * 2 > slots_.size()) resize(bits_ + 1);
        return cells_.back();
      }
      if (s.key == key) return cells_[s.index - 1];
    }
  }

  // Starts again with no cells.
  void clear() {
    cells_.clear();
    resize(12);
  }

 private:
  struct slot {
    std::uint64_t key;
    std::uint32_t index;  // cell position + 1; 0 for an empty slot
  };

  std::size_t slot_of(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits_));
  }

  void resize(unsigned bits) {
    bits_ = bits;
    slots_.assign(std::size_t{1} << bits, slot{0, 0});
    mask_ = slots_.size() - 1;
    for (std::size_t c = 0; c < cells_.size(); ++c) {
      std::size_t i = slot_of(cells_[c].key);
      while (slots_[i].index != 0) i = (i + 1) & mask_;
      slots_[i] = slot{cells_[c].key, static_cast<std::uint32_t>(c + 1)};
    }
  }

  std::vector<cell> cells_;
  std::vector<slot> slots_;
  std::size_t mask_ = 0;
  unsigned bits_ = 0;
};

template <pixel_form F>
constexpr unsigned kSampleBits = (F == pixel_form::grey8 || F == pixel_form::rgb8) ? 8 : 16;

template <pixel_form F>
constexpr bool kGrey = F == pixel_form::grey8 || F == pixel_form::grey16;

// The mask that keeps the high bits of every sample of a key, `dropped` low
// bits of each cleared.
template <pixel_form F>
std::uint64_t key_mask(unsigned dropped) noexcept {
  const std::uint64_t one = ((std::uint64_t{1} << kSampleBits<F>) - 1) >> dropped << dropped;
  if constexpr (kGrey<F>) {
    return one;
  } else {
    return one << (2 * kSampleBits<F>) | one << kSampleBits<F> | one;
  }
}

template <pixel_form F>
color_counts count_form(const pixel_rows& rows, std::size_t cols, std::size_t nrows,
                        std::size_t limit) {
  cell_table table;
  unsigned dropped = 0;
  std::uint64_t mask = key_mask<F>(0);

  // Drops one more bit of each sample and gathers the cells again, until
  // they fit the limit.
  const auto coarsen = [&] {
    std::vector<cell> old;
    while (table.size() > limit && dropped < kSampleBits<F>) {
      ++dropped;
      mask = key_mask<F>(dropped);
      old.swap(table.cells());
      table.clear();
      for (const cell& o : old) {
        cell& c = table.find_or_add(o.key & mask);
        c.count += o.count;
        for (std::size_t s = 0; s < 3; ++s) c.sum[s] += o.sum[s];
      }
      old.clear();
    }
  };

  const auto add = [&](std::uint64_t key, std::uint64_t n) {
    cell& c = table.find_or_add(key & mask);
    c.count += n;
    const pixel p = form_key_pixel<F>(static_cast<form_key<F>>(key));
    const double count = static_cast<double>(n);
    c.sum[0] += count * p.r;
    c.sum[1] += count * p.g;
    c.sum[2] += count * p.b;
    if (table.size() > limit) coarsen();
  };

  for (std::size_t r = 0; r < nrows && cols > 0; ++r) {
    const std::uint8_t* row = rows.data(r);
    // Runs of one colour are counted at once.
    std::uint64_t run_key = form_key_at<F>(row, 0);
    std::uint64_t run = 1;
    for (std::size_t c = 1; c < cols; ++c) {
      const std::uint64_t key = form_key_at<F>(row, c);
      if (key == run_key) {
        ++run;
      } else {
        add(run_key, run);
        run_key = key;
        run = 1;
      }
    }
    add(run_key, run);
  }

  color_counts counts;
  counts.exact = dropped == 0;
  counts.points.reserve(table.size());
  for (const cell& c : table.cells()) {
    const double n = static_cast<double>(c.count);
    counts.points.push_back(color_point{{c.sum[0] / n, c.sum[1] / n, c.sum[2] / n}, n});
  }
  return counts;
}

}  // namespace

color_counts count_colors(const pixel_rows& rows, int cols, int nrows, std::size_t limit) {
  const auto w = static_cast<std::size_t>(cols);
  const auto h = static_cast<std::size_t>(nrows);
  switch (rows.form()) {
    case pixel_form::grey8: return count_form<pixel_form::grey8>(rows, w, h, limit);
    case pixel_form::grey16: return count_form<pixel_form::grey16>(rows, w, h, limit);
    case pixel_form::rgb8: return count_form<pixel_form::rgb8>(rows, w, h, limit);
    case pixel_form::rgb16: return count_form<pixel_form::rgb16>(rows, w, h, limit);
    case pixel_form::bits: break;
  }
  return count_form<pixel_form::grey8>(rows, 0, 0, limit);
}
