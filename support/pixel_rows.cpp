// Row storage for images: whole rows packed into blocks of about 3 MiB, or one
// growing block per row for rows wider than that.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/tvk.h"

namespace {
constexpr std::size_t kBlockPixels = std::size_t{1} << 18;
}

pixel_rows::pixel_rows(std::size_t cols, std::size_t max_rows)
    : cols_(cols),
      rows_per_block_(cols == 0 ? SIZE_MAX : (cols <= kBlockPixels ? kBlockPixels / cols : 0)),
      max_rows_(max_rows) {}

void pixel_rows::add_row() {
  if (count_ >= max_rows_) throw std::length_error("pixel_rows: more rows than announced");
  if (cols_ == 0) {  // rows of no pixels need no storage
    ++count_;
    return;
  }
  if (rows_per_block_ == 0) {
    // A wide row starts small and grows as it is filled.
    blocks_.push_back(std::make_unique_for_overwrite<pixel[]>(kBlockPixels));
    last_capacity_ = kBlockPixels;
  } else if (count_ % rows_per_block_ == 0) {
    const std::size_t rows =
        std::min(max_rows_ - count_, rows_per_block_);
    blocks_.push_back(std::make_unique_for_overwrite<pixel[]>(rows * cols_));
    last_capacity_ = rows * cols_;
  }
  ++count_;
}

pixel* pixel_rows::reserve_last(std::size_t n) {
  if (cols_ == 0) return nullptr;
  if (rows_per_block_ != 0) return (*this)[count_ - 1];
  if (n > last_capacity_) {
    const std::size_t capacity = std::min(cols_, std::max(n, 2 * last_capacity_));
    auto grown = std::make_unique_for_overwrite<pixel[]>(capacity);
    std::memcpy(grown.get(), blocks_.back().get(), last_capacity_ * sizeof(pixel));
    blocks_.back() = std::move(grown);
    last_capacity_ = capacity;
  }
  return blocks_.back().get();
}
