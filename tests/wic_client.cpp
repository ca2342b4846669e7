// A program of the Windows Imaging Component that knows nothing of any
// file format: it asks WIC for whatever codec is registered for a file (by
// its bytes) or an extension, as Explorer and Photo Viewer do. The codec
// tests run it under wine.
//
//   sunras_wic_client decode LIST      each line "IN<tab>OUT": IN through WIC into
//                                      32bppBGRA, as a PPM to OUT; a line "IN<tab>ok" or
//                                      "IN<tab>fail 0xHRESULT" for each
//   sunras_wic_client native IN OUT X Y W H
//                                      the frame's own pixel format and palette on
//                                      standard output; its pixels, then those of the
//                                      rectangle, packed rows, to OUT
//   sunras_wic_client encode IN.pnm OUT EXT [source]
//                                      a PPM, PGM or PBM through the encoder registered
//                                      for EXT, by WritePixels in the encoder's format
//                                      (or by WriteSource of a 24bppRGB bitmap)
//   sunras_wic_client time IN RUNS     the best of RUNS decodes of IN's frame in its
//                                      own pixel format, in milliseconds
// A command ending in "-memory" (decode-memory, native-memory, time-memory)
// gives WIC the file's bytes in a memory stream rather than its name.
#include <windows.h>
#include <wincodec.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <class T>
struct ref {
  T* p = nullptr;
  ref() = default;
  ref(const ref&) = delete;
  ref& operator=(const ref&) = delete;
  ~ref() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

IWICImagingFactory* g_factory = nullptr;

std::wstring name_of(const GUID& f) {
  if (f == GUID_WICPixelFormatBlackWhite) return L"BlackWhite";
  if (f == GUID_WICPixelFormat1bppIndexed) return L"1bppIndexed";
  if (f == GUID_WICPixelFormat8bppIndexed) return L"8bppIndexed";
  if (f == GUID_WICPixelFormat8bppGray) return L"8bppGray";
  if (f == GUID_WICPixelFormat24bppBGR) return L"24bppBGR";
  if (f == GUID_WICPixelFormat24bppRGB) return L"24bppRGB";
  if (f == GUID_WICPixelFormat32bppBGRA) return L"32bppBGRA";
  return L"other";
}

UINT bits_of(const GUID& f) {
  if (f == GUID_WICPixelFormatBlackWhite || f == GUID_WICPixelFormat1bppIndexed) return 1;
  if (f == GUID_WICPixelFormat8bppIndexed || f == GUID_WICPixelFormat8bppGray) return 8;
  if (f == GUID_WICPixelFormat32bppBGRA) return 32;
  return 24;
}

// Decoding from memory rather than by a file's name: a stream that is no
// file's, as a browser's or a mail program's.
bool g_from_memory = false;

HRESULT first_frame(const std::wstring& path, ref<IWICBitmapFrameDecode>& frame) {
  ref<IWICBitmapDecoder> decoder;
  HRESULT hr = S_OK;
  static std::vector<BYTE> bytes;  // the memory a stream reads must outlive it
  ref<IWICStream> stream;
  if (g_from_memory) {
    std::ifstream f(path.c_str(), std::ios::binary);
    f.seekg(0, std::ios::end);
    bytes.resize(static_cast<std::size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    hr = g_factory->CreateStream(stream.put());
    if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(bytes.data(), static_cast<DWORD>(bytes.size()));
    if (SUCCEEDED(hr)) hr = g_factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
  } else {
    hr = g_factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                              decoder.put());
  }
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.put());
  return hr;
}

HRESULT decode_to_ppm(const std::wstring& in, const std::wstring& out) {
  ref<IWICBitmapFrameDecode> frame;
  HRESULT hr = first_frame(in, frame);
  if (FAILED(hr)) return hr;
  // Through 32bppBGRA, which WIC converts every format to (as viewers ask
  // for it), then red, green and blue.
  ref<IWICBitmapSource> bgra;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, bgra.put());
  if (FAILED(hr)) return hr;
  UINT w = 0, h = 0;
  hr = bgra->GetSize(&w, &h);
  if (FAILED(hr)) return hr;
  std::vector<BYTE> pixels(std::size_t{w} * h * 4);
  hr = bgra->CopyPixels(nullptr, w * 4, static_cast<UINT>(pixels.size()), pixels.data());
  if (FAILED(hr)) return hr;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const BYTE b = pixels[4 * i], g = pixels[4 * i + 1], r = pixels[4 * i + 2];
    pixels[3 * i] = r;
    pixels[3 * i + 1] = g;
    pixels[3 * i + 2] = b;
  }
  pixels.resize(std::size_t{w} * h * 3);
  std::ofstream f(out.c_str(), std::ios::binary);
  f << "P6\n" << w << ' ' << h << "\n255\n";
  f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return f ? S_OK : E_FAIL;
}

