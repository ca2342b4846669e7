// A PNM image in a file that can be read again, gone over in passes a block
// of rows at a time, for the commands that convert an image in memory that
// does not grow with it (not part of the installed headers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/pixel_forms.h"
#include "support/platform.h"
#include "support/tvk.h"
#include "support/work_buffer.h"

// A test's hook, called before each pass over a file after the first, where
// it may change the file; none (the default) in the commands.
using file_pass_hook = void (*)();
void tvk_set_file_pass_hook(file_pass_hook hook) noexcept;
void tvk_before_later_pass();

class pnm_file {
 public:
  // Reads the header from `in`, a stream of a regular file, ending the
  // process on a bad one as tvk_read_image does.
  explicit pnm_file(std::FILE* in);

  const pnm_header& header() const noexcept { return header_; }
  std::size_t row_bytes() const noexcept { return row_bytes_; }
  // Rows read at a time: a few MB of them, or one very wide row; all of a
  // plain image small enough to be kept.
  std::size_t rows_per_block() const noexcept { return rows_per_block_; }

  // Goes over the rows from the first: calls f(rows, first_row) for each
  // block, with the block's rows lent to it, until f returns false. Rows are
  // checked as tvk_read_image checks them, with its messages. Ends the
  // process when the file has changed since it was first read. A plain
  // image small enough is read as one block, kept once read whole, and lent
  // again to later passes, which read nothing: a pass may change the rows
  // only when no pass follows it.
  template <class F>
  void each_block(F&& f) {
    if (kept_) {
      pixel_rows rows = pixel_rows::borrow(header_.form(), header_.cols, header_.rows, block_.data(), row_bytes_, true);
      f(rows, 0);
      return;
    }
    start_pass();
    pnm_row_reader reader(in_, header_);
    if (block_.empty()) block_ = work_buffer(std::min(rows_per_block_, header_.rows) * row_bytes_ + kRowSlack);
    std::size_t r = 0;
    while (r < header_.rows) {
      const std::size_t n = std::min(rows_per_block_, header_.rows - r);
      reader.read(block_.data(), n);
      pixel_rows rows = pixel_rows::borrow(header_.form(), header_.cols, n, block_.data(), row_bytes_, true);
      if (!f(rows, r)) break;
      r += n;
    }
    check_unchanged();
    kept_ = keeps_ && r == header_.rows;
  }

  // Whether the bytes after the header can hold the whole image: every raw
  // row, or a character at least for each plain sample. A file that cannot
  // fails when read, which is best left to reading the image into memory:
  // that memory grows with the rows the file holds, a block here with the
  // rows its header claims.
  bool holds_image() const noexcept;

  // Goes back to where the header began, for reading the image otherwise.
  void rewind() const;

  // Ends the process when the file is not as it was when first read: what
  // is written would not be the file's picture.
  void check_unchanged() const;

 private:
  void start_pass();

  static constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
  // Plain rows cost a parse each pass; up to this many bytes of them are kept.
  static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

  std::FILE* in_;
  std::uint64_t header_start_;
  pnm_header header_;
  std::size_t row_bytes_;
  std::size_t rows_per_block_;
  std::uint64_t data_start_ = 0;
  platform_file_state file_;
  work_buffer block_;  // the rows read, with slack after them
  int passes_ = 0;
  bool keeps_ = false;  // a plain image read as one block, kept
  bool kept_ = false;   // the whole image is in block_
};
