// The Python binding's native part, over the library's C API: arguments and
// results converted between Python and the library, the library's work done
// without the GIL, and a failed call turned into a Python exception carrying
// the message the commands print.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sunras/sunras.h>


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace py = pybind11;

namespace {

// A context of the library's for one call.
struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
using context = std::unique_ptr<sunras_ctx, ctx_deleter>;

context make_context() {
  context c(sunras_ctx_new());
  if (!c) throw std::bad_alloc();
  return c;
}

// The Python exception for a failed call: MemoryError, OSError for input
// and output, ValueError for the rest, with the message the commands print.
[[noreturn]] void raise_failure(int status, const sunras_ctx* ctx) {
  const std::string message = sunras_message(ctx);
  if (status == SUNRAS_ERROR_NO_MEMORY) throw std::bad_alloc();
  if (status == SUNRAS_ERROR_READ || status == SUNRAS_ERROR_WRITE) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
  }
  throw py::value_error(message);
}

// Runs a call of the library without the GIL; a failure raises.
template <class F>
void run_library(const context& ctx, F&& f) {
  int status = SUNRAS_OK;
  {
    py::gil_scoped_release release;
    status = f(ctx.get());
  }
  if (status != SUNRAS_OK) raise_failure(status, ctx.get());
}

// The bytes of a buffer, which must lie one after the other in their
// order (C-contiguous), as the library reads or writes them from the first:
// any other layout (a reversed, strided or Fortran-order view) is a
// ValueError naming it. `what` names the argument in the message.
py::buffer_info contiguous_bytes(const py::object& source, bool writable, const char* what) {
  py::buffer_info info = source.cast<py::buffer>().request(writable);
  if (writable && info.readonly) throw py::value_error(std::string(what) + " must be writable");
  py::ssize_t step = info.itemsize;
  bool c_order = true;
  for (std::size_t i = info.shape.size(); i-- > 0;) {
    if (info.shape[i] > 1 && info.strides[i] != step) c_order = false;
    step *= info.shape[i];
  }
  if (!c_order) {
    std::string shape, strides;
    for (std::size_t i = 0; i < info.shape.size(); ++i) {
      shape += (i ? ", " : "") + std::to_string(info.shape[i]);
      strides += (i ? ", " : "") + std::to_string(info.strides[i]);
    }
    throw py::value_error(std::string(what) + " must be a C-contiguous buffer, its bytes one after the other; this one has shape (" +
                          shape + ") and strides (" + strides + ")");
  }
  return info;
}

sunras_input input_of(const py::buffer_info& bytes) {
  SUNRAS_INIT(sunras_input, in);
  in.data = bytes.ptr;
  in.size = static_cast<std::size_t>(bytes.size * bytes.itemsize);
  return in;
}

// A path as the system takes it: a NUL within would cut it short.
const std::string& checked_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("a path must not contain a NUL character");
  return path;
}

// A rasterfile given as a path (`is_path`) or as bytes, read from its start
// each time input() is called.
class source_input {
 public:
  source_input(const py::object& source, bool is_path) {
    if (is_path) {
      // Python opens it, with its own errors (FileNotFoundError,
      // IsADirectoryError...); the library reads its descriptor.
      file_ = py::module_::import("io").attr("open")(py::bytes(checked_path(source.cast<std::string>())), "rb");
    } else {
      bytes_ = contiguous_bytes(source, false, "the rasterfile's bytes");
    }
  }
  ~source_input() {
    if (file_.is_none()) return;
    try {
      file_.attr("close")();
    } catch (...) {  // a close that fails loses nothing read
    }
  }
  source_input(const source_input&) = delete;
  source_input& operator=(const source_input&) = delete;

  // A file is read from its start by each call, through the library's
  // read function over its descriptor.
  sunras_input input() {
    if (file_.is_none()) return input_of(bytes_);
    file_.attr("seek")(0);
    SUNRAS_INIT(sunras_input, in);
    in.read = sunras_read_descriptor;
    in.user = reinterpret_cast<void*>(static_cast<std::intptr_t>(file_.attr("fileno")().cast<int>()));
    return in;
  }

