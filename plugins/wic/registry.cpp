// DllRegisterServer and DllUnregisterServer: the codec's entries for WIC
// (its decoder and encoder, their categories' instances, the magic number
// WIC matches files by) and for the shell (each extension's content type,
// perceived type and kind, and Windows' photo thumbnail provider as its
// thumbnail handler, which thumbnails any format WIC decodes).
//
// The codec's own keys are removed whole. Of the shell's, only the values
// the registration made are removed (a value there before it, another
// program's, stays): it lists them under the decoder's key as it makes
// them, and a key it leaves empty goes too.
#include <sunras/sunras.h>

#include <windows.h>
#include <wincodec.h>

#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "sunras_formats.h"
#include "sunras_wic.h"

namespace {

// These two name keys under CLSID in the classes root: each codec is entered below its category as
// CLSID\category\Instance\codec id. DllUnregisterServer builds the same path again, so both sides
// must keep using the same constant.
constexpr const wchar_t* kDecoderCategory = L"{7ED96837-96F0-4812-B211-F13C24117ED3}";
constexpr const wchar_t* kEncoderCategory = L"{AC757296-3522-4E11-9862-C17BE5A1767E}";
// The handler's id is a key name under an extension's ShellEx key; the provider's id on the next
// line is the text stored in that key's default value.
constexpr const wchar_t* kThumbnailHandler = L"{E357FCCD-A995-4576-B01F-234630154E96}";
constexpr const wchar_t* kPhotoThumbnailProvider = L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}";
constexpr const wchar_t* kKindMap = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
constexpr const wchar_t* kMadeList = L"ShellEntries";  // under the decoder's key

// The text form is 38 characters, braces included, and a terminator, so 40 is enough.
std::wstring text_of(const GUID& g) {
  wchar_t buffer[40] = {};
  StringFromGUID2(g, buffer, 40);
  return buffer;
}

// Widens char by char with no code page, which is right for ASCII text only.
std::wstring widened(const char* s) {
  std::wstring w;
  while (*s != '\0') w += static_cast<wchar_t>(*s++);
  return w;
}

// The extensions, ".ras" and the rest.
std::vector<std::wstring> extensions() {
  // SUNRAS_EXTENSION_LIST expands to string literals without the dot, which is added here because
  // the shell's keys and the FileExtensions value both need it.
  std::vector<std::wstring> list;
  for (const char* e : {SUNRAS_EXTENSION_LIST}) list.push_back(L"." + widened(e));
  return list;
}

std::wstring joined_extensions() {
  std::wstring all;
  // The comma goes before every extension but the first, so two entries give ".a,.b" with none
  // trailing.
  for (const std::wstring& e : extensions()) all += (all.empty() ? L"" : L",") + e;
  return all;
}

