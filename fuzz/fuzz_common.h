// Shared by the fuzz targets: fatal conditions become an exception that the
// target catches, and input bytes become a read stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// A temporary regular file holding the bytes, open for reading from the
// start: what the commands read in passes.
inline std::FILE* fuzz_file(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) __builtin_trap();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::rewind(f);
  return f;
}

// What a command's run came to: whether it ended on a fatal condition, with
// which message, and the bytes it wrote.
struct fuzz_outcome {
  bool ended = false;
  std::string message;
  std::string written;
  friend bool operator==(const fuzz_outcome&, const fuzz_outcome&) = default;
};

// Runs body(out) with its output kept and its fatal message caught: the
// exception `Exit` that the exit handler in place throws (fuzz_init's, or
// another's).
template <class Exit = fatal_exit, class Body>
fuzz_outcome fuzz_run(Body&& body) {
  fuzz_outcome o;
  char* written = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&written, &size);
  {
    tvk_message_capture capture;
    try {
      body(out);
    } catch (const Exit&) {
      o.ended = true;
      o.message = capture.fatal_message();
    }
  }
  std::fclose(out);
  o.written.assign(written, size);
  std::free(written);
  return o;
}

// Whether a picture of `width` by `height` (either 0, or negative as a
// header may claim) is past `limit` pixels, a side of 0 counting as 1: a
// picture of no columns and millions of rows costs as much as a tall one.
inline bool fuzz_too_large(std::int64_t width, std::int64_t height, std::uint64_t limit) {
  auto side = [](std::int64_t v) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(v < 0 ? -v : v)); };
  return side(width) > limit || side(width) * side(height) > limit;
}

// A read stream over the bytes (an empty one reads as /dev/null).
inline std::FILE* fuzz_stream(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}
