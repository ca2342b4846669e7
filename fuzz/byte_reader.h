// A read function over bytes in memory, for the fuzz targets that read
// their input as a stream: at most `piece` bytes a call, 0 at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct byte_reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t piece = SIZE_MAX;
  std::size_t at = 0;
  static std::ptrdiff_t read(void* user, void* buffer, std::size_t n) {
    auto* r = static_cast<byte_reader*>(user);
    n = std::min({n, r->size - r->at, r->piece});
    if (n != 0) std::memcpy(buffer, r->data + r->at, n);
    r->at += n;
    return static_cast<std::ptrdiff_t>(n);
  }
};
