// The gdk-pixbuf loader for Sun rasterfiles (libpixbufloader-sunras.so):
// GTK programs, the GNOME desktop's viewers and thumbnailers read
// rasterfiles through it with the pixels dsunras gives, and save pictures as
// the rasterfiles csunras writes. Everything goes through the library's C
// API.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <sunras/sunras.h>

#include "progressive.h"
#include "reduce.h"
#include "sunras_formats.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

struct ctx_deleter {
  void operator()(sunras_ctx* ctx) const noexcept { sunras_ctx_free(ctx); }
};
using ctx_ptr = std::unique_ptr<sunras_ctx, ctx_deleter>;

// The most pixels a picture loaded may have, unless SUNRAS_MAX_PIXELS says
// otherwise (0: no limit): viewers and thumbnailers do not ask for a size
// before they load, so a small file that claims a huge picture is refused
// from its header.
constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 28;

std::uint64_t max_pixels() {
  const char* setting = std::getenv("SUNRAS_MAX_PIXELS");
  if (setting == nullptr || *setting == '\0') return kDefaultMaxPixels;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(setting, &end, 10);
  return *end == '\0' ? value : kDefaultMaxPixels;
}

ctx_ptr new_ctx(GError** error) {
  ctx_ptr ctx(sunras_ctx_new());
  if (!ctx) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
  } else {
    sunras_set_limits(ctx.get(), max_pixels(), 0);
  }
  return ctx;
}

// The library's message for a failed call, as a GError of the kind that
// fits its status.
void set_error(GError** error, sunras_ctx* ctx, int status) {
  GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  switch (status) {
    case SUNRAS_ERROR_UNSUPPORTED: code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE; break;
    case SUNRAS_ERROR_NO_MEMORY:
    case SUNRAS_ERROR_LIMIT: code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY; break;
    case SUNRAS_ERROR_WRITE:
    case SUNRAS_ERROR_READ: code = GDK_PIXBUF_ERROR_FAILED; break;
    default: break;
  }
  const char* message = sunras_message(ctx);
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, *message != '\0' ? message : sunras_strerror(status));
}

// A pixbuf of w x h RGB pixels, zeroed where no row has come yet (memory
// the system gives zeroed, not cleared a second time); null with the error
// set when there is none.
GdkPixbuf* new_zeroed_pixbuf(int width, int height, GError** error) {
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 3 + 3) / 4 * 4;
  const std::uint64_t bytes = stride * static_cast<std::uint64_t>(height);
  void* pixels = stride > INT_MAX || bytes > SIZE_MAX ? nullptr : std::calloc(static_cast<std::size_t>(bytes), 1);
  if (pixels == nullptr) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for a picture of %dx%d", width, height);
    return nullptr;
  }
  const auto release = [](guchar* p, gpointer) { std::free(p); };
  return gdk_pixbuf_new_from_data(static_cast<guchar*>(pixels), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                  static_cast<int>(stride), release, nullptr);
}

// Whether the picture has pixels; the error set when it has none.
bool has_pixels(const sunras_info& info, GError** error) {
  if (info.width > 0 && info.height > 0) return true;
  g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "the picture has no pixels (%dx%d)",
              static_cast<int>(info.width), static_cast<int>(info.height));
  return false;
}


// --- Loading a whole file --------------------------------------------------------

struct whole_load {
  GdkPixbuf* pixbuf = nullptr;
  GError** error = nullptr;
};

int put_row(void* user, const sunras_info* info, uint32_t y, const uint8_t* row) {
  auto* load = static_cast<whole_load*>(user);
  if (load->pixbuf == nullptr) {
    load->pixbuf = has_pixels(*info, load->error) ? new_zeroed_pixbuf(info->width, info->height, load->error) : nullptr;
    if (load->pixbuf == nullptr) return 1;
  }
  guchar* pixels = gdk_pixbuf_get_pixels(load->pixbuf);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(load->pixbuf));
  std::memcpy(pixels + y * stride, row, static_cast<std::size_t>(info->width) * 3);
  return 0;
}