int decode_list(const std::wstring& list) {
  std::wifstream f(list.c_str());
  std::wstring line;
  while (std::getline(f, line)) {
    const std::size_t tab = line.find(L'\t');
    if (tab == std::wstring::npos) continue;
    const std::wstring in = line.substr(0, tab);
    const HRESULT hr = decode_to_ppm(in, line.substr(tab + 1));
    if (SUCCEEDED(hr)) {
      std::wprintf(L"%ls\tok\n", in.c_str());
    } else {
      std::wprintf(L"%ls\tfail 0x%08lX\n", in.c_str(), static_cast<unsigned long>(hr));
    }
  }
  return 0;
}

// Packed rows of a rectangle of the frame in its own format.
HRESULT copy_rect(IWICBitmapSource* source, const WICRect& r, UINT bits, std::vector<BYTE>& out) {
  const UINT stride = (static_cast<UINT>(r.Width) * bits + 7) / 8;
  const std::size_t start = out.size();
  out.resize(start + std::size_t{stride} * static_cast<UINT>(r.Height));
  return source->CopyPixels(&r, stride, stride * static_cast<UINT>(r.Height), out.data() + start);
}

// The first frame of a file, its pixel format and its size.
HRESULT open_frame(const std::wstring& in, ref<IWICBitmapFrameDecode>& frame, GUID& format, UINT& w, UINT& h) {
  HRESULT hr = first_frame(in, frame);
  if (SUCCEEDED(hr)) hr = frame->GetPixelFormat(&format);
  if (SUCCEEDED(hr)) hr = frame->GetSize(&w, &h);
  return hr;
}

