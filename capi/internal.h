// The C API's inside, shared by its units: the context, failures raised as
// statuses, the caller's structs read and given back by their size, input
// and output streams over the caller's sunras_input and sunras_output, and
// the calls that the units share. Not installed.
#pragma once

#include "sunras/sunras.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "converter/converter.h"
#include "quantizer/quantizer.h"
#include "support/platform.h"

struct sunras_ctx {
  std::uint64_t max_pixels = 0;
  std::uint64_t max_bytes = 0;
  sunras_note_fn note = nullptr;
  void* note_user = nullptr;
  std::vector<std::uint8_t> map;  // the last rasterfile's colour map, three bytes an entry
  std::uint32_t map_entries = 0;
  bool output_over_limit = false;  // the call's output passed max_bytes
  // What a header call read from a read function, for the next call on it.
  std::vector<std::uint8_t> kept;
  sunras_read_fn kept_read = nullptr;
  void* kept_user = nullptr;
  char message[1024] = "";
};

namespace sunras_capi {

// A failure the API finds itself, with its status and message.
struct api_failure {
  int status;
  const char* message;
};

[[noreturn]] inline void fail(int status, const char* message) { throw api_failure{status, message}; }

// A failure whose message is made for the call: copied, as the text does
// not outlive the throw.
struct api_failure_text {
  int status;
  char message[200];
};
[[noreturn]] inline void fail_formatted(int status, const char* text) {
  api_failure_text failure{status, {}};
  std::snprintf(failure.message, sizeof failure.message, "%s", text);
  throw failure;
}

[[noreturn]] inline void fail(const fault_message& message) { fail(static_cast<int>(message.status), message.text); }

// The kinds of picture the converter tells are the API's, value for value.
static_assert(static_cast<int>(picture_kind::bilevel) == SUNRAS_KIND_BILEVEL &&
              static_cast<int>(picture_kind::grey) == SUNRAS_KIND_GREY &&
              static_cast<int>(picture_kind::indexed) == SUNRAS_KIND_INDEXED &&
              static_cast<int>(picture_kind::rgb) == SUNRAS_KIND_RGB);

// The statuses of the layers' faults are the API's.
static_assert(static_cast<int>(fault::not_recognised) == SUNRAS_ERROR_NOT_RECOGNISED &&
              static_cast<int>(fault::invalid) == SUNRAS_ERROR_INVALID &&
              static_cast<int>(fault::unsupported) == SUNRAS_ERROR_UNSUPPORTED &&
              static_cast<int>(fault::limit) == SUNRAS_ERROR_LIMIT && static_cast<int>(fault::no_memory) == SUNRAS_ERROR_NO_MEMORY &&
              static_cast<int>(fault::read) == SUNRAS_ERROR_READ && static_cast<int>(fault::write) == SUNRAS_ERROR_WRITE &&
              static_cast<int>(fault::internal) == SUNRAS_ERROR_INTERNAL);

inline void set_message(sunras_ctx* ctx, const char* text) noexcept {
  std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
}

// Runs f, which returns normally on success, in the context: its notes to
// the caller's function, its failures to a status and the message.
template <class F>
inline int call(sunras_ctx* ctx, F&& f) noexcept {
  if (ctx == nullptr) return SUNRAS_ERROR_ARGUMENT;
  ctx->message[0] = '\0';
  ctx->output_over_limit = false;
  tvk_message_capture capture(true, ctx->note, ctx->note_user);
  try {
    f();
    return SUNRAS_OK;
  } catch (const tvk_exit_thrown&) {
    if (ctx->output_over_limit) {  // the write the sink refused
      set_message(ctx, kOutputOverLimit.text);
      return SUNRAS_ERROR_LIMIT;
    }
    set_message(ctx, capture.fatal_message());
    return static_cast<int>(capture.fatal_status());
  } catch (const api_failure& failure) {
    set_message(ctx, failure.message);
    return failure.status;
  } catch (const api_failure_text& failure) {
    set_message(ctx, failure.message);
    return failure.status;
  } catch (const std::bad_alloc&) {
    set_message(ctx, kOutOfMemory.text);
    return SUNRAS_ERROR_NO_MEMORY;
  } catch (...) {
    set_message(ctx, "internal error");
    return SUNRAS_ERROR_INTERNAL;
  }
}

// ---- The caller's structs -------------------------------------------------------

// Each struct of the first release, 1.0: its size then (up to the end of
// its last field), below which no caller's struct can be, and the message
// for one that is.
template <class T>
struct first_release;
#define SUNRAS_FIRST_RELEASE(T, last)                                                        \
  template <>                                                                               \
  struct first_release<T> {                                                                 \
    static constexpr std::size_t size = offsetof(T, last) + sizeof(T::last);                \
    static constexpr const char* unset = #T "'s struct_size is not set";                    \
  }
SUNRAS_FIRST_RELEASE(sunras_input, path);
SUNRAS_FIRST_RELEASE(sunras_output, size);
SUNRAS_FIRST_RELEASE(sunras_info, oddities);
SUNRAS_FIRST_RELEASE(sunras_pnm_info, maxval);
SUNRAS_FIRST_RELEASE(sunras_picture, palette_entries);
#undef SUNRAS_FIRST_RELEASE

// Refuses a struct smaller than the first release's.
template <class T>
inline void check_size(const T* p) {
  if (p == nullptr || p->struct_size < first_release<T>::size) fail(SUNRAS_ERROR_ARGUMENT, first_release<T>::unset);
}

// A struct the caller passes, as this library knows it: the fields both
// sides know, 0 for those the caller's struct lacks.
template <class T>
inline T taken(const T* p) {
  check_size(p);
  T v;
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, p, std::min(p->struct_size, sizeof(T)));
  return v;
}

