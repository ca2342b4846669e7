// Row storage for images: whole rows packed into blocks of up to 24 MiB, or one
// growing block per row for rows wider than the first block.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "support/page_populator.h"
#include "support/pixel_forms.h"
#include "support/platform.h"
#include "support/tvk.h"

namespace {
// The first block holds up to 3 MiB of rows, so that a header claiming a huge
// image costs little until its data arrives; later blocks up to 24 MiB
// (twelve huge pages). Rows wider than the first block grow on their own.
constexpr std::size_t kFirstBlockBytes = std::size_t{3} << 20;
constexpr std::size_t kBlockBytes = std::size_t{24} << 20;

using block = std::unique_ptr<std::uint8_t[], platform_block_deleter>;
}  // namespace

pixel_form tvk_pixel_form(int format, std::uint32_t maxval) noexcept {
  const bool wide = maxval > 255;
  switch (format) {
    case PGM_FORMAT:
    case RPGM_FORMAT:
      return wide ? pixel_form::grey16 : pixel_form::grey8;
    case PPM_FORMAT:
    case RPPM_FORMAT:
      return wide ? pixel_form::rgb16 : pixel_form::rgb8;
    default:
      return pixel_form::bits;
  }
}

std::size_t tvk_row_bytes(pixel_form form, std::size_t cols) noexcept {
  if (form == pixel_form::bits) return (cols + 7) / 8;
  return cols * form_bytes_per_pixel(form);
}

pixel pixel_row::operator[](std::size_t c) const noexcept {
  switch (form_) {
    case pixel_form::bits: return form_pixel<pixel_form::bits>(data_, c);
    case pixel_form::grey8: return form_pixel<pixel_form::grey8>(data_, c);
    case pixel_form::grey16: return form_pixel<pixel_form::grey16>(data_, c);
    case pixel_form::rgb8: return form_pixel<pixel_form::rgb8>(data_, c);
    case pixel_form::rgb16: return form_pixel<pixel_form::rgb16>(data_, c);
  }
  return {};
}

void pixel_row::set(std::size_t c, const pixel& p) const noexcept {
  auto put16 = [](std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
  };
  switch (form_) {
    case pixel_form::bits: {
      const auto bit = static_cast<std::uint8_t>(0x80u >> (c % 8));
      if (p.b == 0) {
        data_[c / 8] = static_cast<std::uint8_t>(data_[c / 8] | bit);
      } else {
        data_[c / 8] = static_cast<std::uint8_t>(data_[c / 8] & ~bit);
      }
      break;
    }
    case pixel_form::grey8: data_[c] = static_cast<std::uint8_t>(p.b); break;
    case pixel_form::grey16: put16(data_ + 2 * c, p.b); break;
    case pixel_form::rgb8:
      data_[3 * c] = static_cast<std::uint8_t>(p.r);
      data_[3 * c + 1] = static_cast<std::uint8_t>(p.g);
      data_[3 * c + 2] = static_cast<std::uint8_t>(p.b);
      break;
    case pixel_form::rgb16:
      put16(data_ + 6 * c, p.r);
      put16(data_ + 6 * c + 2, p.g);
      put16(data_ + 6 * c + 4, p.b);
      break;
  }
}

// The blocks behind a pixel_rows, from platform_allocate_block (on huge
// pages where the system has them); the pages of large blocks are mapped
// ahead on a second thread. A block is only made when rows arrive for it, so
// memory still follows the data read. Every block has kRowSlack bytes beyond
// its rows.
class row_storage {
 public:
  row_storage(std::size_t row_bytes) {
    if (row_bytes != 0 && row_bytes <= kFirstBlockBytes) {
      first_rows = kFirstBlockBytes / row_bytes;
      rows_per_block = kBlockBytes / row_bytes;
    }
  }
  ~row_storage() { populator_.join(); }  // before the blocks go

  std::uint8_t* allocate(std::size_t bytes) {
    bytes += kRowSlack;
    block b(static_cast<std::uint8_t*>(platform_allocate_block(bytes)));
    if (!b) throw std::bad_alloc();
    // The slack is never part of a row; clear it so that no word loaded
    // across a row's end sees memory that was never written.
    std::memset(b.get() + bytes - kRowSlack, 0, kRowSlack);
    blocks_.push_back(std::move(b));  // may throw; the block goes with it
    populator_.start(blocks_.back().get(), bytes);
    return blocks_.back().get();
  }

  // Replaces the last block by one of `bytes` that keeps its first `keep`.
  std::uint8_t* grow_last(std::size_t bytes, std::size_t keep) {
    block old = std::move(blocks_.back());
    blocks_.pop_back();
    try {
      std::uint8_t* grown = allocate(bytes);
      std::memcpy(grown, old.get(), keep);
      return grown;
    } catch (...) {
      blocks_.push_back(std::move(old));
      throw;
    }
  }