 private:
  py::object file_ = py::none();
  py::buffer_info bytes_;
};

int format_named(std::string_view name) {
  if (name == "bilevel") return SUNRAS_FORMAT_BILEVEL8;
  if (name == "grey8") return SUNRAS_FORMAT_GREY8;
  if (name == "grey16") return SUNRAS_FORMAT_GREY16;
  if (name == "rgb8") return SUNRAS_FORMAT_RGB8;
  if (name == "rgb16") return SUNRAS_FORMAT_RGB16;
  if (name == "indexed") return SUNRAS_FORMAT_INDEX8;
  throw py::value_error("unknown sample layout: " + std::string(name));
}

// A picture over a buffer whose rows of `width` pixels lie `stride` bytes
// apart; the buffer must hold them all.
sunras_picture picture_of(const py::buffer_info& data, std::string_view samples, std::size_t width,
                          std::size_t height, std::size_t stride) {
  SUNRAS_INIT(sunras_picture, p);
  p.format = format_named(samples);
  // A side past 2^31 - 1 no rasterfile has.
  if (width > INT32_MAX || height > INT32_MAX) throw py::value_error("the picture is too large for a rasterfile");
  p.width = static_cast<std::uint32_t>(width);
  p.height = static_cast<std::uint32_t>(height);
  p.pixels = data.ptr;
  p.stride = stride;
  for (const py::ssize_t step : data.strides) {
    if (step < 0) throw py::value_error("the picture's rows must lie forward in memory");
  }
  const std::size_t pixel_bytes = sunras_format_pixel_bytes(p.format);
  // The bytes from the buffer's first to past its last.
  std::size_t extent = data.size == 0 ? 0 : static_cast<std::size_t>(data.itemsize);
  for (std::size_t i = 0; i < data.shape.size(); ++i) {
    if (data.shape[i] > 0) extent += static_cast<std::size_t>((data.shape[i] - 1) * data.strides[i]);
  }
  if (height > 0 && (stride < width * pixel_bytes || (height - 1) * stride + width * pixel_bytes > extent)) {
    throw py::value_error("the buffer does not hold the picture's rows");
  }
  return p;
}

// The picture to write: its rows in `data`, with the palette (kept in
// `colours`) of an indexed one.
sunras_picture picture_to_write(const py::buffer_info& pixels, const std::string& samples, std::size_t width,
                                std::size_t height, std::size_t stride, const py::object& palette,
                                py::buffer_info& colours) {
  sunras_picture picture = picture_of(pixels, samples, width, height, stride);
  if (!palette.is_none()) {
    colours = palette.cast<py::buffer>().request();
    picture.palette = static_cast<const std::uint8_t*>(colours.ptr);
    picture.palette_entries = static_cast<std::uint32_t>(std::min<py::ssize_t>(colours.size * colours.itemsize / 3, 257));
  }
  return picture;
}

