// The C API: each call runs the layers below with the thread's messages
// captured, so that what would end a command's process ends the call with a
// status and the command's message instead.
#include "sunras/sunras.h"

#ifdef __SSSE3__
#include <tmmintrin.h>
#endif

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

namespace {

// A failure the API finds itself, with its status and message.
struct api_failure {
  int status;
  const char* message;
};

[[noreturn]] void fail(int status, const char* message) { throw api_failure{status, message}; }

// A failure whose message is made for the call: copied, as the text does
// not outlive the throw.
struct api_failure_text {
  int status;
  char message[200];
};
[[noreturn]] void fail_formatted(int status, const char* text) {
  api_failure_text failure{status, {}};
  std::snprintf(failure.message, sizeof failure.message, "%s", text);
  throw failure;
}

[[noreturn]] void fail(const fault_message& message) { fail(static_cast<int>(message.status), message.text); }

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

void set_message(sunras_ctx* ctx, const char* text) noexcept {
  std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
}

// Runs f, which returns normally on success, in the context: its notes to
// the caller's function, its failures to a status and the message.
template <class F>
int call(sunras_ctx* ctx, F&& f) noexcept {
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

// ---- Names --------------------------------------------------------------------

// The names of the API's values, for every face: one table each.
constexpr const char* kKindNames[] = {"bilevel", "grey", "indexed", "rgb"};
constexpr const char* kLayoutNames[] = {"bits", "bytes", "bgr", "rgb", "xbgr", "xrgb"};
constexpr const char* kLayoutTexts[] = {"eight pixels a byte",         "a byte a pixel",
                                        "blue, green, red",            "red, green, blue",
                                        "a pad byte, blue, green, red", "a pad byte, red, green, blue"};
struct oddity_entry {
  std::uint32_t bit;
  const char* name;
  const char* text;
};
constexpr oddity_entry kOddityTable[] = {
    {SUNRAS_ODD_LENGTH_ZERO, "length_zero", "the length word is 0"},
    {SUNRAS_ODD_LENGTH_UNENCODED, "length_unencoded", "the length word holds the unencoded size"},
    {SUNRAS_ODD_LENGTH_WRONG, "length_wrong", "the length word is wrong"},
    {SUNRAS_ODD_PAD_BITS, "pad_bits", "pad bits are set"},
    {SUNRAS_ODD_TRAILING_BYTES, "trailing_bytes", "bytes follow the image data"},
    {SUNRAS_ODD_DATA_SHORT, "data_short", "the image data is short"},
    {SUNRAS_ODD_MAP_REMAINDER, "map_remainder", "the map length is no multiple of 3"},
};
struct status_entry {
  int status;
  const char* name;
  const char* meaning;
};
constexpr status_entry kStatusTable[] = {
    {SUNRAS_OK, "SUNRAS_OK", "success"},
    {SUNRAS_ERROR_ARGUMENT, "SUNRAS_ERROR_ARGUMENT", "a null pointer, or an option or size out of range"},
    {SUNRAS_ERROR_NOT_RECOGNISED, "SUNRAS_ERROR_NOT_RECOGNISED", "not a rasterfile or PNM image"},
    {SUNRAS_ERROR_INVALID, "SUNRAS_ERROR_INVALID", "the input is refused"},
    {SUNRAS_ERROR_UNSUPPORTED, "SUNRAS_ERROR_UNSUPPORTED", "a type, depth or colour map that cannot be shown"},
    {SUNRAS_ERROR_FORMAT, "SUNRAS_ERROR_FORMAT", "the pixel format does not suit the picture"},
    {SUNRAS_ERROR_LIMIT, "SUNRAS_ERROR_LIMIT", "over a limit: the caller's, the format's or the machine's"},
    {SUNRAS_ERROR_NO_MEMORY, "SUNRAS_ERROR_NO_MEMORY", "out of memory"},
    {SUNRAS_ERROR_READ, "SUNRAS_ERROR_READ", "the input could not be read"},
    {SUNRAS_ERROR_WRITE, "SUNRAS_ERROR_WRITE", "the output could not be written"},
    {SUNRAS_ERROR_OUTPUT_FULL, "SUNRAS_ERROR_OUTPUT_FULL", "the output buffer is too small"},
    {SUNRAS_ERROR_STOPPED, "SUNRAS_ERROR_STOPPED", "the caller stopped the decoding"},
    {SUNRAS_ERROR_INTERNAL, "SUNRAS_ERROR_INTERNAL", "internal error"},
};

template <std::size_t N>
const char* name_in(const char* const (&names)[N], int value) noexcept {
  return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "unknown";
}

const oddity_entry* oddity_of(std::uint32_t bit) noexcept {
  for (const oddity_entry& e : kOddityTable) {
    if (e.bit == bit) return &e;
  }
  return nullptr;
}

const status_entry* status_of(int status) noexcept {
  for (const status_entry& e : kStatusTable) {
    if (e.status == status) return &e;
  }
  return nullptr;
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
void check_size(const T* p) {
  if (p == nullptr || p->struct_size < first_release<T>::size) fail(SUNRAS_ERROR_ARGUMENT, first_release<T>::unset);
}

// A struct the caller passes, as this library knows it: the fields both
// sides know, 0 for those the caller's struct lacks.
template <class T>
T taken(const T* p) {
  check_size(p);
  T v;
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, p, std::min(p->struct_size, sizeof(T)));
  return v;
}

// Hands a struct back to the caller: the fields both sides know, the
// caller's size and any bytes past this library's struct left as they are.
template <class T>
void give(T* p, const T& v) noexcept {
  constexpr std::size_t kSize = sizeof(std::size_t);  // struct_size, first
  const std::size_t n = std::min(p->struct_size, sizeof(T));
  std::memcpy(reinterpret_cast<unsigned char*>(p) + kSize, reinterpret_cast<const unsigned char*>(&v) + kSize, n - kSize);
}

// A blank struct of this library's size, to fill and give back.
template <class T>
T blank() noexcept {
  T v;
  std::memset(&v, 0, sizeof v);
  v.struct_size = sizeof(T);
  return v;
}

// ---- Input ------------------------------------------------------------------

std::ptrdiff_t read_stdio(void* user, void* buffer, std::size_t size) {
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

void check_limits(const sunras_ctx* ctx, std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  if (ctx->max_pixels != 0 && (height != 0 && width > ctx->max_pixels / height)) {
    fail(kTooManyPixels);
  }
  if (ctx->max_bytes != 0 && bytes > ctx->max_bytes) {
    fail(kTooManyBytes);
  }
}

std::uint64_t raster_size(const raster_header& h) noexcept {
  return std::uint64_t{static_cast<std::uint32_t>(std::max(h.height, 0))} *
         static_cast<std::uint64_t>(std::max(pixrect_linebytes(h.width, h.depth), 0));
}

// ---- Rasterfile facts ------------------------------------------------------------

// Whether a rasterfile can hold a picture of this size at this depth: a
// raster of at most 2^31 - 1 bytes, as every reader takes it.
bool raster_fits(std::uint64_t width, std::uint64_t height, std::int32_t depth) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (width > kMax || height > kMax) return false;
  const std::int32_t linebytes = pixrect_linebytes(static_cast<std::int32_t>(width), depth);
  return linebytes >= 0 && height * static_cast<std::uint64_t>(linebytes) <= kMax;
}

// The colour map's bytes read before the image data: its length (skipped
// where the map type is none), but an RGB map's whole entries only (a
// remainder is read as image data).
std::uint64_t map_bytes_read(const raster_header& h) noexcept {
  const std::uint64_t length = static_cast<std::uint32_t>(std::max(h.maplength, 0));
  return h.maptype == RMT_EQUAL_RGB ? length / 3 * 3 : length;
}

int layout_of(const raster_header& h) noexcept {
  const bool rgb_order = h.type == RT_FORMAT_RGB;
  switch (h.depth) {
    case 1: return SUNRAS_LAYOUT_BITS;
    case 8: return SUNRAS_LAYOUT_BYTES;
    case 24: return rgb_order ? SUNRAS_LAYOUT_RGB : SUNRAS_LAYOUT_BGR;
    default: return rgb_order ? SUNRAS_LAYOUT_XRGB : SUNRAS_LAYOUT_XBGR;
  }
}

bool map_is_grey(const sunras_ctx* ctx) noexcept {
  for (std::size_t i = 0; i < ctx->map_entries; ++i) {
    if (ctx->map[3 * i] != ctx->map[3 * i + 1] || ctx->map[3 * i] != ctx->map[3 * i + 2]) return false;
  }
  return true;
}

// The header's facts, the colour map kept in the context.
sunras_info header_facts(sunras_ctx* ctx, const raster_picture& picture) {
  const raster_header& h = picture.header;
  const auto entries = picture.kind == picture_kind::indexed ? static_cast<std::uint32_t>(picture.map.length) : 0u;
  ctx->map.assign(std::size_t{entries} * 3, 0);
  for (std::size_t i = 0; i < entries; ++i) {
    for (std::size_t a = 0; a < 3; ++a) ctx->map[3 * i + a] = picture.map.map[a][i];
  }
  ctx->map_entries = entries;
  sunras_info facts = blank<sunras_info>();
  sunras_info* info = &facts;
  info->magic = h.magic;
  info->width = h.width;
  info->height = h.height;
  info->depth = h.depth;
  info->length = h.length;
  info->type = h.type;
  info->maptype = h.maptype;
  info->maplength = h.maplength;
  info->kind = static_cast<int>(picture.kind);
  info->layout = layout_of(h);
  info->map_entries = entries;
  info->map_grey = entries != 0 && map_is_grey(ctx) ? 1 : 0;
  info->data_offset = 32 + map_bytes_read(h);
  info->raster_bytes = raster_size(h);
  info->row_bytes = static_cast<std::uint32_t>(std::max(pixrect_linebytes(h.width, h.depth), 0));
  if (h.maptype == RMT_EQUAL_RGB && h.maplength % 3 != 0) info->oddities |= SUNRAS_ODD_MAP_REMAINDER;
  return facts;
}

// Refuses, before any memory is taken for the image, a picture in the
// standard layout whose input is in memory and holds fewer bytes than its
// raster needs: what dsunras says once it has read them all.
void refuse_short_data(const input_source& in, const raster_header& h) {
  if (!in.in_memory() || (h.type != RT_STANDARD && h.type != RT_FORMAT_RGB)) return;
  const std::uint64_t start = 32 + map_bytes_read(h);
  if (in.memory_size() < start || in.memory_size() - start < raster_size(h)) fail(kDataCutShort);
}

// The header and map, checked against the limits; their facts to `facts`
// where it is given.
raster_picture read_header(sunras_ctx* ctx, std::FILE* in, sunras_info* facts) {
  raster_picture picture = dsunras_read_header(in);
  const raster_header& h = picture.header;
  check_limits(ctx, static_cast<std::uint32_t>(h.width), static_cast<std::uint32_t>(h.height), raster_size(h));
  const sunras_info got = header_facts(ctx, picture);
  if (facts != nullptr) *facts = got;
  return picture;
}

// Whether the bits of part of a row, its bytes from `offset`, are all 0
// after the row's first `bits`.
bool pad_clear(const std::uint8_t* part, std::size_t offset, std::size_t n, std::size_t bits) noexcept {
  const std::size_t first_pad = bits / 8;  // the byte where the pad bits start
  for (std::size_t i = first_pad > offset ? first_pad - offset : 0; i < n; ++i) {
    const unsigned mask = offset + i == first_pad ? 0xffu >> (bits % 8) : 0xffu;
    if ((part[i] & mask) != 0) return false;
  }
  return true;
}

// Reads the image data and what follows it from `in`, for the facts known
// only from the data: a piece of a row at a time, run-length data decoded a
// piece at a time, so that memory stays two pieces whatever the file's size
// or the width it claims.
void data_facts(std::FILE* in, const raster_header& h, sunras_info& info) {
  const auto linebytes = static_cast<std::size_t>(std::max(pixrect_linebytes(h.width, h.depth), 0));
  const auto height = static_cast<std::size_t>(h.height);
  const std::size_t bits = static_cast<std::size_t>(h.width) * static_cast<std::size_t>(h.depth);
  const bool padded = bits < linebytes * 8;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<std::uint8_t> row(std::min(std::max<std::size_t>(linebytes, 1), kPiece));
  std::uint64_t data_bytes = 0;
  bool short_data = false;
  bool pad_set = false;
  std::vector<std::uint8_t> piece(kPiece);
  std::size_t held = 0;  // bytes of `piece` read but not yet taken
  if (h.type != RT_BYTE_ENCODED) {
    for (std::size_t y = 0; y < height && linebytes != 0 && !short_data; ++y) {
      for (std::size_t at = 0; at < linebytes;) {
        const std::size_t want = std::min(row.size(), linebytes - at);
        const std::size_t got = std::fread(row.data(), 1, want, in);
        data_bytes += got;
        if (got < want) {
          short_data = true;
          break;
        }
        if (padded && !pad_set && !pad_clear(row.data(), at, got, bits)) pad_set = true;
        at += got;
      }
    }
  } else {
    rle_decoder decoder;
    decoder.feed(piece.data(), piece.data());
    std::uint64_t before = 0;  // input bytes before piece[0]
    bool at_end = false;
    // Keeps what is not yet decoded (a group cut by the piece's end) at the
    // piece's start and reads on after it.
    const auto refill = [&] {
      const auto taken = static_cast<std::size_t>(decoder.pos() - piece.data());
      std::memmove(piece.data(), piece.data() + taken, held - taken);
      before += taken;
      held -= taken;
      const std::size_t got = std::fread(piece.data() + held, 1, piece.size() - held, in);
      at_end = got == 0;
      held += got;
      decoder.feed(piece.data(), piece.data() + held);
    };
    for (std::size_t y = 0; y < height && linebytes != 0 && !short_data; ++y) {
      for (std::size_t at = 0; at < linebytes && !short_data;) {
        const std::size_t want = std::min(row.size(), linebytes - at);
        for (std::size_t filled = 0;;) {
          filled += decoder.decode(row.data() + filled, want - filled, at_end);
          if (filled == want) break;
          if (at_end || decoder.ended()) {
            short_data = true;
            break;
          }
          refill();
        }
        if (!short_data && padded && !pad_set && !pad_clear(row.data(), at, want, bits)) pad_set = true;
        at += want;
      }
    }
    // Data that ends short is all image data, the group it ends in too.
    const std::size_t taken = short_data ? held : static_cast<std::size_t>(decoder.pos() - piece.data());
    data_bytes = before + taken;
    // What the piece holds past the data is the start of what follows it.
    std::memmove(piece.data(), piece.data() + taken, held - taken);
    held -= taken;
  }
  if (std::ferror(in) != 0) fail(kRasterReadFailed);
  std::uint64_t trailing = held;
  for (std::size_t got; (got = std::fread(piece.data(), 1, piece.size(), in)) != 0;) trailing += got;
  if (std::ferror(in) != 0) fail(kRasterReadFailed);

  const std::uint64_t raster = info.raster_bytes;
  const auto length = static_cast<std::uint64_t>(static_cast<std::uint32_t>(h.length));
  info.data_examined = 1;
  info.data_bytes = data_bytes;
  info.trailing_bytes = trailing;
  if (short_data) info.oddities |= SUNRAS_ODD_DATA_SHORT;
  if (pad_set) info.oddities |= SUNRAS_ODD_PAD_BITS;
  if (trailing != 0) info.oddities |= SUNRAS_ODD_TRAILING_BYTES;
  const std::uint64_t right = h.type == RT_BYTE_ENCODED ? data_bytes : raster;
  // Run-length data cut short: a length word of more than is left is what
  // the writer wrote for the whole data, not a wrong one.
  const bool cut_after_length = short_data && h.type == RT_BYTE_ENCODED && length > data_bytes;
  if (h.length != 0 && length != right && !cut_after_length) {
    info.oddities |= h.type == RT_BYTE_ENCODED && length == raster ? SUNRAS_ODD_LENGTH_UNENCODED : SUNRAS_ODD_LENGTH_WRONG;
  }
  if (h.length == 0 && right != 0) info.oddities |= SUNRAS_ODD_LENGTH_ZERO;
}

// ---- Pixels in the caller's format --------------------------------------------------

std::uint32_t rgba(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  return std::uint32_t{red} | std::uint32_t{green} << 8 | std::uint32_t{blue} << 16 | 0xff000000u;
}

std::size_t native_pixel_bytes(picture_kind kind) noexcept { return kind == picture_kind::rgb ? 3 : 1; }

// Whether a picture of `kind` (with an all-grey map: `map_grey`) decodes
// in `format`.
bool format_suits(picture_kind kind, bool map_grey, int format) noexcept {
  switch (format) {
    case SUNRAS_FORMAT_NATIVE:
    case SUNRAS_FORMAT_RGBA8:
    case SUNRAS_FORMAT_RGB8: return true;
    case SUNRAS_FORMAT_GREY8:
      return kind == picture_kind::bilevel || kind == picture_kind::grey || (kind == picture_kind::indexed && map_grey);
    case SUNRAS_FORMAT_INDEX8: return kind == picture_kind::indexed;
    case SUNRAS_FORMAT_BILEVEL8: return kind == picture_kind::bilevel;
    default: return false;
  }
}

std::size_t out_pixel_bytes(picture_kind kind, int format) noexcept {
  if (format == SUNRAS_FORMAT_NATIVE) return native_pixel_bytes(kind);
  return sunras_format_pixel_bytes(format);
}

// A row's bytes in `format`, and those of `rows` rows, counted in 64 bits:
// refused where they exceed what this machine's memory can address (32-bit
// systems, WebAssembly), so that no size wraps.
std::size_t addressable_row(const raster_picture& picture, int format, std::uint64_t rows) {
  const std::uint64_t row = std::uint64_t{picture.width()} * out_pixel_bytes(picture.kind, format);
  const std::uint64_t height = rows;
  if (row > SIZE_MAX || (height != 0 && row > SIZE_MAX / height)) {
    fail(kTooLargeForMachine);
  }
  return static_cast<std::size_t>(row);
}

// Turns rows of the picture's own samples into the caller's format: a
// row of native pixels (`in`) into another row's memory (`out`), front to
// back, so that the loops vectorize.
class row_widener {
 public:
  row_widener(const sunras_ctx* ctx, picture_kind kind, int format) : kind_(kind), format_(format) {
    for (unsigned v = 0; v < 256; ++v) {
      const auto level = static_cast<std::uint8_t>(kind == picture_kind::bilevel ? (v != 0 ? 255 : 0) : v);
      table_[v] = rgba(level, level, level);
    }
    if (kind == picture_kind::indexed) {
      for (std::size_t i = 0; i < std::min<std::size_t>(ctx->map_entries, 256); ++i) {
        table_[i] = rgba(ctx->map[3 * i], ctx->map[3 * i + 1], ctx->map[3 * i + 2]);
      }
    }
  }

  bool changes() const noexcept {
    if (format_ == SUNRAS_FORMAT_NATIVE || format_ == SUNRAS_FORMAT_INDEX8 || format_ == SUNRAS_FORMAT_BILEVEL8) {
      return false;
    }
    return !(format_ == SUNRAS_FORMAT_RGB8 && kind_ == picture_kind::rgb) &&
           !(format_ == SUNRAS_FORMAT_GREY8 && kind_ == picture_kind::grey);
  }

  void widen(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    if (kind_ == picture_kind::rgb) {  // to RGBA8: RGB8 does not change
      std::size_t x = 0;
#if defined(__SSSE3__)
      // Four pixels a step where SSSE3 (or WebAssembly's SIMD128) is at
      // hand: one byte shuffle of a 16-byte load, alpha set by an or.
      const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
      for (; x + 6 <= width; x += 4) {  // the load reaches into pixel x + 5
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
      }
#endif
      if constexpr (std::endian::native == std::endian::little) {
        // A pixel's three samples and the next pixel's first read as one
        // word, the fourth byte made alpha: all but the last pixel.
        for (; x + 1 < width; ++x) {
          std::uint32_t value;
          std::memcpy(&value, in + 3 * x, 4);
          value |= 0xff000000u;
          std::memcpy(out + 4 * x, &value, 4);
        }
      }
      for (; x < width; ++x) {
        out[4 * x] = in[3 * x];
        out[4 * x + 1] = in[3 * x + 1];
        out[4 * x + 2] = in[3 * x + 2];
        out[4 * x + 3] = 0xff;
      }
      return;
    }
    switch (format_) {
      case SUNRAS_FORMAT_RGBA8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 4 * x, &table_[in[x]], 4);
        break;
      case SUNRAS_FORMAT_RGB8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, &table_[in[x]], 3);
        break;
      default:  // GREY8
        for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(table_[in[x]]);
        break;
    }
  }