  std::uint8_t* row(std::size_t r, std::size_t row_bytes) const noexcept {
    if (lent != nullptr) return r < lent_rows ? const_cast<std::uint8_t*>(lent + r * lent_stride) : blocks_[0].get();
    if (rows_per_block == 0) return blocks_[r].get();
    if (r < first_rows) return blocks_[0].get() + r * row_bytes;
    r -= first_rows;
    return blocks_[1 + r / rows_per_block].get() + (r % rows_per_block) * row_bytes;
  }

  std::size_t blocks() const noexcept { return blocks_.size(); }

  std::size_t first_rows = 0;      // rows in the first block
  std::size_t rows_per_block = 0;  // after the first block; 0: one block per (wide) row
  std::size_t free_rows = 0;       // rows left in the last block
  std::uint8_t* next = nullptr;    // the first of them
  std::size_t last_capacity = 0;   // bytes in a wide row's block
  // Rows in the caller's memory (borrowed), all but the last, which is in
  // the first block.
  const std::uint8_t* lent = nullptr;
  std::size_t lent_stride = 0;
  std::size_t lent_rows = 0;

 private:
  // Declared before the blocks, so that it is joined before they go.
  page_populator populator_;
  std::vector<block> blocks_;
};

pixel_rows::pixel_rows() noexcept = default;
pixel_rows::pixel_rows(pixel_rows&&) noexcept = default;
pixel_rows& pixel_rows::operator=(pixel_rows&&) noexcept = default;
pixel_rows::~pixel_rows() = default;

pixel_rows::pixel_rows(pixel_form form, std::size_t cols, std::size_t max_rows)
    : form_(form),
      cols_(cols),
      row_bytes_(tvk_row_bytes(form, cols)),
      max_rows_(max_rows),
      storage_(std::make_unique<row_storage>(row_bytes_)) {}

pixel_rows pixel_rows::borrow(pixel_form form, std::size_t cols, std::size_t nrows,
                              const std::uint8_t* data, std::size_t stride, bool slack_after) {
  pixel_rows rows(form, cols, nrows);
  if (rows.row_bytes_ == 0) {
    rows.add_empty_rows();
  } else if (nrows > 0) {
    row_storage& s = *rows.storage_;
    s.lent = data;
    s.lent_stride = stride;
    s.lent_rows = nrows;
    if (!slack_after) {
      std::memcpy(s.allocate(rows.row_bytes_), data + (nrows - 1) * stride, rows.row_bytes_);
      s.lent_rows = nrows - 1;
    }
    rows.count_ = nrows;
  }
  return rows;
}

std::uint8_t* pixel_rows::data(std::size_t r) const noexcept {
  return row_bytes_ == 0 ? nullptr : storage_->row(r, row_bytes_);
}

std::uint8_t* pixel_rows::add_rows(std::size_t n, std::size_t* added) {
  if (count_ >= max_rows_ || n == 0) throw std::length_error("pixel_rows: more rows than announced");
  n = std::min(n, max_rows_ - count_);
  row_storage& s = *storage_;
  std::uint8_t* start = nullptr;
  if (row_bytes_ == 0) {  // rows of no pixels need no storage
    n = 1;
  } else if (s.rows_per_block == 0) {
    // A wide row starts small and grows as it is filled.
    start = s.allocate(kFirstBlockBytes);
    s.last_capacity = kFirstBlockBytes;
    n = 1;
  } else {
    if (s.free_rows == 0) {
      const std::size_t rows = std::min(max_rows_ - count_, count_ == 0 ? s.first_rows : s.rows_per_block);
      s.next = s.allocate(rows * row_bytes_);
      s.free_rows = rows;
    }
    n = std::min(n, s.free_rows);
    start = s.next;
    s.next += n * row_bytes_;
    s.free_rows -= n;
  }
  count_ += n;
  *added = n;
  return start;
}

void pixel_rows::add_empty_rows() {
  if (row_bytes_ == 0) count_ = max_rows_;
}

std::uint8_t* pixel_rows::reserve_last(std::size_t n) {
  if (row_bytes_ == 0) return nullptr;
  row_storage& s = *storage_;
  if (s.rows_per_block != 0) return s.row(count_ - 1, row_bytes_);
  if (n > s.last_capacity) {
    const std::size_t capacity = std::min(row_bytes_, std::max(n, 2 * s.last_capacity));
    s.grow_last(capacity, s.last_capacity);
    s.last_capacity = capacity;
  }
  return s.row(count_ - 1, row_bytes_);
}