GdkPixbuf* load_file(FILE* file, GError** error) {
  const ctx_ptr ctx = new_ctx(error);
  if (!ctx) return nullptr;
  SUNRAS_INIT(sunras_input, in);
  in.read = sunras_read_file;
  in.user = file;
  SUNRAS_INIT(sunras_info, info);
  whole_load load{nullptr, error};
  // A row at a time, straight into the pixbuf: the file is not held.
  const int status = sunras_decode_rows(ctx.get(), &in, SUNRAS_FORMAT_RGB8, &put_row, &load, &info);
  if (status == SUNRAS_OK && load.pixbuf == nullptr) has_pixels(info, error);  // no rows: the error
  if (status != SUNRAS_OK && status != SUNRAS_ERROR_STOPPED) set_error(error, ctx.get(), status);
  if (status != SUNRAS_OK && load.pixbuf != nullptr) {
    g_object_unref(load.pixbuf);
    load.pixbuf = nullptr;
  }
  return load.pixbuf;
}

// --- Loading bytes as they come ----------------------------------------------------

// The picture's size is announced once its header and colour map are in and
// have passed every check the library makes before the image data (type,
// depth, map, limits), so that a file refused for its header never becomes
// a picture; then the rows are decoded as their bytes come, a band at a
// time, each band shown as it is made (progressive_reader). Asked for a
// smaller size (gdk_pixbuf_loader_set_size, new_from_file_at_size, the
// thumbnailer), the loader reduces the rows as they are decoded, so that the
// full-size picture is never held.

struct progressive_load;

// Rows decoded straight into the pixbuf, each band shown.
class whole_rows final : public progressive_reader::target {
 public:
  whole_rows(GdkPixbuf* pixbuf, const progressive_load& load) : pixbuf_(pixbuf), load_(load) {}
  progressive_reader::band rows_for(std::uint32_t y, std::uint32_t) override {
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf_));
    return {gdk_pixbuf_get_pixels(pixbuf_) + y * stride, stride};
  }
  void rows_done(std::uint32_t y, std::uint32_t n) override;

 private:
  GdkPixbuf* pixbuf_;
  const progressive_load& load_;
};

// Rows decoded into a band of the loader's own and reduced into the
// pixbuf, each band of the pixbuf's rows shown as it is made.
class reduced_rows final : public progressive_reader::target {
 public:
  reduced_rows(GdkPixbuf* pixbuf, const sunras_info& info, const progressive_load& load)
      : pixbuf_(pixbuf), load_(load), row_(static_cast<std::size_t>(info.width) * 3),
        reducer_(static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height),
                 static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                 static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf)), 3) {}
  progressive_reader::band rows_for(std::uint32_t, std::uint32_t n) override {
    try {
      if (band_.size() < n * row_) band_.resize(n * row_);
    } catch (const std::bad_alloc&) {
      return {};
    }
    return {band_.data(), row_};
  }
  void rows_done(std::uint32_t y, std::uint32_t n) override;

 private:
  GdkPixbuf* pixbuf_;
  const progressive_load& load_;
  std::size_t row_;
  sunras_plugin::area_reducer reducer_;
  std::vector<std::uint8_t> band_;
};

struct progressive_load {
  progressive_load(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, ctx_ptr context)
      : size_func(size), prepared_func(prepared), updated_func(updated), user_data(user), ctx(std::move(context)),
        reader(ctx.get(), SUNRAS_FORMAT_RGB8) {}
  ~progressive_load() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
  progressive_load(const progressive_load&) = delete;
  progressive_load& operator=(const progressive_load&) = delete;

  void show_rows(int y, int n) const {
    if (updated_func != nullptr) updated_func(pixbuf, 0, y, gdk_pixbuf_get_width(pixbuf), n, user_data);
  }

  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  ctx_ptr ctx;
  progressive_reader reader;
  GdkPixbuf* pixbuf = nullptr;
  std::optional<whole_rows> whole;
  std::optional<reduced_rows> reduced;
  progressive_reader::target* target = nullptr;
  bool announced = false;
  bool skip = false;    // the caller asked for the size alone
  bool failed = false;  // a call failed, and said why
};

