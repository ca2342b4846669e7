// Colour histograms and colour hashes.
#include <algorithm>
#include <atomic>
#include <bit>
#include "support/alloc_fault.h"
#include "support/halves.h"
#include "support/pixel_forms.h"
#include "support/tvk.h"

namespace {

// Smallest power of two that is at least 4 * n, and at least 16: a table at
// most a quarter full, where about nine lookups in ten take one probe. Half
// full, one lookup in four went on probing, and on noisy images the branch
// that decides it was the largest cost of counting and packing. 256 colours
// take 16 KiB, the histogram's table for a cap of 256 takes 32 KiB.
std::size_t table_size(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, 4 * n)); }

}  // namespace

namespace {

// The colours of some rows, in order of first appearance, with their counts,
// and a table from colour to position: open addressing in slots that hold
// both, so that a probe touches one cache line. Colours are the rows' own
// bytes of a pixel taken as one integer (form_key_at), so a probe compares
// one word. Sized for the cap, so with the usual cap of 256 the table stays
// in cache.
template <pixel_form F>
class partial_hist {
 public:
  using key = form_key<F>;

  explicit partial_hist(std::size_t limit)
      : limit_(limit),
        bits_(std::countr_zero(table_size(std::min<std::size_t>(limit + 1, std::size_t{1} << 24)))),
        slots_(std::size_t{1} << bits_, slot{0, -1}) {
    keys_.reserve(std::min<std::size_t>(limit, 4096));
    counts_.reserve(std::min<std::size_t>(limit, 4096));
  }

  // Counts rows [first, last); false as soon as there are more than `limit`
  // colours (then it sets `stop`, so that another part counting at the same
  // time gives up too), or once `stop` is set. With kPositions, also writes
  // each pixel's position (below 256) to positions[r * stride + c]. Runs of
  // one colour are common: they are counted without hashing.
  template <bool kPositions>
  bool count_rows(const pixel_rows& rows, std::size_t width, std::size_t first, std::size_t last,
                  std::atomic<bool>& stop, std::uint8_t* positions, std::size_t stride) {
    key prev = 0;
    std::size_t at = 0;  // the position of prev
    bool have_prev = false;
    for (std::size_t r = first; r < last; ++r) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const std::uint8_t* row = rows.data(r);
      std::uint8_t* out = kPositions ? positions + r * stride : nullptr;
      for (std::size_t c = 0; c < width; ++c) {
        const key k = form_key_at<F>(row, c);
        if (!have_prev || k != prev) {
          const std::size_t i = probe(k);
          if (slots_[i].position < 0 && !insert(i, k)) {
            stop.store(true, std::memory_order_relaxed);
            return false;
          }
          prev = k;
          at = static_cast<std::size_t>(slots_[i].position);
          have_prev = true;
        }
        ++counts_[at];
        if constexpr (kPositions) out[c] = static_cast<std::uint8_t>(at);
      }
    }
    return true;
  }

  // Adds the colours of `later` rows after these: counts of known colours
  // grow, new colours follow in their own order. Sets remap[i] to the
  // position of later's colour i. False past the limit.
  bool merge(const partial_hist& later, std::vector<std::size_t>& remap) {
    remap.assign(later.keys_.size(), 0);
    for (std::size_t j = 0; j < later.keys_.size(); ++j) {
      const std::size_t i = probe(later.keys_[j]);
      if (slots_[i].position < 0 && !insert(i, later.keys_[j])) return false;
      remap[j] = static_cast<std::size_t>(slots_[i].position);
      counts_[remap[j]] += later.counts_[j];
    }
    return true;
  }

  // Writes the position of each pixel of rows [first, last), all of whose
  // colours are counted, to positions[r * stride + c].
  void lookup_rows(const pixel_rows& rows, std::size_t width, std::size_t first, std::size_t last,
                   std::uint8_t* positions, std::size_t stride) const {
    for (std::size_t r = first; r < last; ++r) {
      const std::uint8_t* row = rows.data(r);
      std::uint8_t* out = positions + r * stride;
      key prev = 0;
      std::uint8_t at = 0;
      for (std::size_t c = 0; c < width; ++c) {
        const key k = form_key_at<F>(row, c);
        if (c == 0 || k != prev) {
          at = static_cast<std::uint8_t>(slots_[probe(k)].position);
          prev = k;
        }
        out[c] = at;
      }
    }
  }

  colorhist take() const {
    colorhist out(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) out[i] = hist_entry{form_key_pixel<F>(keys_[i]), counts_[i]};
    return out;
  }

 private:
  struct slot {
    key k;
    std::int32_t position;  // -1 for an empty slot
  };