 private:
  picture_kind kind_;
  int format_;
  std::array<std::uint32_t, 256> table_{};
};

// ---- Pictures given by the caller -------------------------------------------------------

using block = std::unique_ptr<std::uint8_t, platform_block_deleter>;

// The caller's picture as the layers below take it; RGBA8 copied to RGB8
// into `rgb`.
picture_view view_of(const sunras_ctx* ctx, const sunras_picture& picture, block& rgb) {
  const sunras_picture* p = &picture;
  const std::size_t pixel_bytes = sunras_format_pixel_bytes(p->format);
  if (pixel_bytes == 0) fail(SUNRAS_ERROR_ARGUMENT, "unknown pixel format");
  const std::size_t width = p->width;
  const std::size_t height = p->height;
  if (height != 0 && width > SIZE_MAX / 8 / height) fail(SUNRAS_ERROR_LIMIT, "the picture is too large");
  check_limits(ctx, width, height, std::uint64_t{width} * height * pixel_bytes);
  if (height != 0 && width != 0 && (p->pixels == nullptr || p->stride < width * pixel_bytes)) {
    fail(SUNRAS_ERROR_ARGUMENT, "the picture's pixels or stride do not hold its rows");
  }
  picture_view v;
  v.width = width;
  v.height = height;
  v.data = static_cast<const std::uint8_t*>(p->pixels);
  v.stride = p->stride;
  switch (p->format) {
    case SUNRAS_FORMAT_BILEVEL8: v.samples = picture_samples::bilevel; break;
    case SUNRAS_FORMAT_GREY8: v.samples = picture_samples::grey8; break;
    case SUNRAS_FORMAT_GREY16: v.samples = picture_samples::grey16; break;
    case SUNRAS_FORMAT_RGB8: v.samples = picture_samples::rgb8; break;
    case SUNRAS_FORMAT_RGB16: v.samples = picture_samples::rgb16; break;
    case SUNRAS_FORMAT_INDEX8:
      if (p->palette_entries > 256 || (p->palette_entries != 0 && p->palette == nullptr)) {
        fail(SUNRAS_ERROR_ARGUMENT, "the palette holds at most 256 entries");
      }
      v.samples = picture_samples::indexed;
      v.palette = {p->palette, std::size_t{p->palette_entries} * 3};
      break;
    case SUNRAS_FORMAT_RGBA8: {
      // A block (on huge pages where there are some), since a large
      // malloc is fresh pages on every call.
      rgb.reset(static_cast<std::uint8_t*>(platform_allocate_block(std::max<std::size_t>(width * height * 3, 1))));
      if (!rgb) throw std::bad_alloc();
      for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = v.data + y * p->stride;
        std::uint8_t* out = rgb.get() + y * width * 3;
        std::size_t x = 0;
        // Four bytes stored for each pixel's three, the fourth overwritten
        // by the next pixel: all but the last pixel.
        for (; x + 1 < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 4);
        for (; x < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
      }
      v.samples = picture_samples::rgb8;
      v.data = rgb.get();
      v.stride = width * 3;
      break;
    }
    default: fail(SUNRAS_ERROR_ARGUMENT, "unknown pixel format");
  }
  return v;
}

