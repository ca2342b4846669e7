// A PNM image in a file that can be read again, gone over in passes a block
// of rows at a time, for the commands that convert an image in memory that
// does not grow with it (not part of the installed headers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/alloc_fault.h"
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
  // Rows read at a time: about 256 KB of them, or one very wide row; all of a
  // plain image small enough to be kept.
  std::size_t rows_per_block() const noexcept { return rows_per_block_; }

  // Goes over the rows from the first: calls f(rows, first_row) for each
  // block, with the block's rows lent to it, until f returns false. Rows are
  // checked as tvk_read_image checks them, with its messages. Ends the
  // process when the file has changed since it was first read. A plain
  // image small enough is read as one block, kept once read whole, and lent
  // again to later passes, which read nothing: a pass may change the rows
  // only when no pass follows it.
  //
  // The rows are read into one block of about 256 KB, reused from block
  // to block and pass to pass, so that the work on them stays in the cache
  // and touches no fresh memory; f runs on the calling thread.
  template <class F>
  void each_block(F&& f) {
    if (kept_) {
      pixel_rows rows = pixel_rows::borrow(header_.form(), header_.cols, header_.rows, block_.data(), row_bytes_, true);
      f(rows, 0);
      return;
    }
    start_pass();
    pnm_row_reader reader(in_, header_);
    const std::size_t block_bytes = std::min(rows_per_block_, header_.rows) * row_bytes_ + kRowSlack;
    if (block_.empty()) block_ = block_buffer(block_bytes);
    std::size_t r = 0;
    while (r < header_.rows) {
      const std::size_t n = std::min(rows_per_block_, header_.rows - r);
      reader.read(block_.data(), n);
      pixel_rows rows = pixel_rows::borrow(header_.form(), header_.cols, n, block_.data(), row_bytes_, true);
      if (!f(rows, r)) break;
      r += n;
      show_progress(r);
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
  // "pass N over the image" and its share done, on a terminal (tvk_progress).
  void show_progress(std::size_t rows_done) const;
  // A buffer for a block of rows, which reading fills: only its slack is
  // cleared, so that fresh pages are first touched by the reading.
  static work_buffer block_buffer(std::size_t bytes);

  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
  // Plain rows cost a parse each pass; up to this many bytes of them are kept.
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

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

// Reads the image of the regular file `in` in passes, with passes(image);
// a file too short for the image its header claims is read as from a pipe
// instead, with from_stream() from the header's start, so that it fails as
// a pipe's would. Memory running out ends the process ("out of memory").
template <class Passes, class FromStream>
void read_in_passes(std::FILE* in, Passes&& passes, FromStream&& from_stream) {
  const bool read = end_if_out_of_memory([&] {
    pnm_file image(in);
    if (!image.holds_image()) {
      image.rewind();
      return false;
    }
    passes(image);
    return true;
  });
  if (!read) from_stream();
}