int native(const std::wstring& in, const std::wstring& out, const WICRect& rect) {
  ref<IWICBitmapFrameDecode> frame;
  GUID format{};
  UINT w = 0, h = 0;
  HRESULT hr = open_frame(in, frame, format, w, h);
  if (FAILED(hr)) {
    std::wprintf(L"fail 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  ref<IWICPalette> palette;
  g_factory->CreatePalette(palette.put());
  UINT count = 0;
  std::wstring colours;
  if (SUCCEEDED(frame->CopyPalette(palette.p)) && SUCCEEDED(palette->GetColorCount(&count))) {
    std::vector<WICColor> c(count);
    palette->GetColors(count, c.data(), &count);
    for (UINT i = 0; i < count; ++i) {
      wchar_t hex[16];
      std::swprintf(hex, 16, L" %08X", c[i]);
      colours += hex;
    }
  }
  double dx = 0, dy = 0;
  frame->GetResolution(&dx, &dy);
  std::wprintf(L"%ls %ux%u %g dpi palette %u%ls\n", name_of(format).c_str(), w, h, dx, count, colours.c_str());
  std::vector<BYTE> pixels;
  hr = copy_rect(frame.p, WICRect{0, 0, static_cast<INT>(w), static_cast<INT>(h)}, bits_of(format), pixels);
  if (SUCCEEDED(hr)) hr = copy_rect(frame.p, rect, bits_of(format), pixels);
  // A rectangle beyond the picture and a buffer too small are refused.
  std::vector<BYTE> small(4);
  const WICRect beyond{0, 0, static_cast<INT>(w) + 1, 1};
  const HRESULT outside = frame->CopyPixels(&beyond, w * 4 + 4, 1 << 20, pixels.data());
  const HRESULT tight = frame->CopyPixels(nullptr, w * 4, 1, small.data());
  std::wprintf(L"outside 0x%08lX small 0x%08lX\n", static_cast<unsigned long>(outside), static_cast<unsigned long>(tight));
  if (FAILED(hr)) {
    std::wprintf(L"fail 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  std::ofstream f(out.c_str(), std::ios::binary);
  f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return f ? 0 : 1;
}

// The encoder WIC has registered for a file name extension.
HRESULT encoder_for(const std::wstring& extension, ref<IWICBitmapEncoder>& encoder) {
  ref<IEnumUnknown> all;
  HRESULT hr = g_factory->CreateComponentEnumerator(WICEncoder, WICComponentEnumerateDefault, all.put());
  if (FAILED(hr)) return hr;
  for (;;) {
    ref<IUnknown> item;
    ULONG got = 0;
    if (all->Next(1, item.put(), &got) != S_OK || got == 0) return WINCODEC_ERR_COMPONENTNOTFOUND;
    ref<IWICBitmapEncoderInfo> info;
    if (FAILED(item->QueryInterface(IID_IWICBitmapEncoderInfo, reinterpret_cast<void**>(info.put())))) continue;
    wchar_t extensions[256] = {};
    UINT n = 0;
    if (FAILED(info->GetFileExtensions(256, extensions, &n))) continue;
    std::wstring list = std::wstring(L",") + extensions + L",";
    for (auto& c : list) c = static_cast<wchar_t>(towlower(c));
    if (list.find(L"," + extension + L",") == std::wstring::npos) continue;
    return info->CreateInstance(encoder.put());
  }
}

struct pnm {
  int form = 0;  // 4, 5 or 6
  UINT width = 0, height = 0;
  std::vector<BYTE> data;
};

bool read_pnm(const std::wstring& path, pnm& p) {
  std::ifstream f(path.c_str(), std::ios::binary);
  std::string magic;
  unsigned maxval = 1;
  f >> magic >> p.width >> p.height;
  if (magic != "P4") f >> maxval;
  f.get();
  if (!f || magic.size() != 2 || magic[0] != 'P' || maxval != (magic == "P4" ? 1u : 255u)) return false;
  p.form = magic[1] - '0';
  const std::streamoff start = f.tellg();
  f.seekg(0, std::ios::end);
  const std::streamoff end = f.tellg();
  f.seekg(start);
  p.data.resize(static_cast<std::size_t>(end - start));
  f.read(reinterpret_cast<char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
  return f && p.form >= 4 && p.form <= 6;
}

int encode(const std::wstring& in, const std::wstring& out, const std::wstring& extension, bool by_source) {
  pnm p;
  if (!read_pnm(in, p)) {
    std::wprintf(L"not a PNM image of maxval 255: %ls\n", in.c_str());
    return 2;
  }
  ref<IWICBitmapEncoder> encoder;
  ref<IWICStream> stream;
  ref<IWICBitmapFrameEncode> frame;
  ref<IPropertyBag2> options;
  HRESULT hr = encoder_for(extension, encoder);
  if (SUCCEEDED(hr)) hr = g_factory->CreateStream(stream.put());
  if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(out.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), options.put());
  if (SUCCEEDED(hr)) hr = frame->Initialize(options.p);
  if (SUCCEEDED(hr)) hr = frame->SetSize(p.width, p.height);
  const UINT row = p.form == 4 ? (p.width + 7) / 8 : p.width * (p.form == 6 ? 3 : 1);
  if (SUCCEEDED(hr) && by_source) {
    // A 24bppRGB bitmap of the pixels, which the encoder converts.
    std::vector<BYTE> rgb;
    for (UINT y = 0; y < p.height; ++y) {
      for (UINT x = 0; x < p.width; ++x) {
        if (p.form == 6) {
          const BYTE* at = p.data.data() + std::size_t{y} * row + 3 * std::size_t{x};
          rgb.insert(rgb.end(), at, at + 3);
        } else {
          const BYTE v = p.form == 5 ? p.data[y * row + x] : ((p.data[y * row + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
          rgb.insert(rgb.end(), {v, v, v});
        }
      }
    }
    ref<IWICBitmap> bitmap;
    hr = g_factory->CreateBitmapFromMemory(p.width, p.height, GUID_WICPixelFormat24bppRGB, p.width * 3,
                                           static_cast<UINT>(rgb.size()), rgb.data(), bitmap.put());
    if (SUCCEEDED(hr)) hr = frame->WriteSource(bitmap.p, nullptr);
  } else if (SUCCEEDED(hr)) {
    GUID format = p.form == 6 ? GUID_WICPixelFormat24bppBGR : p.form == 5 ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormatBlackWhite;
    const GUID asked = format;
    hr = frame->SetPixelFormat(&format);
    if (SUCCEEDED(hr) && format != asked) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    std::vector<BYTE> rows = p.data;
    for (UINT i = 0; p.form == 6 && i + 2 < rows.size(); i += 3) std::swap(rows[i], rows[i + 2]);  // BGR
    for (UINT i = 0; p.form == 4 && i < rows.size(); ++i) rows[i] = static_cast<BYTE>(~rows[i]);  // 1 white
    if (SUCCEEDED(hr)) hr = frame->WritePixels(p.height, row, static_cast<UINT>(rows.size()), rows.data());
  }
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (FAILED(hr)) {
    std::wprintf(L"fail 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  return 0;
}

int time_decode(const std::wstring& in, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ref<IWICBitmapFrameDecode> frame;
    GUID format{};
    UINT w = 0, h = 0;
    HRESULT hr = open_frame(in, frame, format, w, h);
    std::vector<BYTE> pixels;
    if (SUCCEEDED(hr)) hr = copy_rect(frame.p, WICRect{0, 0, static_cast<INT>(w), static_cast<INT>(h)}, bits_of(format), pixels);
    if (FAILED(hr)) {
      std::wprintf(L"fail 0x%08lX\n", static_cast<unsigned long>(hr));
      return 1;
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::wprintf(L"%.1f\n", best);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&g_factory)))) {
    std::wprintf(L"no WIC imaging factory\n");
    return 3;
  }
  int status = 2;
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command.size() > 7 && command.compare(command.size() - 7, 7, L"-memory") == 0) {
    g_from_memory = true;
    command.resize(command.size() - 7);
  }
  if (command == L"decode" && argc == 3) {
    status = decode_list(argv[2]);
  } else if (command == L"native" && argc == 8) {
    status = native(argv[2], argv[3], WICRect{_wtoi(argv[4]), _wtoi(argv[5]), _wtoi(argv[6]), _wtoi(argv[7])});
  } else if (command == L"encode" && (argc == 5 || argc == 6)) {
    status = encode(argv[2], argv[3], argv[4], argc == 6);
  } else if (command == L"time" && argc == 4) {
    status = time_decode(argv[2], _wtoi(argv[3]));
  } else {
    std::wprintf(L"usage: sunras_wic_client decode LIST | native IN OUT X Y W H | encode IN OUT EXT [source] | time IN RUNS\n");
  }
  std::fflush(stdout);
  g_factory->Release();
  CoUninitialize();
  return status;
}