void whole_rows::rows_done(std::uint32_t y, std::uint32_t n) { load_.show_rows(static_cast<int>(y), static_cast<int>(n)); }

void reduced_rows::rows_done(std::uint32_t, std::uint32_t n) {
  const std::uint32_t first = reducer_.rows_made();
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf_);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf_));
  const std::size_t bytes = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf_)) * 3;
  reducer_.take(band_.data(), row_, n,
                [&](std::uint32_t dy, const std::uint8_t* row) { std::memcpy(pixels + dy * stride, row, bytes); });
  if (reducer_.rows_made() > first) {
    load_.show_rows(static_cast<int>(first), static_cast<int>(reducer_.rows_made() - first));
  }
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
  ctx_ptr ctx = new_ctx(error);
  if (!ctx) return nullptr;
  try {
    // Owned by gdk-pixbuf until stop_load.
    return std::make_unique<progressive_load>(size_func, prepared_func, updated_func, user_data, std::move(ctx))
        .release();
  } catch (const std::bad_alloc&) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
    return nullptr;
  }
}

bool fail(progressive_load& load, GError** error, int status) {
  set_error(error, load.ctx.get(), status);
  load.failed = true;
  return false;
}

bool fail_out_of_memory(progressive_load& load, GError** error) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "out of memory");
  load.failed = true;
  return false;
}

// Once the header has passed: its size told, the pixbuf made at the size
// asked (the picture's, or a smaller one the rows are reduced to) and shown.
bool announce(progressive_load& load, GError** error) {
  load.announced = true;
  const sunras_info& info = load.reader.info();
  if (!has_pixels(info, error)) {
    load.failed = true;
    return false;
  }
  int width = info.width;
  int height = info.height;
  if (load.size_func != nullptr) {
    load.size_func(&width, &height, load.user_data);
    if (width == 0 || height == 0) {
      load.skip = true;
      return true;
    }
  }
  // A larger size, or one larger one way, is gdk-pixbuf's to scale to.
  const bool reduce = width > 0 && height > 0 && width <= info.width && height <= info.height &&
                      (width != info.width || height != info.height);
  if (!reduce) {
    width = info.width;
    height = info.height;
  }
  load.pixbuf = new_zeroed_pixbuf(width, height, error);
  if (load.pixbuf == nullptr) {
    load.failed = true;
    return false;
  }
  try {
    if (reduce) {
      load.target = &load.reduced.emplace(load.pixbuf, info, load);
    } else {
      load.target = &load.whole.emplace(load.pixbuf, load);
    }
  } catch (const std::bad_alloc&) {
    return fail_out_of_memory(load, error);
  }
  if (load.prepared_func != nullptr) load.prepared_func(load.pixbuf, nullptr, load.user_data);
  return true;
}

gboolean load_increment(gpointer context, const guchar* buf, guint size, GError** error) {
  auto& load = *static_cast<progressive_load*>(context);
  if (load.skip) return TRUE;
  if (load.failed) return FALSE;
  int status = SUNRAS_OK;
  try {
    status = load.reader.feed(buf, size);
  } catch (const std::bad_alloc&) {
    return fail_out_of_memory(load, error) ? TRUE : FALSE;
  }
  if (status != SUNRAS_OK) return fail(load, error, status) ? TRUE : FALSE;
  if (load.reader.header_ready() && !load.announced) {
    if (!announce(load, error)) return FALSE;
    if (load.skip) return TRUE;
  }
  if (load.target == nullptr) return TRUE;
  status = load.reader.decode_ready(*load.target);
  return status == SUNRAS_OK || fail(load, error, status) ? TRUE : FALSE;
}

gboolean stop_load(gpointer context, GError** error) {
  const std::unique_ptr<progressive_load> owned(static_cast<progressive_load*>(context));
  progressive_load& load = *owned;
  if (load.failed) return FALSE;  // the failure was reported then
  if (load.skip) return TRUE;
  // The rest of the rows, now that the data's end is known; a refusal of the
  // data comes after the rows before it were shown, as in gdk-pixbuf's own
  // loaders.
  const int status = load.reader.finish(load.target);
  return status == SUNRAS_OK || fail(load, error, status) ? TRUE : FALSE;
}

