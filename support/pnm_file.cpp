// A PNM image in a file that can be read again, gone over in passes.
#include "support/pnm_file.h"

#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void read_failed() { tvk_fail(fault::read, "error reading the image: %s", std::strerror(errno)); }

file_pass_hook g_file_pass_hook = nullptr;

// The stream's place, read before the header is.
std::uint64_t place_of(std::FILE* in) {
  std::uint64_t at = 0;
  if (!platform_tell(in, &at)) read_failed();
  return at;
}

}  // namespace

void tvk_set_file_pass_hook(file_pass_hook hook) noexcept { g_file_pass_hook = hook; }

void tvk_before_later_pass() {
  if (g_file_pass_hook != nullptr) g_file_pass_hook();
}

// Members are initialised in the order the class declares them, so header_start_ must stay ahead
// of header_, whose reading moves the stream.
pnm_file::pnm_file(std::FILE* in)
    : in_(in),
      header_start_(place_of(in)),
      header_(tvk_read_header(in)),
      row_bytes_(tvk_row_bytes(header_.form(), header_.cols)),
      rows_per_block_(std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(row_bytes_, 1))) {
  // Dividing avoids an overflowing product, and the zero tests guard the division. Rows of 3000
  // bytes are kept up to 349 of them, as 1048576 / 3000 rounds down to that.
  if (header_.plain() && row_bytes_ != 0 && header_.rows != 0 && header_.rows <= kKeptBytes / row_bytes_) {
    keeps_ = true;
    rows_per_block_ = header_.rows;
  }
  if (!platform_tell(in, &data_start_)) read_failed();
  file_ = platform_stream_file(in);
}

void pnm_file::start_pass() {
  // The hook runs before the check, so that a change it makes to the file is caught in this same
  // pass.
  if (passes_++ > 0) tvk_before_later_pass();
  check_unchanged();
  if (!platform_seek(in_, data_start_)) read_failed();
}

void pnm_file::show_progress(std::size_t rows_done) const {
  char what[64];
  std::snprintf(what, sizeof what, "pass %d over the image", passes_);
  tvk_progress(what, rows_done, header_.rows);
}

bool pnm_file::holds_image() const noexcept {
  // A file shorter than its header's end counts as holding nothing, where the unsigned difference
  // would wrap.
  const std::uint64_t held = file_.size > data_start_ ? file_.size - data_start_ : 0;
  if (!header_.plain()) return row_bytes_ == 0 || held / row_bytes_ >= header_.rows;
  const std::uint64_t samples = header_.format == PPM_FORMAT ? 3 : 1;
  // A plain 3x2 PPM needs 18 characters: 18 / 3 / 3 gives 2 rows, but 17 gives only 1.
  return header_.cols == 0 || held / samples / header_.cols >= header_.rows;
}

void pnm_file::rewind() const {
  if (!platform_seek(in_, header_start_)) read_failed();
}

void pnm_file::check_unchanged() const {
  if (platform_stream_file(in_) != file_) tvk_error("the image file changed while it was read");
}

work_buffer pnm_file::block_buffer(std::size_t bytes) {
  work_buffer block(bytes, work_buffer::fill::none);
  // `bytes` includes the slack, so it must be at least kRowSlack.
  std::memset(block.data() + bytes - kRowSlack, 0, kRowSlack);
  return block;
}
