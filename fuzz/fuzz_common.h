// Shared by the fuzz targets: fatal conditions become an exception that the
// target catches, and input bytes become a read stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/tvk.h"

struct fatal_exit {
  int status;
};

// Installs the throwing exit handler once.
inline void fuzz_init() {
  static const bool done = [] {
    tvk_set_exit_handler([](int status) { throw fatal_exit{status}; });
    return true;
  }();
  static_cast<void>(done);
}

// A read stream over the bytes (an empty one reads as /dev/null).
inline std::FILE* fuzz_stream(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}