// Refuses a picture whose raster no rasterfile can hold (over 2^31 - 1
// bytes) at the least depth its format may take: 1 bit for bilevel, else 8.
void refuse_beyond_rasterfile(const sunras_picture& p) {
  const std::int32_t depth = p.format == SUNRAS_FORMAT_BILEVEL8 ? 1 : 8;
  if (!raster_fits(p.width, p.height, depth)) fail(kTooLargeForRasterfile);
}

std::int32_t raster_type(unsigned options) {
  if ((options & ~SUNRAS_STANDARD) != 0) fail(SUNRAS_ERROR_ARGUMENT, "unknown option");
  return options == SUNRAS_STANDARD ? RT_STANDARD : RT_BYTE_ENCODED;
}

// Checks a PNM image's header against the context's limits before the
// image is read: from a second stream over memory, or from the input's
// first bytes, kept to be read again.
template <class F>
void with_pnm_input(sunras_ctx* ctx, const sunras_input* in, F&& f) {
  input_source source(ctx, in);
  const bool limited = ctx->max_pixels != 0 || ctx->max_bytes != 0;
  if (limited) {
    const auto header_stream = source.open(true);
    const pnm_header h = tvk_read_header(header_stream->stream());
    check_limits(ctx, h.cols, h.rows, std::uint64_t{h.rows} * tvk_row_bytes(h.form(), h.cols));
  }
  const auto stream = source.open(false);
  f(stream->stream());
}