// Hands a struct back to the caller: the fields both sides know, the
// caller's size and any bytes past this library's struct left as they are.
template <class T>
inline void give(T* p, const T& v) noexcept {
  constexpr std::size_t kSize = sizeof(std::size_t);  // struct_size, first
  const std::size_t n = std::min(p->struct_size, sizeof(T));
  std::memcpy(reinterpret_cast<unsigned char*>(p) + kSize, reinterpret_cast<const unsigned char*>(&v) + kSize, n - kSize);
}

// A blank struct of this library's size, to fill and give back.
template <class T>
inline T blank() noexcept {
  T v;
  std::memset(&v, 0, sizeof v);
  v.struct_size = sizeof(T);
  return v;
}

// ---- Input ------------------------------------------------------------------

inline std::ptrdiff_t read_stdio(void* user, void* buffer, std::size_t size) {
  auto* file = static_cast<std::FILE*>(user);
  const std::size_t got = std::fread(buffer, 1, size, file);
  return got == 0 && std::ferror(file) != 0 ? -1 : static_cast<std::ptrdiff_t>(got);
}

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// The bytes of a sunras_input as a stream. What is read may be kept
// (`keep`), so that a second stream can give it again before reading on:
// a header read to check the limits, then the whole input read from its
// start, although the input can be read once only. A call that reads a
// header alone (`peek`) keeps all it read from a read function in the
// context, where the next call on the same function starts with it.
class input_source {
 public:
  input_source(sunras_ctx* ctx, const sunras_input* in, bool peek = false)
      : ctx_(ctx), in_(in != nullptr ? taken(in) : fail_no_input()), peek_(peek) {
    if (in_.read == nullptr && in_.path == nullptr && in_.data == nullptr && in_.size != 0) {
      fail(SUNRAS_ERROR_ARGUMENT, "no input");
    }
    if (in_.read != nullptr && ctx->kept_read == in_.read && ctx->kept_user == in_.user) kept_ = std::move(ctx->kept);
    ctx->kept = {};
    ctx->kept_read = nullptr;
    ctx->kept_user = nullptr;
    if (in_.read == nullptr && in_.path != nullptr) {
      file_.reset(platform_open_read(in_.path));
      if (!file_) tvk_fail(fault::read, "%s: %s", in_.path, std::strerror(errno));
      in_.read = &read_stdio;
      in_.user = file_.get();
    }
  }
  [[noreturn]] static sunras_input fail_no_input() { fail(SUNRAS_ERROR_ARGUMENT, "no input"); }
  ~input_source() {
    if (peek_ && !file_ && in_.read != nullptr) {
      ctx_->kept = std::move(kept_);
      ctx_->kept_read = in_.read;
      ctx_->kept_user = in_.user;
    }
  }
  input_source(const input_source&) = delete;
  input_source& operator=(const input_source&) = delete;

