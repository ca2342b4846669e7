// Colour histograms and colour hashes.
#include <algorithm>
#include <bit>

#include "support/tvk.h"

namespace {

// Smallest power of two that is at least 2 * n, and at least 16: a table at
// most half full.
std::size_t table_size(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, 2 * n)); }

}  // namespace

std::unique_ptr<colorhist> tvk_hist_build(const pixel_rows& rows, int cols, int nrows, int cap,
                                          int* count) {
  const std::size_t limit = cap < 0 ? 0 : static_cast<std::size_t>(cap);
  auto hist = std::make_unique<colorhist>();
  hist->reserve(std::min<std::size_t>(limit, 4096));

  // The colours seen so far with their positions, in slots that hold both so
  // that a probe touches one cache line. Sized for the cap, so with the usual
  // cap of 256 the table stays in cache.
  struct slot {
    pixel color;
    std::int32_t position;  // -1 for an empty slot
  };
  const std::size_t mask = table_size(std::min<std::size_t>(limit + 1, std::size_t{1} << 24)) - 1;
  std::vector<slot> slots(mask + 1, slot{pixel{0, 0, 0}, -1});

  const auto width = cols < 0 ? std::size_t{0} : static_cast<std::size_t>(cols);
  const auto height = nrows < 0 ? std::size_t{0} : static_cast<std::size_t>(nrows);
  pixel last{};          // the previous pixel's colour
  std::size_t at = 0;    // and its position
  for (std::size_t r = 0; r < height && width > 0; ++r) {
    const pixel* p = rows[r];
    for (std::size_t c = 0; c < width; ++c) {
      // Runs of one colour are common: count them without hashing.
      if (!hist->empty() && p[c] == last) {
        ++(*hist)[at].value;
        continue;
      }
      std::size_t i = tvk_color_code(p[c]) & mask;
      while (slots[i].position >= 0 && slots[i].color != p[c]) i = (i + 1) & mask;
      if (slots[i].position < 0) {
        if (hist->size() >= limit) return nullptr;  // more than cap colours
        slots[i] = slot{p[c], static_cast<std::int32_t>(hist->size())};
        hist->push_back({p[c], 0});
      }
      last = p[c];
      at = static_cast<std::size_t>(slots[i].position);
      ++(*hist)[at].value;
    }
  }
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
