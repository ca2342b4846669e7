// The platform's calls in WebAssembly (emscripten): one thread, memory that
// only grows, and files that are either the host's (the commands under
// Node, whose file system calls go straight to the host's) or none at all
// (the library in a page, which reads and writes memory streams only).
// Files and messages are in platform_posix_files.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "support/platform.h"

namespace {

// A stream over caller's memory, read or written from `at`.
struct memory_cookie {
  unsigned char* data;
  std::size_t size;
  std::size_t at = 0;
};

ssize_t memory_read(void* cookie, char* buffer, std::size_t n) {
  auto* m = static_cast<memory_cookie*>(cookie);
  const std::size_t take = std::min(n, m->size - m->at);
  std::memcpy(buffer, m->data + m->at, take);
  m->at += take;
  return static_cast<ssize_t>(take);
}

// A write that does not fit fails whole, so that the stream reports an error
// rather than a short file.
ssize_t memory_write(void* cookie, const char* buffer, std::size_t n) {
  auto* m = static_cast<memory_cookie*>(cookie);
  if (n > m->size - m->at) {
    errno = ENOSPC;
    return -1;
  }
  std::memcpy(m->data + m->at, buffer, n);
  m->at += n;
  return static_cast<ssize_t>(n);
}

int memory_seek(void* cookie, off_t* offset, int whence) {
  auto* m = static_cast<memory_cookie*>(cookie);
  off_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off_t>(m->at);
  if (whence == SEEK_END) base = static_cast<off_t>(m->size);
  const off_t to = base + *offset;
  if (to < 0 || static_cast<std::uint64_t>(to) > m->size) {
    errno = EINVAL;
    return -1;
  }
  m->at = static_cast<std::size_t>(to);
  *offset = to;
  return 0;
}

int memory_close(void* cookie) {
  delete static_cast<memory_cookie*>(cookie);  // made by open_memory
  return 0;
}

std::FILE* open_memory(void* data, std::size_t size, const char* mode) {
  std::unique_ptr<memory_cookie> cookie;
  try {
    cookie = std::make_unique<memory_cookie>(memory_cookie{static_cast<unsigned char*>(data), size});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  cookie_io_functions_t io{};
  io.read = memory_read;
  io.write = memory_write;
  io.seek = memory_seek;
  io.close = memory_close;
  std::FILE* stream = fopencookie(cookie.get(), mode, io);
  if (stream != nullptr) static_cast<void>(cookie.release());  // the stream's close releases it
  return stream;
}

}  // namespace

void platform_start(int*, char***) {}

std::FILE* platform_open_memory(const void* data, std::size_t size) {
  // Never written through: the stream is opened for reading only.
  return open_memory(const_cast<void*>(data), size, "rb");
}

platform_memory_writer::platform_memory_writer(void* data, std::size_t size) : data_(data), size_(size) {
  stream_ = open_memory(data, size, "wb");
  if (stream_ == nullptr) throw std::bad_alloc();
}

struct platform_memory_sink::buffer {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t room = 0;
  bool failed = false;
};

namespace {

ssize_t sink_write(void* cookie, const char* bytes, std::size_t n) {
  auto* b = static_cast<platform_memory_sink::buffer*>(cookie);
  if (n > b->room - b->size) {
    std::size_t room = std::max<std::size_t>(b->room, 1 << 16);
    while (room - b->size < n) {
      if (room > SIZE_MAX / 2) {
        b->failed = true;
        errno = ENOMEM;
        return -1;
      }
      room *= 2;
    }
    auto* grown = static_cast<std::uint8_t*>(std::realloc(b->data, room));
    if (grown == nullptr) {
      b->failed = true;
      errno = ENOMEM;
      return -1;
    }
    b->data = grown;
    b->room = room;
  }
  std::memcpy(b->data + b->size, bytes, n);
  b->size += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

platform_memory_sink::platform_memory_sink() : buffer_(std::make_unique<buffer>()) {
  cookie_io_functions_t io{};
  io.write = sink_write;
  stream_ = fopencookie(buffer_.get(), "wb", io);
  if (stream_ == nullptr) throw std::bad_alloc();
}

platform_memory_sink::~platform_memory_sink() {
  if (stream_ != nullptr) std::fclose(stream_);
  std::free(buffer_->data);
}

bool platform_memory_sink::reserve(std::size_t bytes) noexcept {
  if (bytes <= buffer_->room) return true;
  std::fflush(stream_);
  auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer_->data, bytes));
  if (grown == nullptr) return false;
  buffer_->data = grown;
  buffer_->room = bytes;
  return true;
}

std::FILE* platform_open_discard() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, std::size_t n) { return static_cast<ssize_t>(n); };
  return fopencookie(nullptr, "wb", io);
}

std::uint8_t* platform_memory_sink::take(std::size_t* size) noexcept {
  const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0 && !buffer_->failed;
  std::fclose(stream_);
  stream_ = nullptr;
  *size = written ? buffer_->size : 0;
  if (!written) return nullptr;
  return std::exchange(buffer_->data, nullptr);
}

// WebAssembly memory has no huge pages, and fresh pages are zero already:
// blocks are plain allocations.
void* platform_allocate_block(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }

void platform_free_block(void* block) noexcept { std::free(block); }

void* platform_allocate_work(std::size_t bytes) noexcept { return platform_allocate_block(bytes); }

void platform_advise_huge_pages(void*, std::size_t) noexcept {}

void platform_map_pages(void*, std::size_t) noexcept {}

bool platform_maps_pages_ahead() noexcept { return false; }

bool platform_runs_threads() noexcept { return false; }