  // Whether the input is the caller's memory, and its size.
  bool in_memory() const noexcept { return in_.read == nullptr; }
  std::size_t memory_size() const noexcept { return in_.size; }

  // A stream from the input's start (memory), or from what was kept and on.
  std::unique_ptr<platform_function_stream> open(bool keep) {
    keep_ = keep || peek_;
    at_ = 0;
    replay_ = 0;
    return std::make_unique<platform_function_stream>(&input_source::read, this);
  }

 private:
  static std::ptrdiff_t read(void* user, void* buffer, std::size_t size) {
    auto* self = static_cast<input_source*>(user);
    const sunras_input& in = self->in_;
    if (in.read == nullptr) {  // memory, read from its start each time
      const std::size_t n = std::min(size, in.size - self->at_);
      if (n != 0) std::memcpy(buffer, static_cast<const std::uint8_t*>(in.data) + self->at_, n);
      self->at_ += n;
      return static_cast<std::ptrdiff_t>(n);
    }
    if (self->replay_ < self->kept_.size()) {
      const std::size_t n = std::min(size, self->kept_.size() - self->replay_);
      std::memcpy(buffer, self->kept_.data() + self->replay_, n);
      self->replay_ += n;
      if (self->replay_ == self->kept_.size() && !self->keep_) self->kept_ = {};
      return static_cast<std::ptrdiff_t>(n);
    }
    const std::ptrdiff_t got = in.read(in.user, buffer, size);
    if (got > 0 && static_cast<std::size_t>(got) <= size && self->keep_) {
      try {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        self->kept_.insert(self->kept_.end(), p, p + got);
        self->replay_ = self->kept_.size();
      } catch (...) {
        return -1;
      }
    }
    return got;
  }

  sunras_ctx* ctx_;
  sunras_input in_;
  bool peek_;
  std::unique_ptr<std::FILE, file_closer> file_;
  bool keep_ = false;
  std::size_t at_ = 0;
  std::vector<std::uint8_t> kept_;
  std::size_t replay_ = 0;
};

// ---- Output -----------------------------------------------------------------

