// Row storage for images: whole rows packed into blocks of up to 24 MiB, or one
// growing block per row for rows wider than that.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <stdexcept>

#include "support/tvk.h"

namespace {
// The first block holds up to 3 MiB of rows, so that a header claiming a huge
// image costs little until its data arrives; later blocks up to 24 MiB
// (twelve huge pages). Rows wider than the first block grow on their own.
constexpr std::size_t kFirstBlockPixels = std::size_t{1} << 18;
constexpr std::size_t kBlockPixels = std::size_t{1} << 21;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void pixel_rows::block_deleter::operator()(pixel* p) const noexcept { std::free(p); }

// Blocks of a few MB or more are aligned to huge pages and marked for them,
// so that filling them faults once per 2 MiB rather than once per 4 KiB, and
// their pages are mapped ahead on a second thread. A block is only made when
// rows arrive for it, so memory still follows the data read.
pixel_rows::block pixel_rows::allocate(std::size_t pixels) {
  const std::size_t bytes = pixels * sizeof(pixel);
  void* p = nullptr;
  if (bytes >= kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) {
      ::madvise(p, rounded, MADV_HUGEPAGE);
      populator_.start(p, rounded);
    }
  } else {
    p = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return block(static_cast<pixel*>(p));
}

pixel_rows::pixel_rows(std::size_t cols, std::size_t max_rows)
    : cols_(cols),
      rows_per_block_(cols == 0 ? SIZE_MAX : (cols <= kFirstBlockPixels ? kBlockPixels / cols : 0)),
      first_rows_(cols == 0 || cols > kFirstBlockPixels ? 0 : kFirstBlockPixels / cols),
      max_rows_(max_rows) {}

void pixel_rows::add_row() {
  if (count_ >= max_rows_) throw std::length_error("pixel_rows: more rows than announced");
  if (cols_ == 0) {  // rows of no pixels need no storage
    ++count_;
    return;
  }
  if (rows_per_block_ == 0) {
    // A wide row starts small and grows as it is filled.
    blocks_.push_back(allocate(kFirstBlockPixels));
    last_capacity_ = kFirstBlockPixels;
  } else if (count_ == 0 || (count_ >= first_rows_ && (count_ - first_rows_) % rows_per_block_ == 0)) {
    const std::size_t rows = std::min(max_rows_ - count_, count_ == 0 ? first_rows_ : rows_per_block_);
    blocks_.push_back(allocate(rows * cols_));
  }
  ++count_;
}

pixel* pixel_rows::reserve_last(std::size_t n) {
  if (cols_ == 0) return nullptr;
  if (rows_per_block_ != 0) return (*this)[count_ - 1];
  if (n > last_capacity_) {
    const std::size_t capacity = std::min(cols_, std::max(n, 2 * last_capacity_));
    block grown = allocate(capacity);
    std::memcpy(grown.get(), blocks_.back().get(), last_capacity_ * sizeof(pixel));
    blocks_.back() = std::move(grown);
    last_capacity_ = capacity;
  }
  return blocks_.back().get();
}