// The facts of a PNM header.
sunras_pnm_info pnm_facts(const pnm_header& h) noexcept {
  sunras_pnm_info facts = blank<sunras_pnm_info>();
  facts.form = (h.format & 0xff) - '0';
  facts.plain = h.plain() ? 1 : 0;
  const int family = (facts.form - 1) % 3;
  facts.kind = family == 0 ? SUNRAS_KIND_BILEVEL : family == 1 ? SUNRAS_KIND_GREY : SUNRAS_KIND_RGB;
  facts.width = static_cast<std::uint32_t>(h.cols);
  facts.height = static_cast<std::uint32_t>(h.rows);
  facts.maxval = h.maxval;
  return facts;
}

// Turns rows of a PNM image, in its form, into the pixels of the rasterfile
// csunras writes for it: bilevel as is, grey levels rescaled with the
// truncating rule and colour samples with the rounding one, then spread to
// the caller's format.
class pnm_widener {
 public:
  pnm_widener(const pnm_header& h, int format) : form_(h.form()), format_(format) {
    const bool grey = form_ == pixel_form::grey8 || form_ == pixel_form::grey16;
    if (form_ == pixel_form::bits) {
      // Each byte's eight pixels in the format: a 1 bit black, a 0 white.
      const std::size_t px = sunras_format_pixel_bytes(format);
      const std::uint8_t white = format == SUNRAS_FORMAT_BILEVEL8 ? 1 : 255;
      bit_pixels_.assign(256 * 32, 0);
      for (unsigned b = 0; b < 256; ++b) {
        for (unsigned k = 0; k < 8; ++k) {
          const std::uint8_t level = (b >> (7 - k) & 1) != 0 ? 0 : white;
          std::uint8_t* p = bit_pixels_.data() + 32 * b + px * k;
          for (std::size_t c = 0; c < std::min<std::size_t>(px, 3); ++c) p[c] = level;
          if (px == 4) p[3] = 0xff;
        }
      }
    }
    if (form_ != pixel_form::bits) {
      scale_.resize(std::size_t{h.maxval} + 1);
      for (std::uint32_t v = 0; v <= h.maxval; ++v) {
        scale_[v] = static_cast<std::uint8_t>(grey ? rescale_grey_sample(v, h.maxval) : rescale_color_sample(v, h.maxval));
      }
    }
  }