  std::size_t probe(key k) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>((std::uint64_t{k} * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    while (slots_[i].position >= 0 && slots_[i].k != k) i = (i + 1) & mask;
    return i;
  }

  bool insert(std::size_t i, key k) {
    if (keys_.size() >= limit_) return false;
    slots_[i] = slot{k, static_cast<std::int32_t>(keys_.size())};
    keys_.push_back(k);
    counts_.push_back(0);
    return true;
  }

  std::size_t limit_;
  int bits_;
  std::vector<slot> slots_;
  std::vector<key> keys_;
  std::vector<std::uint32_t> counts_;
};

// Renumbers the positions of rows [first, last) of a part counted apart to
// those of the part it was merged into (remap, from merge).
void renumber_positions(const std::vector<std::size_t>& remap, std::uint8_t* positions, std::size_t stride,
                        std::size_t width, std::size_t first, std::size_t last) {
  bool identity = true;
  for (std::size_t i = 0; i < remap.size(); ++i) identity = identity && remap[i] == i;
  if (identity) return;
  std::uint8_t table[256] = {};
  for (std::size_t i = 0; i < remap.size(); ++i) table[i] = static_cast<std::uint8_t>(remap[i]);
  for (std::size_t r = first; r < last; ++r) {
    std::uint8_t* out = positions + r * stride;
    for (std::size_t c = 0; c < width; ++c) out[c] = table[out[c]];
  }
}

// Counts rows [0, height) into `hist`, which may hold colours already;
// positions as count_rows takes them (nullptr for none). Large blocks are
// counted in two halves, the lower on a second thread into a part of its
// own, and the halves merged: the upper half's colours keep their order and
// the lower half's new colours follow in theirs, which is the order of first
// appearance over the rows. The lower half's positions are then renumbered
// to the merged ones. False past the limit.
template <pixel_form F>
bool count_into(partial_hist<F>& hist, std::size_t limit, const pixel_rows& rows, std::size_t width,
                std::size_t height, std::uint8_t* positions, std::size_t stride) {
  std::atomic<bool> stop{false};
  auto count_part = [&](partial_hist<F>& part, std::size_t first, std::size_t last) {
    return positions != nullptr
               ? part.template count_rows<true>(rows, width, first, last, stop, positions, stride)
               : part.template count_rows<false>(rows, width, first, last, stop, nullptr, 0);
  };
  if (!worth_two_halves(width, height)) return count_part(hist, 0, height);
  const std::size_t split = height / 2;
  partial_hist<F> lower(limit);
  bool upper_ok = false;
  bool lower_ok = false;
  run_two_halves([&] { upper_ok = count_part(hist, 0, split); },
                 [&] { lower_ok = count_part(lower, split, height); });
  std::vector<std::size_t> remap;
  if (!upper_ok || !lower_ok || !hist.merge(lower, remap)) return false;
  if (positions != nullptr) renumber_positions(remap, positions, stride, width, split, height);
  return true;
}

// Counts the colours of the rows in form F at once; none past the limit.
template <pixel_form F>
std::unique_ptr<colorhist> build(const pixel_rows& rows, std::size_t width, std::size_t height,
                                 std::size_t limit, int* count, std::uint8_t* positions,
                                 std::size_t stride) {
  partial_hist<F> hist(limit);
  if (!count_into(hist, limit, rows, width, height, positions, stride)) return nullptr;  // more than cap colours
  auto out = std::make_unique<colorhist>(hist.take());
  *count = static_cast<int>(out->size());
  return out;
}

std::unique_ptr<colorhist> build_any(const pixel_rows& rows, int cols, int nrows, int cap,
                                     int* count, std::uint8_t* positions, std::size_t stride) {
  const std::size_t limit = cap < 0 ? 0 : static_cast<std::size_t>(cap);
  const auto width = cols < 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(cols), rows.cols());
  const auto height = nrows < 0 || width == 0 ? std::size_t{0}
                                               : std::min(static_cast<std::size_t>(nrows), rows.size());
  return end_if_out_of_memory([&] {
    tvk_alloc_fault_check(alloc_site::histogram);
    return with_form(rows.form(), [&]<pixel_form F>() {
      return build<F>(rows, width, height, limit, count, positions, stride);
    });
  });
}

}  // namespace

std::unique_ptr<colorhist> tvk_hist_build(const pixel_rows& rows, int cols, int nrows, int cap,
                                          int* count) {
  return build_any(rows, cols, nrows, cap, count, nullptr, 0);
}

std::unique_ptr<colorhist> tvk_hist_build_positions(const pixel_rows& rows, int cols, int nrows,
                                                    int cap, int* count, std::uint8_t* positions,
                                                    std::size_t stride) {
  return build_any(rows, cols, nrows, std::min(cap, 256), count, positions, stride);
}

