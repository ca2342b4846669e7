// A Windows Imaging Component codec for Sun rasterfiles (sunras_wic.dll),
// over libsunras's C API, linked in: WIC finds it through the registry by
// the rasterfile's magic number, so Explorer's thumbnails and previews,
// Windows Photo Viewer and every program built on WIC read rasterfiles, and
// those that save through WIC write them with csunras's bytes.
//
// The decoder gives one frame in the picture's own pixel format (black and
// white, 8-bit grey, 8-bit indexed with the colour map as its palette, or
// 24-bit BGR) and decodes only the rows a CopyPixels call asks for. Every
// call is free-threaded, returns an HRESULT and lets no exception out.
#include <sunras/sunras.h>

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "sunras_formats.h"
#include "sunras_wic.h"

namespace {

// Objects alive and locks held, for DllCanUnloadNow.
std::atomic<long> g_objects{0};

// Owns one reference to a COM object. Building it from a raw pointer takes over a reference the
// caller already holds and adds none, while copying adds one. Assignment is deleted, so a held
// pointer changes through reset or put.
template <class T>
class com_ptr {
 public:
  com_ptr() = default;
  explicit com_ptr(T* p) noexcept : p_(p) {}
  com_ptr(const com_ptr& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  com_ptr& operator=(const com_ptr&) = delete;
  ~com_ptr() { reset(); }
  void reset(T* p = nullptr) noexcept {
    if (p_ != nullptr) p_->Release();
    p_ = p;
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  // For out parameters: the held object is released first, so a call that writes a new pointer
  // through the result does not leak the old one.
  T** put() noexcept {
    reset();
    return &p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The reference count every object here shares; `T` names the interfaces
// it answers QueryInterface for.
template <class Self, class... Interfaces>
class com_object : public Interfaces... {
 public:
  // Counts every object, class factories included, so DllCanUnloadNow answers S_FALSE while one is
  // alive.
  com_object() noexcept { ++g_objects; }
  virtual ~com_object() { --g_objects; }
  com_object(const com_object&) = delete;
  com_object& operator=(const com_object&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // IUnknown is reached through the first interface, so every query for it on one object gives
    // the same pointer. COM compares those pointers to tell whether two interfaces belong to one
    // object.
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(static_cast<first_interface*>(this));
    } else {
      (find<Interfaces>(iid, out) || ...);
    }
    // The fold above stops at the first interface that matches; if none did, the pointer is still
    // the null stored at the start. The reference is added only after a match.
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is taken from the decrement itself and kept in a local, because the object, and
    // refs_ with it, may be gone by the return.
    const ULONG left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

  // A new object with one reference, or null where memory ran out.
  template <class... Args>
  static Self* create(Args&&... args) noexcept {
    // Only a failed allocation becomes null here. The function is noexcept, so a constructor that
    // threw would end the process; constructors of these classes must not throw.
    return new (std::nothrow) Self(std::forward<Args>(args)...);
  }

 private:
  using first_interface = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  template <class I>
  bool find(REFIID iid, void** out) {
    // The cast after this test matters: with several bases each interface has its own address
    // within the object, and static_cast to the matched type yields the right one.
    if (iid != __uuidof(I)) return false;
    *out = static_cast<I*>(this);
    return true;
  }
  // Starts at one, the reference that create hands to its caller. Whoever calls create must pass
  // it on or release it.
  std::atomic<ULONG> refs_{1};
};

// What the library's status means to WIC.
HRESULT hresult_of(int status, bool header) {
  switch (status) {
    case SUNRAS_OK: return S_OK;
    case SUNRAS_ERROR_NOT_RECOGNISED: return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    case SUNRAS_ERROR_INVALID: return header ? WINCODEC_ERR_BADHEADER : WINCODEC_ERR_BADIMAGE;
    case SUNRAS_ERROR_UNSUPPORTED: return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // A limit the library refuses to exceed is reported the same way as memory running out.
    case SUNRAS_ERROR_LIMIT:
    case SUNRAS_ERROR_NO_MEMORY: return E_OUTOFMEMORY;
    case SUNRAS_ERROR_READ: return WINCODEC_ERR_STREAMREAD;
    case SUNRAS_ERROR_WRITE: return WINCODEC_ERR_STREAMWRITE;
    case SUNRAS_ERROR_ARGUMENT: return E_INVALIDARG;
    default: return E_FAIL;
  }
}

// The file a stream reads, where it says (a stream over a file gives its
// name) and the file of that name has the stream's size: its name in UTF-8,
// else empty; and the stream's size.
std::string file_of(IStream* stream, std::uint64_t& size) {
  STATSTG st{};
  // With STATFLAG_DEFAULT the name comes back in memory the caller must free, hence the
  // CoTaskMemFree below. On failure `size` is left as the caller set it.
  if (FAILED(stream->Stat(&st, STATFLAG_DEFAULT))) return {};
  size = st.cbSize.QuadPart;
  std::string name;
  if (st.pwcsName != nullptr) {
    WIN32_FILE_ATTRIBUTE_DATA file{};
    // A stream's name alone is not enough: it may lead to nothing from the current directory, or
    // to a directory. The name is kept only if it opens onto a file whose size, joined from two
    // 32-bit halves, equals the stream's; a high half of 1 and a low half of 0 make 4294967296
    // bytes.
    if (GetFileAttributesExW(st.pwcsName, GetFileExInfoStandard, &file) &&
        (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (std::uint64_t{file.nFileSizeHigh} << 32 | file.nFileSizeLow) == st.cbSize.QuadPart) {
      // A length of -1 makes the count include the closing null. The name a.ras gives n = 6: the
      // string is sized to 6 for the conversion, then cut to 5. A failure gives 0 and an empty
      // name gives 1, and both leave `name` empty.
      const int n = WideCharToMultiByte(CP_UTF8, 0, st.pwcsName, -1, nullptr, 0, nullptr, nullptr);
      if (n > 1) {
        name.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, st.pwcsName, -1, name.data(), n, nullptr, nullptr);
        name.resize(static_cast<std::size_t>(n - 1));
      }
    }
    CoTaskMemFree(st.pwcsName);
  }
  return name;
}

// The whole of a stream, from its start: as much as it holds, whatever a
// header says, read a megabyte at a time.
HRESULT read_all(IStream* stream, std::vector<std::uint8_t>& bytes) {
  LARGE_INTEGER zero{};
  // Matching the pattern or an earlier reader may have moved the stream, so its position on entry
  // is not relied on.
  if (HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr); FAILED(hr)) return hr;
  constexpr std::size_t kStep = std::size_t{1} << 20;
  std::size_t held = 0;
  for (;;) {
    // Room for one more step is made past what is held. Growing the vector may throw bad_alloc,
    // which picture_source::open catches.
    bytes.resize(held + kStep);
    ULONG got = 0;
    const HRESULT hr = stream->Read(bytes.data() + held, static_cast<ULONG>(kStep), &got);
    if (FAILED(hr)) return WINCODEC_ERR_STREAMREAD;
    held += got;
    // A short read is not the end; only a read that yields nothing is. A stream of 1572864 bytes
    // that fills each request gives 1048576, then 524288, then 0, and the buffer, by then 2621440
    // bytes long, is cut back to 1572864.
    if (got == 0) break;
  }
  bytes.resize(held);
  bytes.shrink_to_fit();
  return S_OK;
}

// The output callback Commit gives to sunras_encode, with the IStream as `user`. It returns 0 once
// all `size` bytes are written and -1 on failure.
int write_stream(void* user, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // IStream::Write counts in 32 bits, so a larger size_t is passed on in pieces of at most 1
    // GiB.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    ULONG put = 0;
    // A write that succeeds but takes no bytes counts as a failure, since the loop would otherwise
    // never end. A partial write is carried on from where it stopped.
    if (FAILED(static_cast<IStream*>(user)->Write(p, chunk, &put)) || put == 0) return -1;
    p += put;
    size -= put;
  }
  return 0;
}

HRESULT seek_to(IStream* stream, std::uint64_t at) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at);
  return stream->Seek(to, STREAM_SEEK_SET, nullptr);
}

// A relative seek of zero moves nothing and reports where the stream stands. QueryCapability pairs
// this with seek_to to put the stream back.
HRESULT position_of(IStream* stream, std::uint64_t& at) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER now{};
  const HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &now);
  at = now.QuadPart;
  return hr;
}

struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
struct rows_deleter {
  void operator()(sunras_rows* r) const noexcept { sunras_rows_close(r); }
};

// Gives an empty pointer when the factory can't be made, for instance on a thread where COM is not
// initialised, so callers must test the result before using it.
com_ptr<IWICImagingFactory> imaging_factory() {
  com_ptr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.put())))) {
    factory.reset();
  }
  return factory;
}

// What a rasterfile has none of (metadata, a thumbnail, a preview): no
// object, and why.
template <class T>
HRESULT none(T** out, HRESULT why) {
  // The out pointer is cleared even though the call fails, so a caller that looks at it regardless
  // finds null.
  if (out != nullptr) *out = nullptr;
  return why;
}

// Shared by the decoder and the encoder, so that both name the same container.
HRESULT container_format(GUID* format) {
  if (format == nullptr) return E_INVALIDARG;
  *format = GUID_ContainerFormatSunras;
  return S_OK;
}

// Having no colour contexts is a success with a count of zero, unlike metadata and thumbnails,
// which fail through none().
HRESULT no_colour_contexts(UINT* actual) {
  if (actual == nullptr) return E_INVALIDARG;
  *actual = 0;
  return S_OK;
}

// What WIC's registry says of one of our components, as the interface asked.
template <class Info>
HRESULT component_info(REFCLSID clsid, REFIID iid, Info** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = nullptr;
  const com_ptr<IWICImagingFactory> factory = imaging_factory();
  if (!factory) return WINCODEC_ERR_COMPONENTNOTFOUND;
  com_ptr<IWICComponentInfo> component;
  if (HRESULT hr = factory->CreateComponentInfo(clsid, component.put()); FAILED(hr)) return hr;
  // The reference this adds belongs to the caller; the one in `component` is dropped on return.
  return component->QueryInterface(iid, reinterpret_cast<void**>(info));
}

// ---- Decoding ------------------------------------------------------------------