py::bytes encode(const py::buffer& data, const std::string& samples, std::size_t width, std::size_t height,
                 std::size_t stride, const py::object& palette, bool rle) {
  const py::buffer_info pixels = data.request();
  py::buffer_info colours;
  const sunras_picture picture = picture_to_write(pixels, samples, width, height, stride, palette, colours);
  // Written straight into a bytes object as large as the most csunras can
  // write, then cut to what it wrote: pages never written cost nothing.
  const std::size_t bound = sunras_encode_bound(picture.width, picture.height);
  if (bound == SIZE_MAX) throw py::value_error("the picture is too large for a rasterfile");
  if (bound > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
  if (result == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(result);
  SUNRAS_INIT(sunras_output, out);
  out.data = PyBytes_AS_STRING(result);
  out.capacity = bound;
  const context ctx = make_context();
  run_library(ctx, [&](sunras_ctx* c) { return sunras_encode(c, &picture, rle ? SUNRAS_RLE : SUNRAS_STANDARD, &out); });
  result = bytes.release().ptr();
  if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(out.size)) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(result);
}

// The rasterfile of the picture written into the caller's writable buffer
// `into`: the count of bytes written. Too small a buffer is a ValueError
// naming the bound.
std::size_t encode_into(const py::buffer& data, const std::string& samples, std::size_t width, std::size_t height,
                        std::size_t stride, const py::object& palette, bool rle, const py::buffer& into) {
  const py::buffer_info pixels = data.request();
  py::buffer_info colours;
  const sunras_picture picture = picture_to_write(pixels, samples, width, height, stride, palette, colours);
  const py::buffer_info target = contiguous_bytes(into, true, "out");
  const auto capacity = static_cast<std::size_t>(target.size * target.itemsize);
  SUNRAS_INIT(sunras_output, out);
  out.data = target.ptr;
  out.capacity = capacity;
  const context ctx = make_context();
  int status = SUNRAS_OK;
  {
    py::gil_scoped_release release;
    status = sunras_encode(ctx.get(), &picture, rle ? SUNRAS_RLE : SUNRAS_STANDARD, &out);
  }
  if (status == SUNRAS_ERROR_OUTPUT_FULL) {
    throw py::value_error("out holds " + std::to_string(capacity) + " bytes, too few for the rasterfile: encode_bound(" +
                          std::to_string(picture.width) + ", " + std::to_string(picture.height) + ") gives " +
                          std::to_string(sunras_encode_bound(picture.width, picture.height)));
  }
  if (status != SUNRAS_OK) raise_failure(status, ctx.get());
  return out.size;
}

// The rasterfile of the picture handed a block at a time to `write` (a
// binary file object's write), as the library writes it: no copy of the
// whole file is made. The count of bytes written.
std::size_t encode_to(const py::buffer& data, const std::string& samples, std::size_t width, std::size_t height,
                      std::size_t stride, const py::object& palette, bool rle, const py::object& write) {
  const py::buffer_info pixels = data.request();
  py::buffer_info colours;
  const sunras_picture picture = picture_to_write(pixels, samples, width, height, stride, palette, colours);
  struct writer {
    const py::object* write;
    std::optional<py::error_already_set> error;
  } w{&write, std::nullopt};
  const auto put = [](void* user, const void* bytes, std::size_t size) -> int {
    auto* self = static_cast<writer*>(user);
    py::gil_scoped_acquire acquire;
    try {
      auto view = py::memoryview::from_memory(bytes, static_cast<py::ssize_t>(size));
      std::size_t done = 0;
      while (done < size) {
        // A raw file may write less than it is given.
        const py::object n = (*self->write)(done == 0 ? view : py::memoryview(view[py::slice(static_cast<py::ssize_t>(done), static_cast<py::ssize_t>(size), 1)]));
        if (n.is_none()) break;  // buffered files write it all, or raise
        const long long written = py::int_(n).cast<long long>();
        if (written <= 0 || static_cast<unsigned long long>(written) > size - done) {
          throw std::runtime_error("the file's write returned " + std::to_string(written) + " for " +
                                   std::to_string(size - done) + " bytes");
        }
        done += static_cast<std::size_t>(written);
      }
      return 0;
    } catch (py::error_already_set& e) {
      self->error.emplace(std::move(e));
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_OSError, e.what());
      self->error.emplace();
    }
    return -1;
  };
  SUNRAS_INIT(sunras_output, out);
  out.write = put;
  out.user = &w;
  const context ctx = make_context();
  int status = SUNRAS_OK;
  {
    py::gil_scoped_release release;
    status = sunras_encode(ctx.get(), &picture, rle ? SUNRAS_RLE : SUNRAS_STANDARD, &out);
  }
  if (w.error) throw std::move(*w.error);
  if (status != SUNRAS_OK) raise_failure(status, ctx.get());
  return out.size;
}