  void widen(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    const auto sample16 = [&](std::size_t i) { return scale_[std::uint32_t{in[2 * i]} << 8 | in[2 * i + 1]]; };
    switch (form_) {
      case pixel_form::bits: {
        // Eight pixels a byte of input, from a table of each byte's pixels;
        // the last byte's alone.
        const std::size_t px = sunras_format_pixel_bytes(format_);
        const std::size_t whole = width / 8;
        for (std::size_t i = 0; i < whole; ++i) std::memcpy(out + 8 * px * i, bit_pixels_.data() + 32 * in[i], 8 * px);
        const std::uint8_t white = format_ == SUNRAS_FORMAT_BILEVEL8 ? 1 : 255;
        const std::size_t done = whole * 8;
        put_levels([&](std::size_t x) { return (in[(done + x) >> 3] >> (7 - ((done + x) & 7)) & 1) != 0 ? std::uint8_t{0} : white; },
                   out + done * px, width - done);
        break;
      }
      case pixel_form::grey8: put_levels([&](std::size_t x) { return scale_[in[x]]; }, out, width); break;
      case pixel_form::grey16: put_levels(sample16, out, width); break;
      case pixel_form::rgb8: put_colours([&](std::size_t i) { return scale_[in[i]]; }, out, width); break;
      case pixel_form::rgb16: put_colours(sample16, out, width); break;
    }
  }

 private:
  // Pixels of one level each (`level(x)`), in the caller's format: the
  // format chosen once a row, not once a pixel.
  template <class Level>
  void put_levels(Level level, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    switch (format_) {
      case SUNRAS_FORMAT_RGBA8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 4 * x, grey_rgba_[level(x)].data(), 4);
        break;
      case SUNRAS_FORMAT_RGB8:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, grey_rgba_[level(x)].data(), 3);
        break;
      default:  // GREY8, BILEVEL8
        for (std::size_t x = 0; x < width; ++x) out[x] = level(x);
        break;
    }
  }

  // Colour pixels of three samples each (`sample(3x)` to `sample(3x + 2)`).
  template <class Sample>
  void put_colours(Sample sample, std::uint8_t* __restrict out, std::size_t width) const noexcept {
    if (format_ == SUNRAS_FORMAT_RGBA8) {
      for (std::size_t x = 0; x < width; ++x) {
        out[4 * x] = sample(3 * x);
        out[4 * x + 1] = sample(3 * x + 1);
        out[4 * x + 2] = sample(3 * x + 2);
        out[4 * x + 3] = 0xff;
      }
    } else {
      for (std::size_t i = 0; i < 3 * width; ++i) out[i] = sample(i);
    }
  }

  pixel_form form_;
  int format_;
  std::vector<std::uint8_t> scale_;  // a sample's 8-bit value, by sample
  std::vector<std::uint8_t> bit_pixels_;  // bits: 32 bytes a byte value, its eight pixels' first
  std::array<std::array<std::uint8_t, 4>, 256> grey_rgba_ = [] {  // a level's RGBA pixel
    std::array<std::array<std::uint8_t, 4>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), 0xff};
    return t;
  }();
};

}  // namespace

// ---- The API ---------------------------------------------------------------------------

extern "C" {

const char* sunras_strerror(int status) {
  // "NAME: meaning", made once for each status.
  static const auto texts = [] {
    std::array<std::array<char, 128>, std::size(kStatusTable)> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::snprintf(t[i].data(), t[i].size(), "%s: %s", kStatusTable[i].name, kStatusTable[i].meaning);
    }
    return t;
  }();
  for (std::size_t i = 0; i < std::size(kStatusTable); ++i) {
    if (kStatusTable[i].status == status) return texts[i].data();
  }
  return "unknown status";
}

const char* sunras_status_name(int status) {
  const status_entry* e = status_of(status);
  return e != nullptr ? e->name : "unknown";
}

const char* sunras_kind_name(int kind) { return name_in(kKindNames, kind); }
const char* sunras_layout_name(int layout) { return name_in(kLayoutNames, layout); }
const char* sunras_layout_text(int layout) { return name_in(kLayoutTexts, layout); }

const char* sunras_oddity_name(uint32_t bit) {
  const oddity_entry* e = oddity_of(bit);
  return e != nullptr ? e->name : "unknown";
}

const char* sunras_oddity_text(uint32_t bit) {
  const oddity_entry* e = oddity_of(bit);
  return e != nullptr ? e->text : "unknown";
}