// The picture a decoder was given, shared with its frame: the stream, the
// file's facts and its rows, opened again from the stream's start for a
// row before the last one read.
class picture_source {
 public:
  HRESULT open(IStream* stream) {
    std::lock_guard lock(mutex_);
    if (stream == nullptr) return E_INVALIDARG;
    // A source is opened once. While rows are open a second Initialize is refused, because frames
    // already handed out refer to this same object.
    if (rows_) return WINCODEC_ERR_WRONGSTATE;
    ctx_.reset(sunras_ctx_new());
    if (!ctx_) return E_OUTOFMEMORY;
    // A stream over a file is read from the file itself, where rows of
    // the standard layout are read where they lie; another stream is held
    // whole, from its start wherever matching its pattern left it.
    try {
      std::uint64_t size = 0;
      path_ = file_of(stream, size);
      if (path_.empty()) {
        // file_ then holds the bytes that every later open_rows reads, so the stream itself is not
        // needed again.
        if (HRESULT hr = read_all(stream, file_); FAILED(hr)) return hr;
        size = file_.size();
      }
      input_bytes_ = size;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // The header and map from rows opened in the picture's own samples,
    // then the rows again in the format its kind is given in.
    format_ = SUNRAS_FORMAT_NATIVE;
    if (HRESULT hr = open_rows(); FAILED(hr)) return hr;
    const sunras_info& info = info_;
    // Rows in the standard layout that the file cannot hold are refused
    // before memory is taken for one, as dsunras refuses them.
    if (info.type != SUNRAS_TYPE_BYTE_ENCODED && input_bytes_ < info.data_offset + info.raster_bytes) {
      return WINCODEC_ERR_BADIMAGE;
    }
    // An indexed picture whose map the library reports as grey is given as plain 8-bit grey. Its
    // palette_ stays empty, so CopyPalette on the frame answers that there is none.
    const bool grey = info.kind == SUNRAS_KIND_GREY || (info.kind == SUNRAS_KIND_INDEXED && info.map_grey != 0);
    if (info.kind == SUNRAS_KIND_BILEVEL) {
      format_ = SUNRAS_FORMAT_BILEVEL8;
      pixel_format_ = GUID_WICPixelFormatBlackWhite;
    } else if (grey) {
      format_ = SUNRAS_FORMAT_GREY8;
      pixel_format_ = GUID_WICPixelFormat8bppGray;
    } else if (info.kind == SUNRAS_KIND_INDEXED) {
      // The rows already open are in the native format, so this choice saves the second open at
      // the end.
      format_ = SUNRAS_FORMAT_NATIVE;
      pixel_format_ = GUID_WICPixelFormat8bppIndexed;
      std::uint32_t entries = 0;
      const std::uint8_t* map = sunras_colormap(ctx_.get(), &entries);
      try {
        for (std::uint32_t i = 0; i < entries; ++i) {
          // Packs an entry as WICColor wants it, with full alpha on top: map bytes 0x12, 0x34,
          // 0x56 become 0xff123456.
          palette_.push_back(0xff000000u | std::uint32_t{map[3 * i]} << 16 | std::uint32_t{map[3 * i + 1]} << 8 | map[3 * i + 2]);
        }
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    } else {
      format_ = SUNRAS_FORMAT_RGB8;
      pixel_format_ = GUID_WICPixelFormat24bppBGR;
    }
    // This has to follow the choice of format_, since the bytes in a row depend on it; copy sizes
    // its row buffer from the result.
    row_bytes_ = sunras_row_size(&info, format_);
    if (row_bytes_ == SIZE_MAX) return E_OUTOFMEMORY;
    // For the other kinds the format has changed since the first open, so the rows are opened
    // again to deliver samples in the new one.
    return format_ == SUNRAS_FORMAT_NATIVE ? S_OK : open_rows();
  }

  bool opened() const {
    // Taking the lock makes a caller on another thread wait for an open in progress instead of
    // seeing it half done.
    std::lock_guard lock(mutex_);
    return static_cast<bool>(rows_);
  }
  // Frames are made only after opened() has answered true, and the header's width and height have
  // been stored by then.
  UINT width() const { return static_cast<UINT>(info_.width); }
  UINT height() const { return static_cast<UINT>(info_.height); }
  const GUID& pixel_format() const { return pixel_format_; }
  const std::vector<std::uint32_t>& palette() const { return palette_; }

  // Rows of the rectangle into `out`, a row every `stride` bytes, in the
  // frame's pixel format.
  HRESULT copy(const WICRect& r, UINT stride, UINT size, BYTE* out) {
    // All frames of a decoder share one context, one row reader, next_row_ and the row_ buffer, so
    // copies run one at a time.
    std::lock_guard lock(mutex_);
    if (!rows_) return WINCODEC_ERR_NOTINITIALIZED;
    const bool bits = format_ == SUNRAS_FORMAT_BILEVEL8;
    const std::uint64_t bytes_per_pixel = format_ == SUNRAS_FORMAT_RGB8 ? 3 : 1;
    // The bytes one output row needs, computed in 64 bits. Ten pixels take (10 + 7) / 8 = 2 bytes
    // in black and white, 30 in BGR and 10 in grey or indexed. The width is known not to be
    // negative, because CopyPixels checks the rectangle first.
    const std::uint64_t line = bits ? (std::uint64_t{static_cast<UINT>(r.Width)} + 7) / 8 : bytes_per_pixel * static_cast<UINT>(r.Width);
    // An empty rectangle succeeds before the buffer is looked at. It also has to leave here
    // because the size check below subtracts one from the height.
    if (r.Width == 0 || r.Height == 0) return S_OK;
    if (stride < line) return E_INVALIDARG;
    if (out == nullptr) return E_INVALIDARG;
    // The last row needs only its pixels, not a full stride. Four rows of 30 bytes at a stride of
    // 32 need 32 * 3 + 30 = 126 bytes, not 128.
    if (std::uint64_t{stride} * static_cast<UINT>(r.Height - 1) + line > size) return WINCODEC_ERR_INSUFFICIENTBUFFER;
    try {
      // Holds a whole picture row even for a narrow rectangle: rows are decoded at full width and
      // the wanted columns are cut out afterwards.
      row_.resize(row_bytes_);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    for (INT i = 0; i < r.Height; ++i) {
      const auto y = static_cast<std::uint32_t>(r.Y + i);
      // Rows are read forwards only. After rows 0 to 99, next_row_ is 100: asking for row 40 opens
      // the rows again from the start, while asking for row 150 goes straight to the read. Copying
      // from top to bottom therefore avoids repeated decoding.
      if (y < next_row_) {
        if (HRESULT hr = open_rows(); FAILED(hr)) return hr;
      }
      if (const int status = sunras_rows_read(ctx_.get(), rows_.get(), y, 1, row_.data(), row_bytes_, row_bytes_);
          status != SUNRAS_OK) {
        return hresult_of(status, false);
      }
      next_row_ = y + 1;
      BYTE* o = out + static_cast<std::size_t>(stride) * static_cast<std::size_t>(i);
      const std::size_t x0 = static_cast<UINT>(r.X);
      const std::size_t w = static_cast<UINT>(r.Width);
      if (bits) {
        // Eight pixels a byte, the leftmost in the high bit, 1 white.
        std::memset(o, 0, static_cast<std::size_t>(line));
        for (std::size_t x = 0; x < w; ++x) {
          // Each sample is a byte, nonzero for white, and the output was cleared first, so only
          // white pixels need a bit. Pixel 10 goes to byte 10 >> 3 = 1 with the mask 0x80 >> 2 =
          // 0x20. Bits are counted from the rectangle's left edge, not the picture's.
          if (row_[x0 + x] != 0) o[x >> 3] = static_cast<BYTE>(o[x >> 3] | 0x80u >> (x & 7));
        }
      } else if (format_ == SUNRAS_FORMAT_RGB8) {
        // The library gives red, green, blue and WIC wants blue, green, red, so the outer two
        // bytes of each pixel change places.
        const std::uint8_t* in = row_.data() + 3 * x0;
        for (std::size_t x = 0; x < w; ++x) {
          o[3 * x] = in[3 * x + 2];
          o[3 * x + 1] = in[3 * x + 1];
          o[3 * x + 2] = in[3 * x];
        }
      } else {
        // Grey and indexed samples are both one byte a pixel and need no change.
        std::memcpy(o, row_.data() + x0, w);
      }
    }
    return S_OK;
  }

 private:
  // Opens the rows from the start of the input in the current format_, closing earlier ones first.
  // It takes no lock itself: open and copy call it with mutex_ held, and std::mutex can't be
  // locked twice by one thread.
  HRESULT open_rows() {
    rows_.reset();
    SUNRAS_INIT(sunras_input, in);
    // Either path_ or file_ is the input, settled once by open, so a reopen reads the same source
    // as the first time.
    if (!path_.empty()) {
      in.path = path_.c_str();
    } else {
      in.data = file_.data();
      in.size = file_.size();
    }
    sunras_rows* rows = nullptr;
    SUNRAS_INIT(sunras_info, info);
    const int status = sunras_rows_open(ctx_.get(), &in, format_, &info, &rows);
    info_ = info;
    if (status != SUNRAS_OK) return hresult_of(status, true);
    rows_.reset(rows);
    next_row_ = 0;
    return S_OK;
  }

  // Mutable so that opened(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::unique_ptr<sunras_ctx, ctx_deleter> ctx_;
  std::string path_;                // the file the stream reads, where it is one
  std::vector<std::uint8_t> file_;  // else the stream's bytes
  std::uint64_t input_bytes_ = 0;
  // Declared after ctx_, path_ and file_ and so destroyed before them: the rows are closed while
  // the context and the input they were opened with still exist. Keep this order.
  std::unique_ptr<sunras_rows, rows_deleter> rows_;
  // The lowest row that can be read without opening the rows again.
  std::uint32_t next_row_ = 0;
  sunras_info info_{};
  int format_ = SUNRAS_FORMAT_RGB8;
  GUID pixel_format_ = GUID_WICPixelFormat24bppBGR;
  std::size_t row_bytes_ = 0;
  std::vector<std::uint32_t> palette_;  // 0xAARRGGBB
  std::vector<std::uint8_t> row_;
};

HRESULT fill_palette(IWICPalette* palette, const std::vector<std::uint32_t>& colours) {
  if (palette == nullptr) return E_INVALIDARG;
  // InitializeCustom takes a pointer to non-const colours, so it gets a copy. Making the copy may
  // throw bad_alloc, which the caller catches.
  std::vector<WICColor> copy(colours.begin(), colours.end());
  return palette->InitializeCustom(copy.data(), static_cast<UINT>(copy.size()));
}

// The one frame of a rasterfile. Its source_ lives inside the decoder, so the frame holds a
// reference to the decoder and stays usable after the caller has released that. The decoder keeps
// no pointer back, so there is no cycle.
class frame_decode final : public com_object<frame_decode, IWICBitmapFrameDecode> {
 public:
  explicit frame_decode(IUnknown* owner, picture_source& source) noexcept : owner_(owner), source_(source) {
    owner_->AddRef();
  }
  // This may be the decoder's last reference and destroy source_ with it, so nothing may use
  // source_ after this.
  ~frame_decode() override { owner_->Release(); }

  STDMETHODIMP GetSize(UINT* width, UINT* height) override {
    if (width == nullptr || height == nullptr) return E_INVALIDARG;
    *width = source_.width();
    *height = source_.height();
    return S_OK;
  }
  STDMETHODIMP GetPixelFormat(WICPixelFormatGUID* format) override {
    if (format == nullptr) return E_INVALIDARG;
    *format = source_.pixel_format();
    return S_OK;
  }
  // Rasterfiles say nothing of their resolution: the screen's.
  STDMETHODIMP GetResolution(double* x, double* y) override {
    if (x == nullptr || y == nullptr) return E_INVALIDARG;
    *x = *y = 96.0;
    return S_OK;
  }
  STDMETHODIMP CopyPalette(IWICPalette* palette) override {
    // Only a picture given as indexed has filled palette_; for the other formats there is nothing
    // to copy.
    if (source_.palette().empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    try {
      return fill_palette(palette, source_.palette());
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* out) override {
    WICRect whole{0, 0, static_cast<INT>(source_.width()), static_cast<INT>(source_.height())};
    const WICRect r = rect != nullptr ? *rect : whole;
    // Negative values are ruled out first, which makes the casts exact. The extent is then
    // compared with what is left beyond the origin, so X + Width is never computed and can't
    // overflow. In a picture 100 wide, X = 90 with Width = 20 fails since 20 > 10.
    if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || static_cast<UINT>(r.X) > source_.width() ||
        static_cast<UINT>(r.Width) > source_.width() - static_cast<UINT>(r.X) || static_cast<UINT>(r.Y) > source_.height() ||
        static_cast<UINT>(r.Height) > source_.height() - static_cast<UINT>(r.Y)) {
      return E_INVALIDARG;
    }
    return source_.copy(r, stride, size, out);
  }
  STDMETHODIMP GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
    return none(reader, WINCODEC_ERR_UNSUPPORTEDOPERATION);
  }
  STDMETHODIMP GetColorContexts(UINT, IWICColorContext**, UINT* actual) override { return no_colour_contexts(actual); }
  STDMETHODIMP GetThumbnail(IWICBitmapSource** thumbnail) override { return none(thumbnail, WINCODEC_ERR_CODECNOTHUMBNAIL); }

 private:
  IUnknown* owner_;  // the decoder, kept while the frame lives
  picture_source& source_;
};

class decoder final : public com_object<decoder, IWICBitmapDecoder> {
 public:
  STDMETHODIMP QueryCapability(IStream* stream, DWORD* capability) override {
    if (stream == nullptr || capability == nullptr) return E_INVALIDARG;
    *capability = 0;
    std::uint64_t at = 0;
    if (HRESULT hr = position_of(stream, at); FAILED(hr)) return hr;
    unsigned char magic[4] = {};
    ULONG got = 0;
    const HRESULT hr = stream->Read(magic, 4, &got);
    // The position is restored before the read's result is looked at, so the stream goes back even
    // when reading failed.
    seek_to(stream, at);
    if (FAILED(hr)) return hr;
    // A stream shorter than four bytes is not an error: the capability stays 0 and the call
    // succeeds, which tells WIC the picture is not for this decoder.
    if (got == 4 && sunras_identify(magic, 4) == SUNRAS_FILE_RASTER) {
      *capability = WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages;
    }
    return S_OK;
  }
  // The cache option is ignored: the header and any colour map are read at once, and pixels wait
  // for CopyPixels. The catch-all keeps every exception from crossing the COM boundary.
  STDMETHODIMP Initialize(IStream* stream, WICDecodeOptions) override {
    try {
      return source_.open(stream);
    } catch (...) {
      return E_FAIL;
    }
  }
  STDMETHODIMP GetContainerFormat(GUID* format) override { return container_format(format); }
  STDMETHODIMP GetDecoderInfo(IWICBitmapDecoderInfo** info) override {
    return component_info(CLSID_SunrasDecoder, IID_IWICBitmapDecoderInfo, info);
  }
  // The colour map is offered by the frame, not by the container.
  STDMETHODIMP CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
  STDMETHODIMP GetMetadataQueryReader(IWICMetadataQueryReader** reader) override {
    return none(reader, WINCODEC_ERR_UNSUPPORTEDOPERATION);
  }
  STDMETHODIMP GetPreview(IWICBitmapSource** preview) override { return none(preview, WINCODEC_ERR_UNSUPPORTEDOPERATION); }
  STDMETHODIMP GetColorContexts(UINT, IWICColorContext**, UINT* actual) override { return no_colour_contexts(actual); }
  STDMETHODIMP GetThumbnail(IWICBitmapSource** thumbnail) override { return none(thumbnail, WINCODEC_ERR_CODECNOTHUMBNAIL); }
  STDMETHODIMP GetFrameCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    if (!source_.opened()) return WINCODEC_ERR_NOTINITIALIZED;
    *count = 1;
    return S_OK;
  }
  STDMETHODIMP GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
    if (frame == nullptr) return E_INVALIDARG;
    *frame = nullptr;
    // Until a stream has been opened this answer comes before the index is judged, whatever index
    // is asked for.
    if (!source_.opened()) return WINCODEC_ERR_NOTINITIALIZED;
    if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
    *frame = frame_decode::create(static_cast<IWICBitmapDecoder*>(this), source_);
    // The reference from create goes to the caller. Each call makes a new frame, and all of them
    // read through the same source_.
    return *frame != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  picture_source source_;
};

// ---- Encoding ------------------------------------------------------------------

// The pixels of a frame being written, held whole: the kind of rasterfile
// csunras writes depends on all of them.
struct held_picture {
  // A width of 0 means that no size has been set yet; write_rows, write_source and the frame's
  // Commit test for it.
  UINT width = 0, height = 0;
  GUID format = GUID_WICPixelFormat24bppBGR;
  // Black and white is held at one byte a pixel, not packed, so a row ten pixels wide takes 10
  // bytes here.
  std::vector<std::uint8_t> pixels;  // in the library's format, a row after another
  std::vector<std::uint8_t> palette;  // 8bppIndexed: red, green, blue an entry
  // Also the index of the next row to fill. Once it is above 0 the size and the pixel format are
  // fixed, because `pixels` is laid out by them.
  UINT rows_written = 0;
  // Set by the frame's Commit and required by the encoder's, which does the actual writing.
  bool committed = false;
};

// SetPixelFormat and write_source let only four formats into a held picture, so what falls through
// to the end is 24-bit BGR, which write_rows has already turned into RGB order.
int library_format(const GUID& format) {
  if (format == GUID_WICPixelFormat8bppGray) return SUNRAS_FORMAT_GREY8;
  if (format == GUID_WICPixelFormatBlackWhite) return SUNRAS_FORMAT_BILEVEL8;
  if (format == GUID_WICPixelFormat8bppIndexed) return SUNRAS_FORMAT_INDEX8;
  return SUNRAS_FORMAT_RGB8;
}

// Collects size, format, palette and rows in the encoder's held_picture and writes nothing to the
// stream. The picture lives inside the encoder, so the frame holds a reference to it, as the
// decoding frame does with its decoder.
class frame_encode final : public com_object<frame_encode, IWICBitmapFrameEncode> {
 public:
  frame_encode(IUnknown* owner, held_picture& picture) noexcept : owner_(owner), picture_(picture) { owner_->AddRef(); }
  ~frame_encode() override { owner_->Release(); }

  STDMETHODIMP Initialize(IPropertyBag2*) override { return S_OK; }
  STDMETHODIMP SetSize(UINT width, UINT height) override {
    // The upper bound keeps both sides within the signed INT that WICRect uses.
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return E_INVALIDARG;
    if (picture_.rows_written != 0) return WINCODEC_ERR_WRONGSTATE;
    picture_.width = width;
    picture_.height = height;
    return S_OK;
  }
  STDMETHODIMP SetResolution(double, double) override { return S_OK; }
  // The formats a rasterfile holds as they are; any other is asked for as
  // 24-bit BGR, which the caller converts to.
  STDMETHODIMP SetPixelFormat(WICPixelFormatGUID* format) override {
    if (format == nullptr) return E_INVALIDARG;
    if (picture_.rows_written != 0) return WINCODEC_ERR_WRONGSTATE;
    // The substitute is written back through the caller's own variable, which is how WIC tells it
    // what to deliver; the call still succeeds.
    if (*format != GUID_WICPixelFormat8bppGray && *format != GUID_WICPixelFormatBlackWhite &&
        *format != GUID_WICPixelFormat8bppIndexed) {
      *format = GUID_WICPixelFormat24bppBGR;
    }
    picture_.format = *format;
    return S_OK;
  }
  STDMETHODIMP SetColorContexts(UINT, IWICColorContext**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  STDMETHODIMP SetPalette(IWICPalette* palette) override {
    if (palette == nullptr) return E_INVALIDARG;
    try {
      UINT count = 0;
      if (HRESULT hr = palette->GetColorCount(&count); FAILED(hr)) return hr;
      if (count > 256) return WINCODEC_ERR_PALETTEUNAVAILABLE;
      std::vector<WICColor> colours(count);
      UINT got = 0;
      if (HRESULT hr = palette->GetColors(count, colours.data(), &got); FAILED(hr)) return hr;
      picture_.palette.clear();
      for (UINT i = 0; i < got; ++i) {
        // Keeps the low three bytes of each colour and drops its alpha: 0xff123456 is stored as
        // 0x12, 0x34, 0x56.
        picture_.palette.insert(picture_.palette.end(), {static_cast<std::uint8_t>(colours[i] >> 16),
                                                         static_cast<std::uint8_t>(colours[i] >> 8),
                                                         static_cast<std::uint8_t>(colours[i])});
      }
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP SetThumbnail(IWICBitmapSource*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  STDMETHODIMP WritePixels(UINT count, UINT stride, UINT size, BYTE* pixels) override {
    try {
      return write_rows(count, stride, size, pixels);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP WriteSource(IWICBitmapSource* source, WICRect* rect) override {
    if (source == nullptr) return E_INVALIDARG;
    try {
      return write_source(source, rect);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  STDMETHODIMP Commit() override {
    // Every row must have arrived; a frame that is partly filled can't be committed.
    if (picture_.width == 0 || picture_.rows_written != picture_.height) return WINCODEC_ERR_WRONGSTATE;
    picture_.committed = true;
    return S_OK;
  }
  STDMETHODIMP GetMetadataQueryWriter(IWICMetadataQueryWriter** writer) override {
    return none(writer, WINCODEC_ERR_UNSUPPORTEDOPERATION);
  }

 private:
  // The size of a row as the caller passes it, with black and white packed eight pixels to a byte.
  // It differs from the held row for that format: at width 10 it is 2 bytes against 10.
  std::size_t row_in_bytes() const {
    if (picture_.format == GUID_WICPixelFormatBlackWhite) return (std::size_t{picture_.width} + 7) / 8;
    return std::size_t{picture_.width} * (picture_.format == GUID_WICPixelFormat24bppBGR ? 3 : 1);
  }

  HRESULT write_rows(UINT count, UINT stride, UINT size, const BYTE* pixels) {
    if (picture_.width == 0) return WINCODEC_ERR_WRONGSTATE;
    // rows_written never passes the height, since this test guards each addition and the height
    // can't change once rows are in, so the subtraction can't wrap.
    if (count > picture_.height - picture_.rows_written) return E_INVALIDARG;
    // Has to come before the size check, where count - 1 would wrap for zero.
    if (count == 0) return S_OK;
    const std::size_t line = row_in_bytes();
    if (pixels == nullptr || stride < line || std::uint64_t{stride} * (count - 1) + line > size) return E_INVALIDARG;
    const bool bgr = picture_.format == GUID_WICPixelFormat24bppBGR;
    const std::size_t out_row = std::size_t{picture_.width} * (bgr ? 3 : 1);
    // The whole picture is allocated with its first rows, when size and format can no longer
    // change; later calls fill in the rest.
    if (picture_.pixels.empty()) {
      const std::uint64_t bytes = std::uint64_t{out_row} * picture_.height;
      if (bytes > picture_.pixels.max_size()) return E_OUTOFMEMORY;
      picture_.pixels.resize(static_cast<std::size_t>(bytes));
    }
    for (UINT i = 0; i < count; ++i) {
      const BYTE* in = pixels + std::size_t{stride} * i;
      // Rows continue where the last call stopped, so a picture may arrive in any number of bands
      // from top to bottom.
      std::uint8_t* o = picture_.pixels.data() + out_row * (picture_.rows_written + i);
      if (bgr) {
        for (std::size_t x = 0; x < picture_.width; ++x) {
          o[3 * x] = in[3 * x + 2];
          o[3 * x + 1] = in[3 * x + 1];
          o[3 * x + 2] = in[3 * x];
        }
      } else if (picture_.format == GUID_WICPixelFormatBlackWhite) {
        // Unpacks the leftmost pixel from the high bit: pixel 10 is in byte 1, shifted down by 7 -
        // 2 = 5.
        for (std::size_t x = 0; x < picture_.width; ++x) o[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;  // 1 white
      } else {
        std::memcpy(o, in, out_row);
      }
    }
    picture_.rows_written += count;
    return S_OK;
  }

  HRESULT write_source(IWICBitmapSource* source, const WICRect* rect) {
    UINT width = 0, height = 0;
    if (HRESULT hr = source->GetSize(&width, &height); FAILED(hr)) return hr;
    const WICRect r = rect != nullptr ? *rect : WICRect{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
    // Without a SetSize the frame takes the rectangle's size. A negative side turns into a value
    // above INT32_MAX when cast, and SetSize refuses it along with zero.
    if (picture_.width == 0 && FAILED(SetSize(static_cast<UINT>(r.Width), static_cast<UINT>(r.Height)))) return E_INVALIDARG;
    // The height is not compared, so a frame may be filled by several calls; write_rows refuses
    // rows beyond the end.
    if (static_cast<UINT>(r.Width) != picture_.width) return E_INVALIDARG;
    // The source in the frame's format: an indexed one only with its
    // palette, else as 24-bit BGR.
    GUID format{};
    if (HRESULT hr = source->GetPixelFormat(&format); FAILED(hr)) return hr;
    if (picture_.rows_written == 0) {
      // An indexed source brings its own palette when none was set. Failure here is not fatal: the
      // palette stays empty and the next test passes over the indexed format.
      if (format == GUID_WICPixelFormat8bppIndexed && picture_.palette.empty()) {
        com_ptr<IWICImagingFactory> factory = imaging_factory();
        com_ptr<IWICPalette> palette;
        if (factory && SUCCEEDED(factory->CreatePalette(palette.put())) && SUCCEEDED(source->CopyPalette(palette.get()))) {
          SetPalette(palette.get());
        }
      }
      // A source already in a format the file can hold replaces the one set earlier, so a grey
      // source is stored as grey even when the frame was set to 24-bit BGR.
      if (format == GUID_WICPixelFormat8bppGray || format == GUID_WICPixelFormatBlackWhite ||
          (format == GUID_WICPixelFormat8bppIndexed && !picture_.palette.empty())) {
        picture_.format = format;
      } else if (picture_.format == GUID_WICPixelFormat8bppIndexed && picture_.palette.empty()) {
        picture_.format = GUID_WICPixelFormat24bppBGR;
      }
    }
    com_ptr<IWICBitmapSource> converted;
    // Later calls must match the format the first rows fixed, so a source that differs is
    // converted. `converted` owns the converter and has to outlive the loop below, which reads
    // through the plain `source` pointer.
    if (format != picture_.format) {
      if (HRESULT hr = WICConvertBitmapSource(picture_.format, source, converted.put()); FAILED(hr)) return hr;
      source = converted.get();
    }
    const std::size_t line = row_in_bytes();
    // Pixels pass through a buffer of 64 rows, so the source is never copied out whole a second
    // time. A rectangle of 200 rows goes in bands of 64, 64, 64 and 8.
    std::vector<BYTE> band(line * 64);
    for (INT y = 0; y < r.Height;) {
      const INT n = std::min<INT>(64, r.Height - y);
      const WICRect part{r.X, r.Y + y, r.Width, n};
      if (HRESULT hr = source->CopyPixels(&part, static_cast<UINT>(line), static_cast<UINT>(line * static_cast<std::size_t>(n)), band.data());
          FAILED(hr)) {
        return hr;
      }
      if (HRESULT hr = write_rows(static_cast<UINT>(n), static_cast<UINT>(line), static_cast<UINT>(line * static_cast<std::size_t>(n)), band.data());
          FAILED(hr)) {
        return hr;
      }
      y += n;
    }
    return S_OK;
  }

  IUnknown* owner_;  // the encoder, kept while the frame lives
  held_picture& picture_;
};

// Keeps the stream and the held picture until Commit. The calls go in order: Initialize,
// CreateNewFrame, the frame's writes and its Commit, then Commit here.
class encoder final : public com_object<encoder, IWICBitmapEncoder> {
 public:
  STDMETHODIMP Initialize(IStream* stream, WICBitmapEncoderCacheOption) override {
    std::lock_guard lock(mutex_);
    if (stream == nullptr) return E_INVALIDARG;
    if (stream_) return WINCODEC_ERR_WRONGSTATE;
    // The caller keeps its own reference, and reset takes over one without adding any, so one is
    // added for it here.
    stream->AddRef();
    stream_.reset(stream);
    return S_OK;
  }
  STDMETHODIMP GetContainerFormat(GUID* format) override { return container_format(format); }
  STDMETHODIMP GetEncoderInfo(IWICBitmapEncoderInfo** info) override {
    return component_info(CLSID_SunrasEncoder, IID_IWICBitmapEncoderInfo, info);
  }
  STDMETHODIMP SetColorContexts(UINT, IWICColorContext**) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  STDMETHODIMP SetPalette(IWICPalette*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  STDMETHODIMP SetThumbnail(IWICBitmapSource*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  STDMETHODIMP SetPreview(IWICBitmapSource*) override { return WINCODEC_ERR_UNSUPPORTEDOPERATION; }
  // One frame: a rasterfile holds one picture.
  STDMETHODIMP CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) override {
    std::lock_guard lock(mutex_);
    if (frame == nullptr) return E_INVALIDARG;
    *frame = nullptr;
    // There are no encoder options to offer, so a caller that asked for the property bag gets
    // null.
    if (options != nullptr) *options = nullptr;
    if (!stream_) return WINCODEC_ERR_NOTINITIALIZED;
    if (frame_made_) return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    *frame = frame_encode::create(static_cast<IWICBitmapEncoder*>(this), picture_);
    if (*frame == nullptr) return E_OUTOFMEMORY;
    // Set only once the frame exists, so a call that ran out of memory can be repeated.
    frame_made_ = true;
    return S_OK;
  }
  // The rasterfile csunras writes for the frame's pixels, run-length
  // encoded, to the stream.
  STDMETHODIMP Commit() override {
    std::lock_guard lock(mutex_);
    if (!stream_ || !picture_.committed) return WINCODEC_ERR_WRONGSTATE;
    const int format = library_format(picture_.format);
    // Checked here because a frame may be set to the indexed format and filled by WritePixels
    // without SetPalette ever being called.
    if (format == SUNRAS_FORMAT_INDEX8 && picture_.palette.empty()) return WINCODEC_ERR_PALETTEUNAVAILABLE;
    const std::unique_ptr<sunras_ctx, ctx_deleter> ctx(sunras_ctx_new());
    if (!ctx) return E_OUTOFMEMORY;
    SUNRAS_INIT(sunras_picture, picture);
    picture.format = format;
    picture.width = picture_.width;
    picture.height = picture_.height;
    picture.pixels = picture_.pixels.data();
    // Held rows have no padding, so the stride is exactly the row that write_rows laid down.
    picture.stride = std::size_t{picture_.width} * sunras_format_pixel_bytes(format);
    picture.palette = picture_.palette.empty() ? nullptr : picture_.palette.data();
    // The palette is stored as three bytes a colour, so 768 bytes are 256 entries.
    picture.palette_entries = static_cast<std::uint32_t>(picture_.palette.size() / 3);
    SUNRAS_INIT(sunras_output, out);
    out.write = write_stream;
    out.user = stream_.get();
    const int status = sunras_encode(ctx.get(), &picture, SUNRAS_RLE, &out);
    if (status != SUNRAS_OK) return hresult_of(status, false);
    stream_->Commit(STGC_DEFAULT);  // a stream that is not transacted has nothing to commit
    return S_OK;
  }
  STDMETHODIMP GetMetadataQueryWriter(IWICMetadataQueryWriter** writer) override {
    return none(writer, WINCODEC_ERR_UNSUPPORTEDOPERATION);
  }

 private:
  std::mutex mutex_;
  com_ptr<IStream> stream_;
  held_picture picture_;
  bool frame_made_ = false;
};

// ---- The class objects ------------------------------------------------------------

template <class Made>
class class_factory final : public com_object<class_factory<Made>, IClassFactory> {
 public:
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Aggregation is refused: these objects count their own references and can't pass them to an
    // outer object.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Made* made = Made::create();
    if (made == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(iid, out);
    // Drops the reference from create. If the query succeeded the caller's reference keeps the
    // object alive; if it failed this one was the last, and the object is deleted.
    made->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      // A lock counts as one more live object, so a single counter answers DllCanUnloadNow for
      // both.
      ++g_objects;
    } else {
      --g_objects;
    }
    return S_OK;
  }
};

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  if (clsid == CLSID_SunrasDecoder) {
    factory = class_factory<decoder>::create();
  } else if (clsid == CLSID_SunrasEncoder) {
    factory = class_factory<encoder>::create();
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(iid, out);
  // As in CreateInstance, the factory survives this only through the reference QueryInterface gave
  // the caller.
  factory->Release();
  return hr;
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