// Output the library allocates, released with sunras_free.
struct library_bytes {
  SUNRAS_INIT(sunras_output, out);
  ~library_bytes() { sunras_free(out.data); }
  py::bytes take() const { return py::bytes(static_cast<const char*>(out.data), static_cast<py::ssize_t>(out.size)); }
};

// The rasterfile csunras writes for the PNM image in `data`, as bytes.
py::bytes encode_pnm(const py::object& data, bool rle) {
  const py::buffer_info pnm = contiguous_bytes(data, false, "the PNM image's bytes");
  const sunras_input in = input_of(pnm);
  library_bytes result;
  const context ctx = make_context();
  run_library(ctx, [&](sunras_ctx* c) { return sunras_convert_pnm(c, &in, rle ? SUNRAS_RLE : SUNRAS_STANDARD, &result.out); });
  return result.take();
}

// A C-contiguous array of `shape` over fresh memory: from 1 MiB up a block
// of the library's, on huge pages where the system has them (first
// touching fresh small pages, a fault every 4 KiB, can cost more than
// decoding into them), released with the array.
template <class T>
py::array_t<T> fresh_array(const std::vector<py::ssize_t>& shape) {
  std::size_t bytes = sizeof(T);
  for (const py::ssize_t n : shape) bytes *= static_cast<std::size_t>(n);
  if (bytes < (std::size_t{1} << 20)) return py::array_t<T>(shape);
  void* block = sunras_allocate_block(bytes);
  if (block == nullptr) throw std::bad_alloc();
  py::capsule owner(block, [](void* p) { sunras_free_block(p); });
  return py::array_t<T>(shape, static_cast<T*>(block), owner);
}

// The array decode fills: the caller's `out` when it has the shape and
// type of the picture and can be written where it lies, else a fresh one.
template <class T>
py::array pixels_array(const std::vector<py::ssize_t>& shape, const py::object& out) {
  if (out.is_none()) return fresh_array<T>(shape);
  auto given = py::array::ensure(out);
  const bool fits = given && given.dtype().is(py::dtype::of<T>()) && given.ndim() == static_cast<py::ssize_t>(shape.size()) &&
                    std::equal(shape.begin(), shape.end(), given.shape()) && given.writeable() &&
                    (given.flags() & py::array::c_style) != 0;
  if (!fits) {
    std::string want = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) want += (i ? ", " : "") + std::to_string(shape[i]);
    want += shape.size() == 1 ? ",)" : ")";
    throw py::value_error("out must be a writable C-contiguous array of shape " + want + " and dtype " +
                          std::string(py::str(py::dtype::of<T>())) + " for this rasterfile");
  }
  return given;
}

// The shape and type of a picture's pixels, as decode gives them.
py::array picture_array(const sunras_info& info, const py::object& out) {
  const auto h = static_cast<py::ssize_t>(info.height);
  const auto w = static_cast<py::ssize_t>(info.width);
  if (info.kind == SUNRAS_KIND_BILEVEL) return pixels_array<bool>({h, w}, out);
  if (info.kind == SUNRAS_KIND_RGB) return pixels_array<std::uint8_t>({h, w, py::ssize_t{3}}, out);
  return pixels_array<std::uint8_t>({h, w}, out);
}

py::object colormap_array(const sunras_ctx* ctx) {
  std::uint32_t entries = 0;
  const std::uint8_t* map = sunras_colormap(ctx, &entries);
  if (map == nullptr) return py::none();
  py::array_t<std::uint8_t> colours({static_cast<py::ssize_t>(entries), py::ssize_t{3}});
  std::memcpy(colours.mutable_data(), map, std::size_t{entries} * 3);
  return colours;
}