const char* sunras_version(void) { return tvk_version(); }

int sunras_version_number(void) { return SUNRAS_VERSION_NUMBER; }

sunras_ctx* sunras_ctx_new(void) { return new (std::nothrow) sunras_ctx; }

void sunras_ctx_free(sunras_ctx* ctx) { delete ctx; }

int sunras_set_limits(sunras_ctx* ctx, uint64_t max_pixels, uint64_t max_bytes) {
  if (ctx == nullptr) return SUNRAS_ERROR_ARGUMENT;
  ctx->max_pixels = max_pixels;
  ctx->max_bytes = max_bytes;
  return SUNRAS_OK;
}

int sunras_set_note_function(sunras_ctx* ctx, sunras_note_fn note, void* user) {
  if (ctx == nullptr) return SUNRAS_ERROR_ARGUMENT;
  ctx->note = note;
  ctx->note_user = user;
  return SUNRAS_OK;
}

const char* sunras_message(const sunras_ctx* ctx) { return ctx == nullptr ? "no context" : ctx->message; }

void sunras_free(void* p) { std::free(p); }

ptrdiff_t sunras_read_file(void* user, void* buffer, size_t size) {
  if (user == nullptr || (buffer == nullptr && size != 0)) return -1;
  return read_stdio(user, buffer, size);
}

ptrdiff_t sunras_read_descriptor(void* user, void* buffer, size_t size) {
  const auto fd = reinterpret_cast<std::intptr_t>(user);
  if (fd < 0 || fd > INT_MAX || (buffer == nullptr && size != 0)) return -1;
  return platform_read_descriptor(static_cast<int>(fd), buffer, size);
}

int sunras_write_file(void* user, const void* data, size_t size) {
  auto* file = static_cast<std::FILE*>(user);
  if (file == nullptr || (data == nullptr && size != 0)) return -1;
  return size == 0 || std::fwrite(data, 1, size, file) == size ? 0 : -1;
}

size_t sunras_format_pixel_bytes(int format) {
  switch (format) {
    case SUNRAS_FORMAT_RGBA8: return 4;
    case SUNRAS_FORMAT_RGB8: return 3;
    case SUNRAS_FORMAT_GREY8:
    case SUNRAS_FORMAT_INDEX8:
    case SUNRAS_FORMAT_BILEVEL8: return 1;
    case SUNRAS_FORMAT_GREY16: return 2;
    case SUNRAS_FORMAT_RGB16: return 6;
    default: return 0;
  }
}

const char* sunras_type_name(int32_t type) {
  switch (type) {
    case RT_OLD: return "old";
    case RT_STANDARD: return "standard";
    case RT_BYTE_ENCODED: return "run-length encoded";
    case RT_FORMAT_RGB: return "standard, red-green-blue order";
    case RT_FORMAT_TIFF: return "TIFF";
    case RT_FORMAT_IFF: return "IFF";
    case RT_EXPERIMENTAL: return "experimental";
    default: return "unknown";
  }
}

int sunras_read_pnm_header(sunras_ctx* ctx, const sunras_input* in, sunras_pnm_info* info) {
  return call(ctx, [&] {
    check_size(info);
    input_source source(ctx, in, true);
    const auto stream = source.open(false);
    const pnm_header h = tvk_read_header(stream->stream());
    check_limits(ctx, h.cols, h.rows, std::uint64_t{h.rows} * tvk_row_bytes(h.form(), h.cols));
    const sunras_pnm_info facts = pnm_facts(h);
    give(info, facts);
  });
}

int sunras_decode_pnm(sunras_ctx* ctx, const sunras_input* in, int format, void* pixels, size_t stride, size_t size,
                      sunras_pnm_info* info) {
  return call(ctx, [&] {
    if (info != nullptr) check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    const pnm_header h = tvk_read_header(stream->stream());
    check_limits(ctx, h.cols, h.rows, std::uint64_t{h.rows} * tvk_row_bytes(h.form(), h.cols));
    const sunras_pnm_info facts = pnm_facts(h);
    if (info != nullptr) give(info, facts);
    const bool suits = format == SUNRAS_FORMAT_RGBA8 || format == SUNRAS_FORMAT_RGB8 ||
                       (format == SUNRAS_FORMAT_GREY8 && facts.kind != SUNRAS_KIND_RGB) ||
                       (format == SUNRAS_FORMAT_BILEVEL8 && facts.kind == SUNRAS_KIND_BILEVEL);
    if (!suits) fail(SUNRAS_ERROR_FORMAT, "the pixel format does not suit the picture");
    const std::uint64_t row64 = std::uint64_t{h.cols} * sunras_format_pixel_bytes(format);
    if (row64 > SIZE_MAX || (h.rows != 0 && row64 > SIZE_MAX / h.rows)) fail(kTooLargeForMachine);
    const auto row = static_cast<std::size_t>(row64);
    if (h.rows != 0 && row != 0 && (pixels == nullptr || stride < row || size < row || (size - row) / stride < h.rows - 1)) {
      fail(SUNRAS_ERROR_ARGUMENT, "the pixel buffer does not hold the picture's rows");
    }
    if (row == 0) return;
    pnm_row_reader reader(stream->stream(), h);
    const pnm_widener widener(h, format);
    // A few rows of the image's own form at a time, widened into place.
    const std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(reader.row_bytes(), 1));
    std::vector<std::uint8_t> native;
    auto* out = static_cast<std::uint8_t*>(pixels);
    for (std::size_t y = 0; y < h.rows;) {
      const std::size_t n = std::min(batch, h.rows - y);
      if (native.empty()) native.resize(n * reader.row_bytes());
      reader.read(native.data(), n);
      for (std::size_t i = 0; i < n; ++i) widener.widen(native.data() + i * reader.row_bytes(), out + (y + i) * stride, h.cols);
      y += n;
    }
  });
}

int sunras_identify(const void* data, size_t size) {
  if (data == nullptr) return 0;
  const auto* b = static_cast<const std::uint8_t*>(data);
  if (size >= 4 && (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]) ==
                       static_cast<std::uint32_t>(RAS_MAGIC)) {
    return SUNRAS_FILE_RASTER;
  }
  const auto space = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '#'; };
  if (size >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && space(b[2])) return SUNRAS_FILE_PNM;
  return 0;
}

int sunras_read_header(sunras_ctx* ctx, const sunras_input* in, sunras_info* info) {
  return call(ctx, [&] {
    if (info != nullptr) check_size(info);
    input_source source(ctx, in, true);
    const auto stream = source.open(false);
    sunras_info facts;
    read_header(ctx, stream->stream(), &facts);
    if (info != nullptr) give(info, facts);
  });
}

