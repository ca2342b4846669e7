// The C API: each call runs the layers below with the thread's messages
// captured, so that what would end a command's process ends the call with a
// status and the command's message instead. This unit holds the context and
// the calls that are the commands' own (convert, to PNM, reduce a PNM
// image); facts.cpp and pixels.cpp the others.
#include "capi/internal.h"

namespace {

using namespace sunras_capi;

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

}  // namespace

using namespace sunras_capi;

extern "C" {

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

void* sunras_allocate_block(size_t size) { return platform_allocate_block(size); }

void sunras_free_block(void* block) { platform_free_block(block); }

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

int sunras_quantize_pnm(sunras_ctx* ctx, const sunras_input* in, int colors, int dither, sunras_output* out) {
  return call(ctx, [&] {
    output_sink sink(ctx, out, kPnmWriteFailed);
    with_pnm_input(ctx, in, [&](std::FILE* stream) { tintcut_write_stream(stream, sink.stream(), colors, dither != 0); });
    sink.finish();
  });
}

}  // extern "C"