// --- Saving ---------------------------------------------------------------------------

// The one option: "layout", "rle" (run-length encoded, the default) or
// "standard".
bool save_options(gchar** keys, gchar** values, unsigned* options, GError** error) {
  *options = SUNRAS_RLE;
  for (std::size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
    if (std::strcmp(keys[i], "layout") != 0) {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION, "unknown option \"%s\" for a rasterfile",
                  keys[i]);
      return false;
    }
    if (std::strcmp(values[i], "standard") == 0) {
      *options = SUNRAS_STANDARD;
    } else if (std::strcmp(values[i], "rle") == 0) {
      *options = SUNRAS_RLE;
    } else {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "layout must be \"rle\" or \"standard\", not \"%s\"", values[i]);
      return false;
    }
  }
  return true;
}

// The rasterfile of the pixbuf's pixels, as csunras writes it for the PPM
// image of them (alpha is dropped), given to `write`.
gboolean save_with(GdkPixbuf* pixbuf, gchar** keys, gchar** values, sunras_write_fn write, void* user,
                   GError** error) {
  unsigned options = 0;
  if (!save_options(keys, values, &options, error)) return FALSE;
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                        "only 8-bit RGB pictures can be saved as rasterfiles");
    return FALSE;
  }
  const ctx_ptr ctx = new_ctx(error);
  if (!ctx) return FALSE;
  SUNRAS_INIT(sunras_picture, picture);
  picture.format = gdk_pixbuf_get_n_channels(pixbuf) == 4 ? SUNRAS_FORMAT_RGBA8 : SUNRAS_FORMAT_RGB8;
  picture.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  picture.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  picture.pixels = gdk_pixbuf_read_pixels(pixbuf);
  picture.stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  SUNRAS_INIT(sunras_output, out);
  out.write = write;
  out.user = user;
  const int status = sunras_encode(ctx.get(), &picture, options, &out);
  if (status == SUNRAS_OK) return TRUE;
  if (error == nullptr || *error == nullptr) set_error(error, ctx.get(), status);
  return FALSE;
}

struct callback_sink {
  GdkPixbufSaveFunc save;
  gpointer user_data;
  GError** error;
};

int write_callback(void* user, const void* data, std::size_t size) {
  auto* sink = static_cast<callback_sink*>(user);
  return sink->save(static_cast<const gchar*>(data), size, sink->error, sink->user_data) ? 0 : -1;
}

gboolean save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data, GdkPixbuf* pixbuf, gchar** keys,
                          gchar** values, GError** error) {
  callback_sink sink{save_func, user_data, error};
  return save_with(pixbuf, keys, values, &write_callback, &sink, error);
}

gboolean save_file(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  return save_with(pixbuf, keys, values, sunras_write_file, file, error);
}

gboolean is_save_option_supported(const gchar* key) { return std::strcmp(key, "layout") == 0 ? TRUE : FALSE; }

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
  module->load = load_file;
  module->begin_load = begin_load;
  module->stop_load = stop_load;
  module->load_increment = load_increment;
  module->save = save_file;
  module->save_to_callback = save_to_callback;
  module->is_save_option_supported = is_save_option_supported;
}

void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {
      {const_cast<gchar*>("\x59\xa6\x6a\x95"), nullptr, 100},
      {nullptr, nullptr, 0},
  };
  static const gchar* mime_types[] = {SUNRAS_MIME_TYPE, SUNRAS_MIME_ALIAS, nullptr};
  static const gchar* extensions[] = {SUNRAS_EXTENSION_LIST, nullptr};
  info->name = const_cast<gchar*>("sunras");
  info->signature = signature;
  info->description = const_cast<gchar*>("Sun rasterfile");
  info->mime_types = const_cast<gchar**>(mime_types);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("MIT");
}

}  // extern "C"