int sunras_inspect(sunras_ctx* ctx, const sunras_input* in, sunras_info* info) {
  return call(ctx, [&] {
    if (info == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no sunras_info");
    check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    sunras_info facts;
    const raster_picture picture = read_header(ctx, stream->stream(), &facts);
    data_facts(stream->stream(), picture.header, facts);
    give(info, facts);
  });
}

const uint8_t* sunras_colormap(const sunras_ctx* ctx, uint32_t* entries) {
  if (entries != nullptr) *entries = ctx == nullptr ? 0 : ctx->map_entries;
  return ctx == nullptr || ctx->map_entries == 0 ? nullptr : ctx->map.data();
}

uint64_t sunras_decoded_size(const sunras_info* info, int format) {
  if (info == nullptr || info->width < 0 || info->height < 0 || info->kind < SUNRAS_KIND_BILEVEL || info->kind > SUNRAS_KIND_RGB) {
    return 0;
  }
  const auto kind = static_cast<picture_kind>(info->kind);
  if (!format_suits(kind, info->map_grey != 0, format)) return 0;
  return std::uint64_t{static_cast<std::uint32_t>(info->width)} * out_pixel_bytes(kind, format) *
         static_cast<std::uint32_t>(info->height);
}

size_t sunras_row_size(const sunras_info* info, int format) {
  if (info == nullptr || info->width < 0 || info->kind < SUNRAS_KIND_BILEVEL || info->kind > SUNRAS_KIND_RGB) return 0;
  const auto kind = static_cast<picture_kind>(info->kind);
  if (!format_suits(kind, info->map_grey != 0, format)) return 0;
  const std::uint64_t bytes = std::uint64_t{static_cast<std::uint32_t>(info->width)} * out_pixel_bytes(kind, format);
  return bytes > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bytes);
}

int sunras_decode(sunras_ctx* ctx, const sunras_input* in, int format, void* pixels, size_t stride, size_t size,
                  sunras_info* info) {
  return call(ctx, [&] {
    if (info != nullptr) check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    sunras_info facts;
    const raster_picture picture = read_header(ctx, stream->stream(), &facts);
    if (info != nullptr) give(info, facts);
    if (!format_suits(picture.kind, map_is_grey(ctx), format)) fail(SUNRAS_ERROR_FORMAT, "the pixel format does not suit the picture");
    const std::size_t width = picture.width();
    const std::size_t height = picture.height();
    refuse_short_data(source, picture.header);
    const std::size_t row = addressable_row(picture, format, picture.height());
    if (height != 0 && row != 0 &&
        (pixels == nullptr || stride < row || (size - row) / stride < height - 1 || size < row)) {
      fail(SUNRAS_ERROR_ARGUMENT, "the pixel buffer does not hold the picture's rows");
    }
    auto* out = static_cast<std::uint8_t*>(pixels);
    const row_widener widener(ctx, picture.kind, format);
    if (widener.changes() && width != 0) {
      // Each row widened as it is decoded, while its native pixels are in
      // the cache.
      dsunras_read_rows(stream->stream(), picture,
                        [&](std::size_t y, const std::uint8_t* native) { widener.widen(native, out + y * stride, width); });
    } else {
      dsunras_read_picture(stream->stream(), picture, out, stride);
    }
  });
}