// An open registry key, closed with the object. Callers test ok() before using it; status() then
// holds the Win32 error of the failed open or create.
class key {
 public:
  key(HKEY root, const std::wstring& path, bool create) {
    // Creating opens the key if it is already there and makes missing parents on the way, so
    // registering twice is harmless. Both branches ask for write access, so even a key opened just
    // to read its list fails without it.
    status_ = create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &h_, nullptr)
                     : RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WRITE, &h_);
  }
  ~key() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(h_);
  }
  // A copy would close the same handle twice.
  key(const key&) = delete;
  key& operator=(const key&) = delete;
  bool ok() const { return status_ == ERROR_SUCCESS; }
  LONG status() const { return status_; }

  LONG set(const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and counts the terminator: "1.0" is stored as 4 * 2 = 8 bytes. A null
    // name sets the key's default value.
    return RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  LONG set(const wchar_t* name, DWORD value) {
    return RegSetValueExW(h_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  LONG set_binary(const wchar_t* name, const std::vector<BYTE>& value) {
    return RegSetValueExW(h_, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
  }
  // A REG_MULTI_SZ is each string with its terminator, then one more to end the list: {"a", "bc"}
  // becomes a, 0, b, c, 0, 0, which is 12 bytes. An empty string among the values would end the
  // list early when it is read back.
  LONG set_list(const wchar_t* name, const std::vector<std::wstring>& values) {
    std::wstring all;
    for (const std::wstring& v : values) all += v + L'\0';
    all += L'\0';
    return RegSetValueExW(h_, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(all.c_str()),
                          static_cast<DWORD>(all.size() * sizeof(wchar_t)));
  }
  bool has(const wchar_t* name) const { return RegQueryValueExW(h_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; }
  std::vector<std::wstring> list(const wchar_t* name) const {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
    // Two zeros more than the data needs, so that the walk below stops even if the stored value
    // lacks its terminators.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (RegQueryValueExW(h_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS) return {};
    std::vector<std::wstring> values;
    // Steps over the string just added and its terminator; an empty string is the end of the list.
    for (const wchar_t* p = buffer.data(); *p != L'\0'; p += values.back().size() + 1) values.emplace_back(p);
    return values;
  }
  // False also when the query fails, so a key that cannot be examined is not deleted.
  bool empty() const {
    DWORD subkeys = 0, values = 0;
    return RegQueryInfoKeyW(h_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                            nullptr) == ERROR_SUCCESS &&
           subkeys == 0 && values == 0;
  }

 private:
  HKEY h_ = nullptr;
  LONG status_ = ERROR_INVALID_HANDLE;
};

// Error 5, access denied, becomes 0x80070005.
HRESULT hresult(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status)); }

std::wstring module_path() {
  HMODULE self = nullptr;
  // Looked up by the address of a function in this module, since a null module handle would give
  // the path of the process's executable. The reference count is left alone, so there is nothing
  // to free.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&module_path), &self);
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut and n equals the buffer's size, so only a smaller n means
    // the whole path; otherwise the buffer doubles, 260 to 520 and on.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// What both the decoder's and the encoder's keys hold.
HRESULT write_codec(const GUID& clsid, const wchar_t* name, const wchar_t* category, bool decoder) {
  const std::wstring id = text_of(clsid);
  key k(HKEY_CLASSES_ROOT, L"CLSID\\" + id, true);
  if (!k.ok()) return hresult(k.status());
  LONG s = ERROR_SUCCESS;
  // Keeps the first error. The call passed as the argument has run by then, so later values are
  // still written after a failure, but the status returned is that of the first.
  const auto put = [&](LONG r) {
    if (s == ERROR_SUCCESS) s = r;
  };
  put(k.set(nullptr, name));
  put(k.set(L"FriendlyName", name));
  put(k.set(L"Author", L"The sunras developers"));
  put(k.set(L"Description", L"Sun rasterfiles, through libsunras"));
  put(k.set(L"Vendor", text_of(GUID_VendorSunras)));
  put(k.set(L"Version", widened(SUNRAS_VERSION_STRING) + L".0"));
  put(k.set(L"SpecVersion", L"1.0.0.0"));
  put(k.set(L"ColorManagementVersion", L"1.0.0.0"));
  put(k.set(L"ContainerFormat", text_of(GUID_ContainerFormatSunras)));
  put(k.set(L"MimeTypes", widened(SUNRAS_MIME_TYPE)));
  put(k.set(L"FileExtensions", joined_extensions()));
  put(k.set(L"SupportAnimation", DWORD{0}));
  put(k.set(L"SupportChromakey", DWORD{0}));
  put(k.set(L"SupportLossless", DWORD{1}));
  put(k.set(L"SupportMultiframe", DWORD{0}));
  if (s != ERROR_SUCCESS) return hresult(s);

  key server(HKEY_CLASSES_ROOT, L"CLSID\\" + id + L"\\InprocServer32", true);
  if (!server.ok()) return hresult(server.status());
  put(server.set(nullptr, module_path()));
  put(server.set(L"ThreadingModel", L"Both"));

  for (const GUID* format : {&GUID_WICPixelFormatBlackWhite, &GUID_WICPixelFormat8bppGray, &GUID_WICPixelFormat8bppIndexed,
                             &GUID_WICPixelFormat24bppBGR}) {
    // The key's presence is the whole entry, so it is created, closed at once and given no values.
    key f(HKEY_CLASSES_ROOT, L"CLSID\\" + id + L"\\Formats\\" + text_of(*format), true);
    if (!f.ok()) return hresult(f.status());
  }
  // Only a decoder is chosen by a file's content, so the encoder gets no pattern. Length must
  // equal the number of bytes in both Pattern and Mask; a mask of 0xff compares every bit of its
  // byte.
  if (decoder) {
    key pattern(HKEY_CLASSES_ROOT, L"CLSID\\" + id + L"\\Patterns\\0", true);
    if (!pattern.ok()) return hresult(pattern.status());
    put(pattern.set(L"Position", DWORD{0}));
    put(pattern.set(L"Length", DWORD{4}));
    put(pattern.set_binary(L"Pattern", {0x59, 0xa6, 0x6a, 0x95}));
    put(pattern.set_binary(L"Mask", {0xff, 0xff, 0xff, 0xff}));
    put(pattern.set(L"EndOfStream", DWORD{0}));
  }
  // This entry under the category is what lets WIC find the codec when it enumerates decoders or
  // encoders.
  key instance(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + category + L"\\Instance\\" + id, true);
  if (!instance.ok()) return hresult(instance.status());
  put(instance.set(L"CLSID", id));
  put(instance.set(L"FriendlyName", name));
  return hresult(s);
}

// A shell value set where it is not set already, and listed as made here:
// "C" (the classes root) or "M" (the machine's software), the key, the value.
HRESULT add_shell_value(std::vector<std::wstring>& made, HKEY root, const std::wstring& path, const wchar_t* name,
                        const std::wstring& value) {
  key k(root, path, true);
  if (!k.ok()) return hresult(k.status());
  // Covers another program's value and one of ours from an earlier registration. Ours is already
  // in the list the caller loaded, so it is not listed twice.
  if (k.has(name)) return S_OK;
  if (const LONG s = k.set(name, value); s != ERROR_SUCCESS) return hresult(s);
  // For example "C|.ras|Content Type". A default value has an empty name, so its entry ends in the
  // bar; DllUnregisterServer splits at the first two bars and turns the empty name back into null.
  made.push_back(std::wstring(root == HKEY_CLASSES_ROOT ? L"C" : L"M") + L"|" + path + L"|" + (name ? name : L""));
  return S_OK;
}

// Deletes `path` where it is empty, and its parents up to `keep` (not
// included) while they are.
void remove_empty(HKEY root, std::wstring path, const std::wstring& keep) {
  while (!path.empty() && path != keep) {
    {
      // The inner scope closes the handle before the key is deleted.
      key k(root, path, false);
      if (!k.ok() || !k.empty()) return;
    }
    RegDeleteKeyW(root, path.c_str());
    // From .ras\ShellEx\{id} this goes on to .ras\ShellEx, then to .ras, and stops there as no
    // backslash is left.
    const std::size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) return;
    path.resize(slash);
  }
}

}  // namespace

// The codec's keys go first, because the list of shell values is stored under the decoder's key.
extern "C" HRESULT WINAPI DllRegisterServer() {
  try {
    if (HRESULT hr = write_codec(CLSID_SunrasDecoder, L"Sun rasterfile decoder (sunras)", kDecoderCategory, true); FAILED(hr)) return hr;
    if (HRESULT hr = write_codec(CLSID_SunrasEncoder, L"Sun rasterfile encoder (sunras)", kEncoderCategory, false); FAILED(hr)) return hr;
    // What a registration before this one made stays listed.
    key decoder(HKEY_CLASSES_ROOT, L"CLSID\\" + text_of(CLSID_SunrasDecoder), true);
    std::vector<std::wstring> made = decoder.list(kMadeList);
    const std::wstring mime = widened(SUNRAS_MIME_TYPE);
    for (const std::wstring& e : extensions()) {
      // The braced list runs all four calls, in order, before the loop looks at the first result,
      // so after a failure `made` also holds what the later calls added.
      for (HRESULT hr : {add_shell_value(made, HKEY_CLASSES_ROOT, e, L"Content Type", mime),
                         add_shell_value(made, HKEY_CLASSES_ROOT, e, L"PerceivedType", L"image"),
                         add_shell_value(made, HKEY_CLASSES_ROOT, e + L"\\ShellEx\\" + kThumbnailHandler, nullptr,
                                         kPhotoThumbnailProvider),
                         add_shell_value(made, HKEY_LOCAL_MACHINE, kKindMap, e.c_str(), L"picture")}) {
        if (FAILED(hr)) {
          // Saved on failure too, so that unregistering can still remove the values set so far;
          // the first error is what is returned.
          decoder.set_list(kMadeList, made);
          return hr;
        }
      }
    }
    return hresult(decoder.set_list(kMadeList, made));
  } catch (...) {
    // No exception may leave a function called through a C interface; the strings and vectors here
    // can throw when memory runs out.
    return E_OUTOFMEMORY;
  }
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  try {
    const std::wstring decoder_path = L"CLSID\\" + text_of(CLSID_SunrasDecoder);
    std::vector<std::wstring> made;
    {
      // The list has to be read before the decoder's tree is deleted below, as it goes with it.
      // Without the key, `made` stays empty and no shell value is touched.
      key decoder(HKEY_CLASSES_ROOT, decoder_path, false);
      if (decoder.ok()) made = decoder.list(kMadeList);
    }
    for (const std::wstring& entry : made) {
      const std::size_t bar1 = entry.find(L'|');
      const std::size_t bar2 = entry.find(L'|', bar1 + 1);
      if (bar1 == std::wstring::npos || bar2 == std::wstring::npos) continue;
      const HKEY root = entry.compare(0, bar1, L"M") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CLASSES_ROOT;
      const std::wstring path = entry.substr(bar1 + 1, bar2 - bar1 - 1);
      const std::wstring name = entry.substr(bar2 + 1);
      HKEY h = nullptr;
      // Only the value is deleted here. The KindMap key under the machine root is shared by all
      // file types, so the clean-up of empty keys is kept to the classes root.
      if (RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &h) == ERROR_SUCCESS) {
        RegDeleteValueW(h, name.empty() ? nullptr : name.c_str());
        RegCloseKey(h);
      }
      // The extension's key (and its ShellEx keys) where nothing is left.
      if (root == HKEY_CLASSES_ROOT) remove_empty(root, path, L"");
    }
    for (const auto& [clsid, category] : {std::pair{&CLSID_SunrasDecoder, kDecoderCategory}, std::pair{&CLSID_SunrasEncoder, kEncoderCategory}}) {
      const std::wstring id = text_of(*clsid);
      // Takes the subkeys along, which RegDeleteKeyW does not; the instance key has only values,
      // so the plain call is enough for it. Neither result is checked, so unregistering a codec
      // that is not registered still returns S_OK.
      RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + id).c_str());
      RegDeleteKeyW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + category + L"\\Instance\\" + id).c_str());
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