// The picture of a rasterfile: (kind, depth, type, pixels, colour map or
// None), the pixels in `out` when it is given. `input()` gives the file
// from its start, each time it is called.
template <class Input>
py::tuple decode_input(Input&& input, const py::object& out) {
  const context ctx = make_context();
  SUNRAS_INIT(sunras_info, info);
  sunras_input in = input();
  run_library(ctx, [&](sunras_ctx* c) { return sunras_read_header(c, &in, &info); });
  py::array pixels = picture_array(info, out);
  void* data = pixels.mutable_data();
  const std::size_t row = sunras_row_size(&info, SUNRAS_FORMAT_NATIVE);
  const std::size_t size = row * static_cast<std::size_t>(info.height);
  in = input();
  run_library(ctx, [&](sunras_ctx* c) { return sunras_decode(c, &in, SUNRAS_FORMAT_NATIVE, data, row, size, nullptr); });
  return py::make_tuple(sunras_kind_name(info.kind), info.depth, info.type, pixels, colormap_array(ctx.get()));
}

py::tuple decode_bytes(const py::object& data, const py::object& out) {
  const py::buffer_info bytes = contiguous_bytes(data, false, "the rasterfile's bytes");
  return decode_input([&] { return input_of(bytes); }, out);
}

py::tuple decode_path(const std::string& path, const py::object& out) {
  source_input file(py::bytes(path), true);
  return decode_input([&] { return file.input(); }, out);
}

// The rasterfile at the path `source` (when `is_path`), or in its bytes, in
// Pillow's own layout of a picture in `mode` ("1", "L", "P" or "RGB", as the
// plugin chose it from the header): a byte a pixel, 0 or 255 for "1", grey
// levels for "L", indices for "P", and four bytes a pixel for "RGB" (red,
// green, blue, 255). The array's memory becomes the image's, so nothing is
// copied after decoding.
py::array decode_for_pillow(const py::object& source, const std::string& mode, bool is_path) {
  int format = -1;
  if (mode == "1" || mode == "L") format = SUNRAS_FORMAT_GREY8;
  if (mode == "P") format = SUNRAS_FORMAT_INDEX8;
  if (mode == "RGB") format = SUNRAS_FORMAT_RGBA8;
  if (format < 0) throw py::value_error("the rasterfile is not of mode " + mode);
  source_input from(source, is_path);
  const auto input = [&] { return from.input(); };
  const context ctx = make_context();
  SUNRAS_INIT(sunras_info, info);
  sunras_input in = input();
  run_library(ctx, [&](sunras_ctx* c) { return sunras_read_header(c, &in, &info); });
  const std::size_t row = sunras_row_size(&info, format);
  const bool bilevel = info.kind == SUNRAS_KIND_BILEVEL;
  if (row == 0 || (mode == "1") != bilevel) throw py::value_error("the rasterfile is not of mode " + mode);
  const auto h = static_cast<py::ssize_t>(info.height);
  const auto w = static_cast<py::ssize_t>(info.width);
  py::array pixels = mode == "RGB" ? py::array(fresh_array<std::uint8_t>({h, w, py::ssize_t{4}}))
                                   : py::array(fresh_array<std::uint8_t>({h, w}));
  void* data = pixels.mutable_data();
  in = input();
  run_library(ctx, [&](sunras_ctx* c) {
    return sunras_decode(c, &in, format, data, row, row * static_cast<std::size_t>(info.height), nullptr);
  });
  return pixels;
}

// The header's facts as a dict, and with data facts when `examined`.
py::dict facts_of(const sunras_info& info, const sunras_ctx* ctx, bool examined);

// Whether a file's first bytes are a rasterfile's.
bool is_rasterfile(const py::bytes& prefix) {
  const std::string_view b = prefix;
  return sunras_identify(b.data(), b.size()) == SUNRAS_FILE_RASTER;
}

