// A zeroed buffer of bytes that a pass over a file fills block after block,
// for the layers under the commands (not part of the installed headers).
// It stays a block's size (a few hundred KB) and is reused from block to
// block and pass to pass, so its pages are first touched once and it sits
// in the cache while the work goes over it; plain memory, no huge pages,
// whose fault costs swing with how fragmented the machine's memory is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "support/platform.h"

class work_buffer {
 public:
  work_buffer() = default;
  enum class fill { zeros, none };
  // Throws std::bad_alloc when there is no memory for it. Without zeros, the
  // bytes are whatever they are until written, and pages never written are
  // never touched.
  explicit work_buffer(std::size_t bytes, fill with = fill::zeros)
      : data_(static_cast<std::uint8_t*>(platform_allocate_work(bytes))), size_(bytes) {
    if (!data_) throw std::bad_alloc();
    if (with == fill::zeros) std::memset(data_.get(), 0, bytes);
  }

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t, platform_block_deleter> data_;
  std::size_t size_ = 0;
};
