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
  cell_table() { resize(12, 0); }

  std::size_t size() const noexcept { return cells_.size(); }
  std::vector<cell>& cells() noexcept { return cells_; }
  const std::vector<cell>& cells() const noexcept { return cells_; }

  cell& find_or_add(std::uint64_t key) {
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (s.index == 0) {
        // Past a few thousand cells, room for all at once: no copies of a
        // large table as it grows, and a small image takes no more.
        if (cells_.size() == cells_.capacity() && cells_.size() >= 4096 && room_ > cells_.size()) cells_.reserve(room_);
        cells_.push_back(cell{key, 0, {0.0, 0.0, 0.0}});
        s = slot{key, static_cast<std::uint32_t>(cells_.size())};
        if (cells_.size() * 2 > slots_.size()) resize(bits_ + 1, cells_.size());
        return cells_.back();
      }
      if (s.key == key) return cells_[s.index - 1];
    }
  }

  // The most cells there will be, room for which is taken once they are
  // many.
  void reserve(std::size_t n) { room_ = n; }
  // Frees the table of keys, for one that only reads cells() from now on.
  void drop_slots() { slots_ = std::vector<slot>(); }

  // Gathers the cells whose keys agree once masked with `mask` into one,
  // in place, in the order of their first cells: each cell lands at or
  // before its own place, so none is read after it is overwritten.
  void regroup(std::uint64_t mask) {
    const std::size_t old = cells_.size();
    std::size_t n = 0;
    resize(12, 0);
    for (std::size_t i = 0; i < old; ++i) {
      const cell o = cells_[i];
      const std::uint64_t key = o.key & mask;
      for (std::size_t at = slot_of(key);; at = (at + 1) & mask_) {
        slot& s = slots_[at];
        if (s.index == 0) {
          cells_[n++] = cell{key, o.count, {o.sum[0], o.sum[1], o.sum[2]}};
          s = slot{key, static_cast<std::uint32_t>(n)};
          if (n * 2 > slots_.size()) resize(bits_ + 1, n);
          break;
        }
        if (s.key == key) {
          cell& c = cells_[s.index - 1];
          c.count += o.count;
          for (std::size_t k = 0; k < 3; ++k) c.sum[k] += o.sum[k];
          break;
        }
      }
    }
    cells_.resize(n);
  }

 private:
  struct slot {
    std::uint64_t key;
    std::uint32_t index;  // cell position + 1; 0 for an empty slot
  };

  std::size_t slot_of(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits_));
  }

  // A table of 2^bits slots for the first `live` cells.
  void resize(unsigned bits, std::size_t live) {
    bits_ = bits;
    slots_ = std::vector<slot>();  // the old table goes before the new one comes
    slots_.assign(std::size_t{1} << bits, slot{0, 0});
    mask_ = slots_.size() - 1;
    for (std::size_t c = 0; c < live; ++c) {
      std::size_t i = slot_of(cells_[c].key);
      while (slots_[i].index != 0) i = (i + 1) & mask_;
      slots_[i] = slot{cells_[c].key, static_cast<std::uint32_t>(c + 1)};
    }
  }

  std::vector<cell> cells_;
  std::size_t room_ = 0;  // reserve's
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

// The counting for rows of form F, given a block of rows at a time.
template <pixel_form F>
class form_counts final : public color_counter::form_counter {
 public:
  explicit form_counts(std::size_t limit) : limit_(limit), mask_(key_mask<F>(0)) { table_.reserve(limit + 1); }

  void add(const pixel_rows& rows) override {
    const std::size_t cols = rows.cols();
    for (std::size_t r = 0; r < rows.size() && cols > 0; ++r) {
      const std::uint8_t* row = rows.data(r);
      // Runs of one colour are counted at once.
      std::uint64_t run_key = form_key_at<F>(row, 0);
      std::uint64_t run = 1;
      for (std::size_t c = 1; c < cols; ++c) {
        const std::uint64_t key = form_key_at<F>(row, c);
        if (key == run_key) {
          ++run;
        } else {
          add_run(run_key, run);
          run_key = key;
          run = 1;
        }
      }
      add_run(run_key, run);
    }
  }

  // The points, made as the cells go: the table of keys first, then the
  // cells once read.
  color_counts take() override {
    color_counts counts;
    counts.exact = dropped_ == 0;
    table_.drop_slots();
    counts.points.reserve(table_.size());
    for (const cell& c : table_.cells()) {
      const double n = static_cast<double>(c.count);
      counts.points.push_back(color_point{{c.sum[0] / n, c.sum[1] / n, c.sum[2] / n}, n});
    }
    table_.cells() = std::vector<cell>();
    return counts;
  }

 private:
  void add_run(std::uint64_t key, std::uint64_t n) {
    cell& c = table_.find_or_add(key & mask_);
    c.count += n;
    const pixel p = form_key_pixel<F>(static_cast<form_key<F>>(key));
    const double count = static_cast<double>(n);
    c.sum[0] += count * p.r;
    c.sum[1] += count * p.g;
    c.sum[2] += count * p.b;
    if (table_.size() > limit_) coarsen();
  }

  // Drops one more bit of each sample and gathers the cells again, until
  // they fit the limit.
  void coarsen() {
    while (table_.size() > limit_ && dropped_ < kSampleBits<F>) {
      ++dropped_;
      mask_ = key_mask<F>(dropped_);
      table_.regroup(mask_);
    }
  }

  std::size_t limit_;
  cell_table table_;
  unsigned dropped_ = 0;
  std::uint64_t mask_;
};

}  // namespace

color_counter::color_counter(pixel_form form, std::size_t limit) {
  with_form(form, [&]<pixel_form F>() {
    if constexpr (F == pixel_form::bits) {
      counts_ = std::make_unique<form_counts<pixel_form::grey8>>(limit);  // bilevel images are not counted
    } else {
      counts_ = std::make_unique<form_counts<F>>(limit);
    }
  });
}

color_counter::~color_counter() = default;

void color_counter::add(const pixel_rows& rows) { counts_->add(rows); }

color_counts color_counter::take() { return counts_->take(); }

color_counts count_colors(const pixel_rows& rows, int cols, int nrows, std::size_t limit) {
  color_counter counter(rows.form() == pixel_form::bits ? pixel_form::grey8 : rows.form(), limit);
  if (rows.form() != pixel_form::bits && cols > 0 && nrows > 0) counter.add(rows);
  return counter.take();
}