// The header and colour map of the rasterfile a binary file object reads,
// as a dict: the stream is left after the colour map.
py::dict read_header(const py::object& readable) {
  struct reader {
    py::object read;
    static std::ptrdiff_t call(void* user, void* buffer, std::size_t size) {
      try {
        const py::bytes got = static_cast<reader*>(user)->read(size);
        const std::string_view b = got;
        if (b.size() > size) return -1;
        std::memcpy(buffer, b.data(), b.size());
        return static_cast<std::ptrdiff_t>(b.size());
      } catch (...) {
        return -1;
      }
    }
  } r{readable.attr("read")};
  // Read a byte at a time, so that nothing past the colour map is taken.
  struct one_at_a_time {
    static std::ptrdiff_t call(void* user, void* buffer, std::size_t size) {
      return reader::call(user, buffer, std::min<std::size_t>(size, 1));
    }
  };
  SUNRAS_INIT(sunras_input, in);
  in.read = &one_at_a_time::call;
  in.user = &r;
  const context ctx = make_context();
  SUNRAS_INIT(sunras_info, info);
  const int status = sunras_read_header(ctx.get(), &in, &info);  // with the GIL: the reads are Python's
  if (status != SUNRAS_OK) raise_failure(status, ctx.get());
  return facts_of(info, ctx.get(), false);
}

// The facts of a rasterfile (its bytes, or the file at a path), as a dict.
py::dict inspect(const py::object& source, bool is_path) {
  source_input from(source, is_path);
  const sunras_input in = from.input();
  const context ctx = make_context();
  SUNRAS_INIT(sunras_info, info);
  run_library(ctx, [&](sunras_ctx* c) { return sunras_inspect(c, &in, &info); });
  return facts_of(info, ctx.get(), true);
}

py::dict facts_of(const sunras_info& info, const sunras_ctx* ctx, bool examined) {
  py::list oddities;
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((info.oddities & bit) != 0) oddities.append(sunras_oddity_name(bit));
  }
  py::dict facts;
  facts["width"] = info.width;
  facts["height"] = info.height;
  facts["depth"] = info.depth;
  facts["length"] = info.length;
  facts["type"] = info.type;
  facts["maptype"] = info.maptype;
  facts["maplength"] = info.maplength;
  facts["kind"] = sunras_kind_name(info.kind);
  facts["layout"] = sunras_layout_name(info.layout);
  facts["map_grey"] = info.map_grey != 0;
  facts["colormap"] = colormap_array(ctx);
  facts["data_offset"] = info.data_offset;
  facts["raster_bytes"] = info.raster_bytes;
  facts["row_bytes"] = info.row_bytes;
  if (examined) {
    facts["data_bytes"] = info.data_bytes;
    facts["trailing_bytes"] = info.trailing_bytes;
  }
  facts["oddities"] = oddities;
  return facts;
}

// (indices, palette): the palette's samples as the picture's, one row a
// colour (three samples, or one for grey).
py::tuple quantize(const py::buffer& data, const std::string& samples, std::size_t width, std::size_t height,
                   std::size_t stride, int ncolors, bool dither) {
  if (ncolors < 1 || ncolors > SUNRAS_MAX_COLORS) {
    throw py::value_error("the number of colours must be 1 to " + std::to_string(SUNRAS_MAX_COLORS));
  }
  const py::buffer_info pixels = data.request();
  const sunras_picture picture = picture_of(pixels, samples, width, height, stride);
  if (picture.format == SUNRAS_FORMAT_BILEVEL8 || picture.format == SUNRAS_FORMAT_INDEX8) {
    throw py::value_error("only grey and colour pictures are reduced");
  }
  const auto h = static_cast<py::ssize_t>(height);
  const auto w = static_cast<py::ssize_t>(width);
  const bool wide_index = ncolors > 256;
  py::array indices = wide_index ? py::array(py::array_t<std::uint16_t>({h, w})) : py::array(py::array_t<std::uint8_t>({h, w}));
  void* out = indices.mutable_data();
  const bool grey = picture.format == SUNRAS_FORMAT_GREY8 || picture.format == SUNRAS_FORMAT_GREY16;
  const bool wide = picture.format == SUNRAS_FORMAT_GREY16 || picture.format == SUNRAS_FORMAT_RGB16;
  std::vector<std::uint8_t> colours(static_cast<std::size_t>(ncolors) * 3 * (wide ? 2 : 1));
  std::uint32_t entries = 0;
  const context ctx = make_context();
  run_library(ctx, [&](sunras_ctx* c) {
    return sunras_quantize(c, &picture, ncolors, dither ? 1 : 0, out, width * (wide_index ? 2 : 1),
                           static_cast<std::size_t>(indices.nbytes()), colours.data(), colours.size(), &entries);
  });
  const auto n = static_cast<py::ssize_t>(entries);
  const py::ssize_t per = grey ? 1 : 3;
  py::array palette = wide ? py::array(py::array_t<std::uint16_t>({n, per})) : py::array(py::array_t<std::uint8_t>({n, per}));
  const std::size_t sample = wide ? 2 : 1;
  auto* to = static_cast<std::uint8_t*>(palette.mutable_data());
  for (std::size_t i = 0; i < entries; ++i) {
    for (std::size_t a = 0; a < static_cast<std::size_t>(per); ++a) {
      std::memcpy(to + (i * static_cast<std::size_t>(per) + a) * sample, colours.data() + (3 * i + a) * sample, sample);
    }
  }
  return py::make_tuple(indices, palette);
}

}  // namespace

