// Colour histograms and colour hashes.
#include <algorithm>
#include <atomic>
#include <bit>
#include "support/halves.h"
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
// both, so that a probe touches one cache line. Sized for the cap, so with
// the usual cap of 256 the table stays in cache.
class partial_hist {
 public:
  explicit partial_hist(std::size_t limit)
      : limit_(limit),
        mask_(table_size(std::min<std::size_t>(limit + 1, std::size_t{1} << 24)) - 1),
        slots_(mask_ + 1, slot{pixel{0, 0, 0}, -1}) {
    entries_.reserve(std::min<std::size_t>(limit, 4096));
  }

  // Counts rows [first, last); false as soon as there are more than `limit`
  // colours (then it sets `stop`, so that another part counting at the same
  // time gives up too), or once `stop` is set. Runs of one colour are
  // common: they are counted without hashing.
  bool count_rows(const pixel_rows& rows, std::size_t width, std::size_t first, std::size_t last,
                  std::atomic<bool>& stop) {
    pixel prev{};
    std::size_t at = 0;  // the position of prev
    for (std::size_t r = first; r < last; ++r) {
      if (stop.load(std::memory_order_relaxed)) return false;
      const pixel* p = rows[r];
      for (std::size_t c = 0; c < width; ++c) {
        if (!entries_.empty() && p[c] == prev) {
          ++entries_[at].value;
          continue;
        }
        const std::size_t i = probe(p[c]);
        if (slots_[i].position < 0 && !insert(i, p[c])) {
          stop.store(true, std::memory_order_relaxed);
          return false;
        }
        prev = p[c];
        at = static_cast<std::size_t>(slots_[i].position);
        ++entries_[at].value;
      }
    }
    return true;
  }

  // Adds the colours of `later` rows after these: counts of known colours
  // grow, new colours follow in their own order. False past the limit.
  bool merge(const partial_hist& later) {
    for (const hist_entry& e : later.entries_) {
      const std::size_t i = probe(e.color);
      if (slots_[i].position < 0 && !insert(i, e.color)) return false;
      entries_[static_cast<std::size_t>(slots_[i].position)].value += e.value;
    }
    return true;
  }

  colorhist take() { return std::move(entries_); }

 private:
  struct slot {
    pixel color;
    std::int32_t position;  // -1 for an empty slot
  };

  std::size_t probe(const pixel& color) const noexcept {
    std::size_t i = tvk_color_code(color) & mask_;
    while (slots_[i].position >= 0 && slots_[i].color != color) i = (i + 1) & mask_;
    return i;
  }

  bool insert(std::size_t i, const pixel& color) {
    if (entries_.size() >= limit_) return false;
    slots_[i] = slot{color, static_cast<std::int32_t>(entries_.size())};
    entries_.push_back({color, 0});
    return true;
  }

  std::size_t limit_;
  std::size_t mask_;
  std::vector<slot> slots_;
  colorhist entries_;
};

}  // namespace

// Large images are counted in two halves, the lower on a second thread, and
// the halves merged: the upper half's colours keep their order and the lower
// half's new colours follow in theirs, which is the order of first
// appearance over the whole image.
std::unique_ptr<colorhist> tvk_hist_build(const pixel_rows& rows, int cols, int nrows, int cap,
                                          int* count) {
  const std::size_t limit = cap < 0 ? 0 : static_cast<std::size_t>(cap);
  const auto width = cols < 0 ? std::size_t{0} : static_cast<std::size_t>(cols);
  const auto height = nrows < 0 || width == 0 ? std::size_t{0} : static_cast<std::size_t>(nrows);
  std::atomic<bool> stop{false};
  partial_hist upper(limit);
  if (worth_two_halves(width, height)) {
    const std::size_t split = height / 2;
    partial_hist lower(limit);
    bool upper_ok = false;
    bool lower_ok = false;
    run_two_halves([&] { upper_ok = upper.count_rows(rows, width, 0, split, stop); },
                   [&] { lower_ok = lower.count_rows(rows, width, split, height, stop); });
    if (!upper_ok || !lower_ok || !upper.merge(lower)) return nullptr;  // more than cap colours
  } else if (!upper.count_rows(rows, width, 0, height, stop)) {
    return nullptr;
  }
  auto hist = std::make_unique<colorhist>(upper.take());
  *count = static_cast<int>(hist->size());
  return hist;
}

void tvk_hist_place(colorhist& hist, int* count, int cap, const pixel* color,
                    std::uint32_t value, int position) {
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
  return std::make_unique<colorhash>(hist, count);
}

void tvk_hist_free(std::unique_ptr<colorhist>& hist) { hist.reset(); }