// A stream into a sunras_output. Into the caller's buffer, bytes past its
// end are counted, not written, so that a call that does not fit can say how
// many it needs.
class output_sink {
 public:
  // `failure`: the message of a write that fails, the commands' own. The
  // bytes written count against the context's max_bytes.
  output_sink(sunras_ctx* ctx, sunras_output* out, const fault_message& failure)
      : ctx_(ctx), caller_(out), failure_(failure) {
    if (out == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no output");
    o_ = taken(out);
    out_ = &o_;
    out_->size = 0;
    if (out_->write == nullptr && out_->data == nullptr) {
      allocated_ = true;
      out_->capacity = 0;
    }
    give(caller_, o_);
    stream_ = std::make_unique<platform_function_stream>(&output_sink::write, this);
  }
  ~output_sink() {
    if (allocated_ && !done_) {
      std::free(out_->data);
      out_->data = nullptr;
      out_->capacity = 0;
    }
    give(caller_, o_);
  }
  output_sink(const output_sink&) = delete;
  output_sink& operator=(const output_sink&) = delete;

  std::FILE* stream() const noexcept { return stream_->stream(); }

  // Room for `bytes` in memory the library allocates, made at once where
  // the size is known before the bytes come.
  // Where that memory cannot be had, the output grows as it is written, so
  // that a file refused for what it holds is refused with its message.
  void reserve(std::size_t bytes) noexcept {
    if (!allocated_ || bytes <= out_->capacity) return;
    try {
      grow(bytes);
    } catch (const std::bad_alloc&) {
    }
  }

  // Ends the output: the bytes handed over, the status known.
  void finish() {
    const bool closed = stream_->close();
    if (ctx_->output_over_limit) fail(kOutputOverLimit);
    if (!closed || stream_->function_failed()) {
      fail(failure_);
    }
    if (count_ > out_->capacity && out_->write == nullptr && !allocated_) {
      out_->size = count_;
      fail(SUNRAS_ERROR_OUTPUT_FULL, "the output buffer is too small");
    }
    out_->size = count_;
    if (allocated_ && out_->data != nullptr && count_ < out_->capacity) {
      // Memory the picture did not need goes back.
      if (void* shrunk = std::realloc(out_->data, std::max<std::size_t>(count_, 1))) {
        out_->data = shrunk;
        out_->capacity = count_;
      }
    }
    done_ = true;
  }

 private:
  static int write(void* user, const void* data, std::size_t size) {
    auto* self = static_cast<output_sink*>(user);
    sunras_output& out = *self->out_;
    const std::uint64_t limit = self->ctx_->max_bytes;
    if (limit != 0 && (self->count_ > limit || size > limit - self->count_)) {
      self->ctx_->output_over_limit = true;
      return -1;
    }
    if (out.write != nullptr) {
      if (out.write(out.user, data, size) != 0) return -1;
      self->count_ += size;
      return 0;
    }
    if (self->allocated_ && self->count_ + size > out.capacity) {
      try {
        self->grow(std::max(self->count_ + size, out.capacity + out.capacity / 2 + 4096));
      } catch (...) {
        return -1;
      }
    }
    if (self->count_ < out.capacity) {
      const std::size_t n = std::min(size, out.capacity - self->count_);
      std::memcpy(static_cast<std::uint8_t*>(out.data) + self->count_, data, n);
    }
    self->count_ += size;  // past a caller's buffer: counted only
    return 0;
  }

  void grow(std::size_t bytes) {
    void* bigger = std::realloc(out_->data, bytes);
    if (bigger == nullptr) throw std::bad_alloc();
    out_->data = bigger;
    out_->capacity = bytes;
  }

  sunras_ctx* ctx_;
  sunras_output* caller_;
  sunras_output o_{};  // the caller's struct as this library knows it, given back at the end
  sunras_output* out_ = nullptr;
  const fault_message& failure_;
  bool allocated_ = false;
  bool done_ = false;
  std::size_t count_ = 0;
  std::unique_ptr<platform_function_stream> stream_;
};

// ---- Limits -------------------------------------------------------------------

inline void check_limits(const sunras_ctx* ctx, std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  if (ctx->max_pixels != 0 && (height != 0 && width > ctx->max_pixels / height)) {
    fail(kTooManyPixels);
  }
  if (ctx->max_bytes != 0 && bytes > ctx->max_bytes) {
    fail(kTooManyBytes);
  }
}

inline std::uint64_t raster_size(const raster_header& h) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(std::max(h.height, 0))} *
         static_cast<std::uint64_t>(std::max(pixrect_linebytes(h.width, h.depth), 0));
}

// ---- Shared by the units -----------------------------------------------------------

// facts.cpp: the header and map read and checked against the limits, their
// facts to `facts` where it is given.
raster_picture read_header(sunras_ctx* ctx, std::FILE* in, sunras_info* facts);
// Whether a rasterfile holds a picture of this size at this depth.
bool raster_fits(std::uint64_t width, std::uint64_t height, std::int32_t depth) noexcept;
// A standard-layout file in memory too short for its raster, refused first.
void refuse_short_data(const input_source& in, const raster_header& h);
// The facts of a PNM header.
sunras_pnm_info pnm_facts(const pnm_header& h) noexcept;
// pixels.cpp: the rasterfile type of the writers' options.
std::int32_t raster_type(unsigned options);

}  // namespace sunras_capi