PYBIND11_MODULE(_sunras, m) {
  m.doc() = "The native part of sunras: rasterfiles written, read and inspected, colours reduced.";
  m.def("encode", &encode, py::arg("data"), py::arg("samples"), py::arg("width"), py::arg("height"),
        py::arg("stride"), py::arg("palette"), py::arg("rle"),
        "The rasterfile csunras writes for the picture in `data`, as bytes.");
  m.def("encode_into", &encode_into, py::arg("data"), py::arg("samples"), py::arg("width"), py::arg("height"),
        py::arg("stride"), py::arg("palette"), py::arg("rle"), py::arg("into"),
        "The rasterfile csunras writes for the picture, into the writable buffer `into`: the bytes written.");
  m.def("encode_to", &encode_to, py::arg("data"), py::arg("samples"), py::arg("width"), py::arg("height"),
        py::arg("stride"), py::arg("palette"), py::arg("rle"), py::arg("write"),
        "The rasterfile csunras writes for the picture, handed a block at a time to `write`: the bytes written.");
  m.def("encode_bound", &sunras_encode_bound, py::arg("width"), py::arg("height"),
        "The most bytes a rasterfile of a picture this size takes.");
  m.def("encode_pnm", &encode_pnm, py::arg("data"), py::arg("rle"),
        "The rasterfile csunras writes for the PNM image in `data`, as bytes.");
  m.def("decode_bytes", &decode_bytes, py::arg("data"), py::arg("out") = py::none(),
        "The picture of a rasterfile held in `data`: (kind, depth, type, pixels, colour map or None); "
        "the pixels in `out` when it is given.");
  m.def("decode_path", &decode_path, py::arg("path"), py::arg("out") = py::none(),
        "The picture of the rasterfile at `path`: (kind, depth, type, pixels, colour map or None); "
        "the pixels in `out` when it is given.");
  m.def("decode_for_pillow", &decode_for_pillow, py::arg("source"), py::arg("mode"), py::arg("is_path"),
        "The pixels of a rasterfile (a path, or its bytes) laid out as Pillow holds an image of `mode`.");
  m.def("is_rasterfile", &is_rasterfile, py::arg("prefix"), "Whether a file's first bytes are a rasterfile's.");
  m.def("read_header", &read_header, py::arg("readable"),
        "The header and colour map of the rasterfile a binary file object reads, as a dict.");
  m.def("inspect", &inspect, py::arg("source"), py::arg("is_path"),
        "The facts of a rasterfile (a path, or its bytes), as a dict.");
  m.def("quantize", &quantize, py::arg("data"), py::arg("samples"), py::arg("width"), py::arg("height"),
        py::arg("stride"), py::arg("colors"), py::arg("dither"),
        "The picture reduced to at most `colors` colours: (indices, palette).");
  m.attr("version") = sunras_version();
}