int sunras_decode_rows(sunras_ctx* ctx, const sunras_input* in, int format, sunras_row_fn row, void* user,
                       sunras_info* info) {
  return call(ctx, [&] {
    if (row == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no row function");
    if (info != nullptr) check_size(info);
    input_source source(ctx, in);
    const auto stream = source.open(false);
    sunras_info facts;
    const raster_picture picture = read_header(ctx, stream->stream(), &facts);
    if (info != nullptr) give(info, facts);
    if (!format_suits(picture.kind, map_is_grey(ctx), format)) fail(SUNRAS_ERROR_FORMAT, "the pixel format does not suit the picture");
    const std::size_t width = picture.width();
    const row_widener widener(ctx, picture.kind, format);
    refuse_short_data(source, picture.header);
    const std::size_t row_size = addressable_row(picture, format, 1);
    check_limits(ctx, 0, 0, row_size);  // the row held, in the caller's format
    // The row's memory, made once the first row's data has been read.
    std::vector<std::uint8_t> converted;
    dsunras_read_rows(stream->stream(), picture, [&](std::size_t y, const std::uint8_t* native) {
      if (converted.empty()) converted.resize(std::max<std::size_t>(row_size, 1));
      if (widener.changes()) {
        widener.widen(native, converted.data(), width);
      } else {
        std::memcpy(converted.data(), native, picture.row_bytes());
      }
      if (row(user, &facts, static_cast<std::uint32_t>(y), converted.data()) != 0) {
        fail(SUNRAS_ERROR_STOPPED, "the row function stopped the decoding");
      }
    });
  });
}

size_t sunras_encode_bound(uint32_t width, uint32_t height) { return csunras_size_bound(width, height); }

size_t sunras_encode_bound_for(int format, uint32_t width, uint32_t height) {
  switch (format) {
    case SUNRAS_FORMAT_BILEVEL8: return csunras_size_bound(width, height, kDepth1);
    case SUNRAS_FORMAT_GREY8:
    case SUNRAS_FORMAT_GREY16:
    case SUNRAS_FORMAT_INDEX8: return csunras_size_bound(width, height, kDepth1 | kDepth8);
    case SUNRAS_FORMAT_RGB8:
    case SUNRAS_FORMAT_RGBA8:
    case SUNRAS_FORMAT_RGB16: return csunras_size_bound(width, height);
    default: return SIZE_MAX;
  }
}

size_t sunras_pnm_bound(const sunras_info* info, int plain) {
  if (info == nullptr) return 0;
  const std::uint64_t width = static_cast<std::uint32_t>(std::max(info->width, 0));
  const std::uint64_t height = static_cast<std::uint32_t>(std::max(info->height, 0));
  const std::uint64_t pixels = width * height;
  // The header ("P6\n", two numbers of at most ten digits, "255\n"), then
  // the rows: raw, a bit, a byte or three a pixel; plain, each sample at
  // most three digits and a space (or a line's end), and a line end a row.
  constexpr std::uint64_t kHeader = 32;
  std::uint64_t rows = 0;
  if (info->kind == SUNRAS_KIND_BILEVEL) {
    rows = plain != 0 ? 2 * pixels + height : (width + 7) / 8 * height;
  } else if (info->kind == SUNRAS_KIND_GREY || (info->kind == SUNRAS_KIND_INDEXED && info->map_grey != 0)) {
    rows = plain != 0 ? 4 * pixels + height : pixels;
  } else {
    rows = plain != 0 ? 12 * pixels + height : 3 * pixels;
  }
  const std::uint64_t bound = kHeader + rows;
  return bound > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(bound);
}

int sunras_encode(sunras_ctx* ctx, const sunras_picture* picture, unsigned options, sunras_output* out) {
  return call(ctx, [&] {
    const std::int32_t type = raster_type(options);
    const sunras_picture p = taken(picture);
    refuse_beyond_rasterfile(p);
    block rgb;
    const picture_view v = view_of(ctx, p, rgb);
    output_sink sink(ctx, out, kRasterWriteFailed);
    const std::size_t bound = csunras_size_bound(v.width, v.height);
    if (bound != SIZE_MAX) sink.reserve(bound);  // pages not written cost nothing
    try {
      csunras_write_picture(v, sink.stream(), type);
    } catch (const tvk_exit_thrown&) {
      // A picture of more than 256 colours whose 24-bit raster no rasterfile
      // holds: refused with csunras's message, over the format's limit.
      if (!raster_fits(v.width, v.height, 24) && !ctx->output_over_limit) fail(kTooLargeForRasterfile);
      throw;
    }
    rgb.reset();
    sink.finish();
  });
}

int sunras_convert_pnm(sunras_ctx* ctx, const sunras_input* in, unsigned options, sunras_output* out) {
  return call(ctx, [&] {
    const std::int32_t type = raster_type(options);
    output_sink sink(ctx, out, kRasterWriteFailed);
    with_pnm_input(ctx, in, [&](std::FILE* stream) { csunras_write_stream(stream, sink.stream(), type); });
    sink.finish();
  });
}

int sunras_to_pnm(sunras_ctx* ctx, const sunras_input* in, int plain, sunras_output* out) {
  return call(ctx, [&] {
    input_source source(ctx, in);
    output_sink sink(ctx, out, kPnmWriteFailed);
    if (source.in_memory()) {
      // In memory, the header is read twice: the limits are checked, and the
      // raw image's room made at once, so that its bytes are neither copied
      // as they grow nor held twice.
      const auto header = source.open(false);
      const raster_picture picture = read_header(ctx, header->stream(), nullptr);
      refuse_short_data(source, picture.header);
      const std::uint64_t need = dsunras_pnm_bytes(picture);
      if (plain == 0 && need <= SIZE_MAX) sink.reserve(static_cast<std::size_t>(need));
    } else if (ctx->max_pixels != 0 || ctx->max_bytes != 0) {
      // Read once: the header's bytes are kept to be read again.
      const auto header = source.open(true);
      read_header(ctx, header->stream(), nullptr);
    }
    const auto stream = source.open(false);
    dsunras_write(stream->stream(), sink.stream(), plain != 0);
    sink.finish();
  });
}

int sunras_quantize(sunras_ctx* ctx, const sunras_picture* picture, int colors, int dither, void* indices,
                    size_t index_stride, size_t index_size, void* palette, size_t palette_size,
                    uint32_t* palette_entries) {
  return call(ctx, [&] {
    if (colors < 1 || colors > kMaxPaletteColors) fail(SUNRAS_ERROR_ARGUMENT, "the number of colours must be 1 to 65536");
    const sunras_picture p = taken(picture);
    if (p.format == SUNRAS_FORMAT_BILEVEL8 || p.format == SUNRAS_FORMAT_INDEX8) {
      fail(SUNRAS_ERROR_FORMAT, "only grey and colour pictures are reduced");
    }
    block rgb;
    const picture_view v = view_of(ctx, p, rgb);
    const std::size_t index_bytes = colors <= 256 ? 1 : 2;
    const bool wide = v.samples == picture_samples::grey16 || v.samples == picture_samples::rgb16;
    if (v.height != 0 && v.width != 0 && (indices == nullptr || index_stride < v.width * index_bytes)) {
      fail(SUNRAS_ERROR_ARGUMENT, "the index buffer does not hold the picture's rows");
    }
    if (palette == nullptr || palette_entries == nullptr) fail(SUNRAS_ERROR_ARGUMENT, "no palette");
    // The bytes each buffer needs, in 64 bits: the rows' (the last without
    // what its stride leaves after it), and the palette's.
    const std::uint64_t index_need =
        v.height == 0 || v.width == 0 ? 0 : std::uint64_t{index_stride} * (v.height - 1) + std::uint64_t{v.width} * index_bytes;
    const std::uint64_t palette_need = std::uint64_t(colors) * 3 * (wide ? 2 : 1);
    if (index_need > index_size || palette_need > palette_size) {
      char text[160];
      std::snprintf(text, sizeof text, "the %s buffer is too small: it needs %llu bytes",
                    index_need > index_size ? "index" : "palette",
                    static_cast<unsigned long long>(index_need > index_size ? index_need : palette_need));
      fail_formatted(SUNRAS_ERROR_OUTPUT_FULL, text);
    }
    const std::vector<pixel> colours =
        quantize_picture(v, colors, dither != 0, static_cast<std::uint8_t*>(indices), index_stride);
    auto* out = static_cast<std::uint8_t*>(palette);
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const bool grey = v.samples == picture_samples::grey8 || v.samples == picture_samples::grey16;
      const pixel& c = colours[i];
      const std::uint32_t s[3] = {grey ? c.b : c.r, grey ? c.b : c.g, c.b};
      for (std::size_t a = 0; a < 3; ++a) {
        if (wide) {
          const auto v16 = static_cast<std::uint16_t>(s[a]);
          std::memcpy(out + 2 * (3 * i + a), &v16, 2);
        } else {
          out[3 * i + a] = static_cast<std::uint8_t>(s[a]);
        }
      }
    }
    *palette_entries = static_cast<std::uint32_t>(colours.size());
  });
}

int sunras_quantize_pnm(sunras_ctx* ctx, const sunras_input* in, int colors, int dither, sunras_output* out) {
  return call(ctx, [&] {
    output_sink sink(ctx, out, kPnmWriteFailed);
    with_pnm_input(ctx, in, [&](std::FILE* stream) { tintcut_write_stream(stream, sink.stream(), colors, dither != 0); });
    sink.finish();
  });
}

}  // extern "C"
