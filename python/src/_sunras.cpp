// The Python binding's native part: arguments and results converted between
// Python and the library, the library's work done without the GIL, and the
// end of the process the library would make on a failure turned into a
// Python exception carrying the message the commands print.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>
#include <string>
#include <string_view>

#include "converter/converter.h"
#include "pillow_rows.h"
#include "quantizer/quantizer.h"
#include "support/platform.h"

namespace py = pybind11;

namespace {

// What the library's exit handler throws in place of ending the process.
struct library_exit {
  int status;
};

// The Python exception for a fatal message of the library.
[[noreturn]] void raise_failure(std::string_view message) {
  if (message == "out of memory" || message == "unable to create new pixrect") throw std::bad_alloc();
  if (message.starts_with("error ")) {
    PyErr_SetString(PyExc_OSError, std::string(message).c_str());
    throw py::error_already_set();
  }
  throw py::value_error(std::string(message));
}

// Runs f without the GIL, with the library's messages kept from standard
// error; a failure the library would end the process on raises instead.
template <class F>
decltype(auto) run_library(F&& f) {
  tvk_message_capture capture;
  try {
    py::gil_scoped_release release;
    return f();
  } catch (const library_exit&) {
    raise_failure(capture.fatal_message());
  }
}

// Closes a stream when it goes.
struct stream_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using stream = std::unique_ptr<std::FILE, stream_closer>;

// A read stream over a buffer's bytes, which must outlive it.
stream open_bytes(const py::buffer_info& bytes) {
  stream in(platform_open_memory(bytes.ptr, static_cast<std::size_t>(bytes.size * bytes.itemsize)));
  if (!in) throw std::bad_alloc();
  return in;
}

picture_samples samples_named(std::string_view name) {
  if (name == "bilevel") return picture_samples::bilevel;
  if (name == "grey8") return picture_samples::grey8;
  if (name == "grey16") return picture_samples::grey16;
  if (name == "rgb8") return picture_samples::rgb8;
  if (name == "rgb16") return picture_samples::rgb16;
  if (name == "indexed") return picture_samples::indexed;
  throw py::value_error("unknown sample layout: " + std::string(name));
}

// A picture over a buffer whose rows of `width` pixels lie `stride` bytes
// apart; the buffer must hold them all.
picture_view view_of(const py::buffer_info& data, std::string_view samples, std::size_t width,
                     std::size_t height, std::size_t stride) {
  picture_view v;
  v.samples = samples_named(samples);
  v.width = width;
  v.height = height;
  v.data = static_cast<const std::uint8_t*>(data.ptr);
  v.stride = stride;
  std::size_t pixel_bytes = 1;
  if (v.samples == picture_samples::grey16) pixel_bytes = 2;
  if (v.samples == picture_samples::rgb8) pixel_bytes = 3;
  if (v.samples == picture_samples::rgb16) pixel_bytes = 6;
  // The bytes from the buffer's first to past its last.
  std::size_t extent = data.size == 0 ? 0 : static_cast<std::size_t>(data.itemsize);
  for (std::size_t i = 0; i < data.shape.size(); ++i) {
    if (data.shape[i] > 0) extent += static_cast<std::size_t>((data.shape[i] - 1) * data.strides[i]);
  }
  if (height > 0 && (stride < width * pixel_bytes || (height - 1) * stride + width * pixel_bytes > extent)) {
    throw py::value_error("the buffer does not hold the picture's rows");
  }
  return v;
}

py::bytes encode(const py::buffer& data, const std::string& samples, std::size_t width, std::size_t height,
                 std::size_t stride, const py::object& palette, bool rle) {
  const py::buffer_info pixels = data.request();
  picture_view v = view_of(pixels, samples, width, height, stride);
  py::buffer_info colours;
  if (!palette.is_none()) {
    colours = palette.cast<py::buffer>().request();
    v.palette = {static_cast<const std::uint8_t*>(colours.ptr), static_cast<std::size_t>(colours.size * colours.itemsize)};
  }
  // Written straight into a bytes object as large as the most csunras can
  // write, then cut to what it wrote: pages never written cost nothing.
  const std::size_t bound = csunras_size_bound(width, height);
  if (bound > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
  if (result == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(result);
  char* buffer = PyBytes_AS_STRING(result);
  const std::ptrdiff_t written = run_library([&] {
    platform_memory_writer out(buffer, bound);
    csunras_write_picture(v, out.stream(), rle ? RT_BYTE_ENCODED : RT_STANDARD);
    return out.written();
  });
  if (written < 0) throw std::bad_alloc();  // the bound is the most that is written
  result = bytes.release().ptr();
  if (_PyBytes_Resize(&result, written) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(result);
}

// The rasterfile csunras writes for the PNM image in `data`, as bytes: read
// as from a pipe and converted in memory.
py::bytes encode_pnm(const py::buffer& data, bool rle) {
  const py::buffer_info pnm = data.request();
  const stream in = open_bytes(pnm);
  std::uint8_t* bytes = nullptr;
  const std::size_t size = run_library([&] {
    platform_memory_sink out;
    csunras_write_stream(in.get(), out.stream(), rle ? RT_BYTE_ENCODED : RT_STANDARD);
    std::size_t n = 0;
    bytes = out.take(&n);
    return n;
  });
  if (bytes == nullptr) throw std::bad_alloc();
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(bytes, &std::free);
  return py::bytes(reinterpret_cast<const char*>(bytes), static_cast<py::ssize_t>(size));
}

const char* kind_name(picture_kind kind) {
  switch (kind) {
    case picture_kind::bilevel: return "bilevel";
    case picture_kind::grey: return "grey";
    case picture_kind::indexed: return "indexed";
    case picture_kind::rgb: break;
  }
  return "rgb";
}

// A C-contiguous array of `shape` over fresh memory: from 1 MiB up a block
// of the platform's, on huge pages where the system has them (first
// touching fresh small pages, a fault every 4 KiB, can cost more than
// decoding into them), released with the array.
template <class T>
py::array_t<T> fresh_array(const std::vector<py::ssize_t>& shape) {
  std::size_t bytes = sizeof(T);
  for (const py::ssize_t n : shape) bytes *= static_cast<std::size_t>(n);
  if (bytes < (std::size_t{1} << 20)) return py::array_t<T>(shape);
  void* block = platform_allocate_block(bytes);
  if (block == nullptr) throw std::bad_alloc();
  py::capsule owner(block, [](void* p) { platform_free_block(p); });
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
py::array picture_array(const raster_picture& picture, const py::object& out) {
  const auto h = static_cast<py::ssize_t>(picture.height());
  const auto w = static_cast<py::ssize_t>(picture.width());
  if (picture.kind == picture_kind::bilevel) return pixels_array<bool>({h, w}, out);
  if (picture.kind == picture_kind::rgb) return pixels_array<std::uint8_t>({h, w, py::ssize_t{3}}, out);
  return pixels_array<std::uint8_t>({h, w}, out);
}

py::object colormap_array(const raster_picture& picture) {
  if (picture.kind != picture_kind::indexed) return py::none();
  const auto n = static_cast<py::ssize_t>(picture.map.length);
  py::array_t<std::uint8_t> colours({n, py::ssize_t{3}});
  auto entries = colours.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    for (py::ssize_t a = 0; a < 3; ++a) entries(i, a) = picture.map.map[static_cast<std::size_t>(a)][static_cast<std::size_t>(i)];
  }
  return colours;
}

// The picture of the rasterfile on `in`: (kind, depth, type, pixels,
// colour map or None), the pixels in `out` when it is given.
py::tuple decode_stream(std::FILE* in, const py::object& out) {
  const raster_picture picture = run_library([&] { return dsunras_read_header(in); });
  py::array pixels = picture_array(picture, out);
  auto* data = static_cast<std::uint8_t*>(pixels.mutable_data());
  run_library([&] { dsunras_read_picture(in, picture, data, picture.row_bytes()); });
  const raster_header& header = picture.header;
  return py::make_tuple(kind_name(picture.kind), header.depth, header.type, pixels, colormap_array(picture));
}

py::tuple decode_bytes(const py::buffer& data, const py::object& out) {
  const py::buffer_info bytes = data.request();
  const stream in = open_bytes(bytes);
  return decode_stream(in.get(), out);
}

stream open_path(const std::string& path) {
  stream in(platform_open_read(path.c_str()));
  if (!in) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  return in;
}

py::tuple decode_path(const std::string& path, const py::object& out) {
  const stream in = open_path(path);
  return decode_stream(in.get(), out);
}

// The rasterfile at the path `source` (when `is_path`), or in its bytes, in
// Pillow's own layout of a picture in `mode` ("1", "L", "P" or "RGB", as the
// plugin chose it from the header; see pillow_rows.h). The array's memory
// becomes the image's, so nothing is copied after decoding.
py::array decode_for_pillow(const py::object& source, const std::string& mode, bool is_path) {
  stream in;
  py::buffer_info bytes;
  if (is_path) {
    in = open_path(source.cast<std::string>());
  } else {
    bytes = source.cast<py::buffer>().request();
    in = open_bytes(bytes);
  }
  const raster_picture picture = run_library([&] { return dsunras_read_header(in.get()); });
  const std::optional<pillow_mode> as = pillow_mode_named(mode);
  if (!as || !pillow_mode_fits(picture, *as)) throw py::value_error("the rasterfile is not of mode " + mode);
  const auto h = static_cast<py::ssize_t>(picture.height());
  const auto w = static_cast<py::ssize_t>(picture.width());
  py::array pixels = *as == pillow_mode::rgb ? py::array(fresh_array<std::uint8_t>({h, w, py::ssize_t{4}}))
                                             : py::array(fresh_array<std::uint8_t>({h, w}));
  auto* data = static_cast<std::uint8_t*>(pixels.mutable_data());
  run_library([&] { pillow_read_rows(in.get(), picture, *as, data); });
  return pixels;
}

// (indices, palette): the palette's samples as the picture's, one row a
// colour (three samples, or one for grey).
py::tuple quantize(const py::buffer& data, const std::string& samples, std::size_t width, std::size_t height,
                   std::size_t stride, int ncolors, bool dither) {
  if (ncolors < 1 || ncolors > kMaxPaletteColors) {
    throw py::value_error("the number of colours must be 1 to " + std::to_string(kMaxPaletteColors));
  }
  const py::buffer_info pixels = data.request();
  const picture_view v = view_of(pixels, samples, width, height, stride);
  if (v.samples == picture_samples::bilevel || v.samples == picture_samples::indexed) {
    throw py::value_error("only grey and colour pictures are reduced");
  }
  const auto h = static_cast<py::ssize_t>(height);
  const auto w = static_cast<py::ssize_t>(width);
  const bool wide_index = ncolors > 256;
  py::array indices = wide_index ? py::array(py::array_t<std::uint16_t>({h, w})) : py::array(py::array_t<std::uint8_t>({h, w}));
  auto* out = static_cast<std::uint8_t*>(indices.mutable_data());
  const std::vector<pixel> palette =
      run_library([&] { return quantize_picture(v, ncolors, dither, out, width * (wide_index ? 2 : 1)); });
  const bool grey = v.samples == picture_samples::grey8 || v.samples == picture_samples::grey16;
  const bool wide = v.samples == picture_samples::grey16 || v.samples == picture_samples::rgb16;
  const auto n = static_cast<py::ssize_t>(palette.size());
  py::array colours = wide ? py::array(py::array_t<std::uint16_t>({n, py::ssize_t{grey ? 1 : 3}}))
                           : py::array(py::array_t<std::uint8_t>({n, py::ssize_t{grey ? 1 : 3}}));
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const std::uint32_t s[3] = {palette[i].r, palette[i].g, palette[i].b};
    for (std::size_t a = 0; a < (grey ? 1u : 3u); ++a) {
      const std::uint32_t value = grey ? palette[i].b : s[a];
      auto* at = static_cast<std::uint8_t*>(colours.mutable_data(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(a)));
      if (wide) {
        const auto v16 = static_cast<std::uint16_t>(value);
        std::memcpy(at, &v16, 2);
      } else {
        *at = static_cast<std::uint8_t>(value);
      }
    }
  }
  return py::make_tuple(indices, colours);
}

}  // namespace

PYBIND11_MODULE(_sunras, m) {
  m.doc() = "The native part of sunras: rasterfiles written and read, colours reduced.";
  // The library ends the process on a failure; here that becomes an
  // exception, which run_library turns into a Python one.
  tvk_set_exit_handler([](int status) { throw library_exit{status}; });

  m.def("encode", &encode, py::arg("data"), py::arg("samples"), py::arg("width"), py::arg("height"),
        py::arg("stride"), py::arg("palette"), py::arg("rle"),
        "The rasterfile csunras writes for the picture in `data`, as bytes.");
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
  m.def("quantize", &quantize, py::arg("data"), py::arg("samples"), py::arg("width"), py::arg("height"),
        py::arg("stride"), py::arg("colors"), py::arg("dither"),
        "The picture reduced to at most `colors` colours: (indices, palette).");
  m.attr("version") = tvk_version();
}