namespace {

void place(colorhist& hist, int* count, int cap, const pixel* color, std::uint32_t value, int position) {
  const auto n = static_cast<std::size_t>(std::max(*count, 0));
  hist.resize(std::max(hist.size(), n));
  const auto begin = hist.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(n);
  auto found = std::find_if(begin, end, [&](const hist_entry& e) { return e.color == *color; });
  std::size_t size = n;
  if (found == end) {
    if (*count >= cap) return;  // full: nothing changes
    hist.insert(end, hist_entry{*color, value});
    found = hist.begin() + static_cast<std::ptrdiff_t>(n);
    ++size;
  }
  // Move the entry from where it stands to `position`, shifting those between.
  const auto from = found - hist.begin();
  const auto to = std::clamp<std::ptrdiff_t>(position, 0, static_cast<std::ptrdiff_t>(size) - 1);
  const auto first = hist.begin();
  if (to < from) {
    std::rotate(first + to, first + from, first + from + 1);
  } else {
    std::rotate(first + from, first + from + 1, first + to + 1);
  }
  hist[static_cast<std::size_t>(to)] = hist_entry{*color, value};
  *count = static_cast<int>(size);
}

}  // namespace

// The counter for each form behind tvk_hist_counter. A large block is
// counted in two halves, the lower on a second thread into a part of its
// own, merged after: its new colours follow those of the upper half, which is
// their order of first appearance.
struct tvk_hist_counter::counter {
  virtual ~counter() = default;
  virtual bool add(const pixel_rows& rows, std::uint8_t* positions, std::size_t stride) = 0;
  virtual colorhist take() const = 0;
  virtual void positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride) const = 0;
};

namespace {

template <pixel_form F>
class form_counter final : public tvk_hist_counter::counter {
 public:
  explicit form_counter(std::size_t limit) : limit_(limit), hist_(limit) {}

  bool add(const pixel_rows& rows, std::uint8_t* positions, std::size_t stride) override {
    if (over_) return false;
    const std::size_t width = rows.cols();
    const std::size_t height = width == 0 ? 0 : rows.size();
    over_ = !count_into(hist_, limit_, rows, width, height, positions, stride);
    return !over_;
  }

  colorhist take() const override { return hist_.take(); }

  void positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride) const override {
    const std::size_t width = rows.cols();
    const std::size_t height = width == 0 ? 0 : rows.size();
    if (worth_two_halves(width, height)) {
      const std::size_t split = height / 2;
      run_two_halves([&] { hist_.lookup_rows(rows, width, 0, split, out, stride); },
                     [&] { hist_.lookup_rows(rows, width, split, height, out, stride); });
    } else {
      hist_.lookup_rows(rows, width, 0, height, out, stride);
    }
  }

 private:
  std::size_t limit_;
  partial_hist<F> hist_;
  bool over_ = false;
};

}  // namespace

tvk_hist_counter::tvk_hist_counter(pixel_form form, int cap) {
  const auto limit = static_cast<std::size_t>(std::clamp(cap, 0, 256));
  counter_ = end_if_out_of_memory([&] {
    tvk_alloc_fault_check(alloc_site::histogram);
    return with_form(form, [&]<pixel_form F>() -> std::unique_ptr<counter> {
      return std::make_unique<form_counter<F>>(limit);
    });
  });
}

tvk_hist_counter::~tvk_hist_counter() = default;

bool tvk_hist_counter::add(const pixel_rows& rows, std::uint8_t* positions, std::size_t stride) {
  return counter_->add(rows, positions, stride);
}

std::unique_ptr<colorhist> tvk_hist_counter::histogram(int* count) const {
  // A counter that gave up says so by what add returned; its table holds
  // no more than the cap, so take() is what it counted before.
  auto hist = end_if_out_of_memory([&] { return std::make_unique<colorhist>(counter_->take()); });
  *count = static_cast<int>(hist->size());
  return hist;
}

void tvk_hist_counter::positions(const pixel_rows& rows, std::uint8_t* out, std::size_t stride) const {
  counter_->positions(rows, out, stride);
}

void tvk_hist_place(colorhist& hist, int* count, int cap, const pixel* color,
                    std::uint32_t value, int position) {
  end_if_out_of_memory([&] { place(hist, count, cap, color, value, position); });
}

colorhash::colorhash(const colorhist& hist, int count) {
  const auto n = std::min(hist.size(), static_cast<std::size_t>(std::max(count, 0)));
  mask_ = table_size(n) - 1;
  slots_.assign(mask_ + 1, slot{pixel{0, 0, 0}, -1});
  for (std::size_t pos = 0; pos < n; ++pos) {
    const pixel& color = hist[pos].color;
    std::size_t i = tvk_color_code(color) & mask_;
    while (slots_[i].position >= 0 && slots_[i].color != color) i = (i + 1) & mask_;
    if (slots_[i].position < 0) slots_[i] = slot{color, static_cast<std::int32_t>(pos)};  // keep the first
  }
}

std::unique_ptr<colorhash> tvk_hist_to_hash(const colorhist& hist, int count) {
  return end_if_out_of_memory([&] {
    tvk_alloc_fault_check(alloc_site::hash);
    return std::make_unique<colorhash>(hist, count);
  });
}

void tvk_hist_free(std::unique_ptr<colorhist>& hist) { hist.reset(); }
