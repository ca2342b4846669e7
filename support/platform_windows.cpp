// The platform's calls on Windows: start-up, files, messages and memory.
//
// Names are UTF-8 inside the commands, as on other systems. The arguments
// come from the wide-character command line and files are opened through the
// wide-character calls, so that a name in any script works whatever the
// code page; a message to a console is written as wide characters, and to a
// file or pipe as UTF-8 bytes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/platform.h"

namespace {

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

struct command_line_argument {
  std::wstring text;
  bool quoted = false;  // some part of it stood in double quotes
};

// Splits a command line by the runtime's rules: the program name runs to the
// next space, or between the quotes it starts with; after it, white space
// outside quotes separates arguments, 2n backslashes before a quote stand for
// n and the quote opens or closes quoting, 2n+1 stand for n and a quote, ""
// inside quotes is a quote, and other backslashes are themselves.
std::vector<command_line_argument> split_command_line(const wchar_t* p) {
  std::vector<command_line_argument> args;
  command_line_argument program;
  if (*p == L'"') {
    for (++p; *p != L'\0' && *p != L'"'; ++p) program.text += *p;
    if (*p == L'"') ++p;
  } else {
    for (; *p != L'\0' && *p != L' ' && *p != L'\t'; ++p) program.text += *p;
  }
  args.push_back(std::move(program));
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'\0') break;
    command_line_argument a;
    bool in_quotes = false;
    for (;;) {
      std::size_t backslashes = 0;
      for (; *p == L'\\'; ++p) ++backslashes;
      if (*p == L'"') {
        a.text.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          a.text += L'"';
          ++p;
        } else if (in_quotes && p[1] == L'"') {
          a.text += L'"';
          p += 2;
        } else {
          in_quotes = !in_quotes;
          a.quoted = true;
          ++p;
        }
        continue;
      }
      a.text.append(backslashes, L'\\');
      if (*p == L'\0' || (!in_quotes && (*p == L' ' || *p == L'\t'))) break;
      a.text += *p++;
    }
    args.push_back(std::move(a));
  }
  return args;
}

// The names a pattern with * or ? matches in its folder, with the folder as
// the pattern gives it, sorted; none when nothing matches.
std::vector<std::string> matching_names(const std::wstring& pattern) {
  const std::size_t folder_end = pattern.find_last_of(L"\\/:");
  const std::string folder = to_utf8(pattern.substr(0, folder_end == std::wstring::npos ? 0 : folder_end + 1));
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(folder + to_utf8(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void platform_start(int* argc, char*** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _fmode = _O_BINARY;  // the default for streams opened later

  // The arguments live as long as the process.
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.clear();
  for (const command_line_argument& a : split_command_line(::GetCommandLineW())) {
    const bool wildcard = !texts.empty() && !a.quoted && a.text.find_first_of(L"*?") != std::wstring::npos;
    std::vector<std::string> names;
    if (wildcard) names = matching_names(a.text);
    if (names.empty()) {
      texts.push_back(to_utf8(a.text));
    } else {
      for (std::string& name : names) texts.push_back(std::move(name));
    }
  }
  pointers.clear();
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  *argv = pointers.data();
}

std::string platform_command_name(std::string_view argv0) {
  if (const auto folder = argv0.find_last_of("\\/:"); folder != std::string_view::npos) argv0.remove_prefix(folder + 1);
  if (argv0.size() > 4) {
    std::string suffix(argv0.substr(argv0.size() - 4));
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (suffix == ".exe") argv0.remove_suffix(4);
  }
  return std::string(argv0);
}

std::ptrdiff_t platform_read_descriptor(int fd, void* buffer, std::size_t size) noexcept {
  // _read takes an unsigned int count: at most 1 GiB a call.
  return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, std::size_t{1} << 30)));
}

std::FILE* platform_open_read(const char* name) {
  const std::wstring wide = to_wide(name);
  std::FILE* stream = ::_wfopen(wide.c_str(), L"rb");
  if (stream == nullptr) {
    // The runtime calls a directory "Permission denied" and a name no file
    // can have (a wildcard that matched nothing) "Invalid argument"; both
    // are told as on other systems.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
    } else if (attributes == INVALID_FILE_ATTRIBUTES && errno == EINVAL) {
      errno = ENOENT;
    }
  }
  return stream;
}

platform_file_state platform_stream_file(std::FILE* stream) {
  platform_file_state file;
  struct _stat64 info {};
  if (_fstat64(_fileno(stream), &info) != 0) return file;
  file.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.device = static_cast<std::uint64_t>(info.st_dev);
  file.modified_ns = std::int64_t{info.st_mtime} * 1000000000;
  file.changed_ns = std::int64_t{info.st_ctime} * 1000000000;
  return file;
}

bool platform_tell(std::FILE* stream, std::uint64_t* offset) {
  const long long at = _ftelli64(stream);
  if (at < 0) return false;
  *offset = static_cast<std::uint64_t>(at);
  return true;
}

bool platform_seek(std::FILE* stream, std::uint64_t offset) {
  return _fseeki64(stream, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool platform_writes_in_place(std::FILE*) { return false; }

std::int64_t platform_output_start(std::FILE* stream) {
  const int fd = _fileno(stream);
  struct _stat64 info {};
  if (fd < 0 || _fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
  const long long at = _lseeki64(fd, 0, SEEK_CUR);
  return std::max<std::int64_t>(at < 0 ? 0 : at, info.st_size);
}

void platform_cut_output(std::FILE* stream, std::int64_t start) noexcept {
  std::fflush(stream);
  const int fd = _fileno(stream);
  struct _stat64 info {};
  if (fd < 0 || _fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG || info.st_size <= start) return;
  if (_chsize_s(fd, start) == 0) _fseeki64(stream, start, SEEK_SET);
}

void platform_write_error(std::string_view line) noexcept {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0) {
    // A line is short; a fixed buffer needs no memory, which may have run out.
    wchar_t wide[2048];
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(std::min<std::size_t>(line.size(), 2048)),
                                        wide, 2048);
    if (n > 0) {
      std::fflush(stderr);
      DWORD written = 0;
      ::WriteConsoleW(handle, wide, static_cast<DWORD>(n), &written, nullptr);
      return;
    }
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool platform_error_is_terminal() noexcept {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

// Committed pages are zero-filled on first touch and cost nothing until then.
void* platform_allocate_block(std::size_t bytes) noexcept {
  return ::VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void platform_free_block(void* block) noexcept {
  if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

void* platform_allocate_work(std::size_t bytes) noexcept { return platform_allocate_block(bytes); }

// Large pages need a privilege a user seldom holds, and committed pages have
// no way to be mapped ahead without writing them: first touch does both.
void platform_advise_huge_pages(void*, std::size_t) noexcept {}

void platform_map_pages(void*, std::size_t) noexcept {}

bool platform_maps_pages_ahead() noexcept { return false; }

bool platform_runs_threads() noexcept { return true; }

// Streams over a caller's functions: the C runtime makes no stream over
// functions of a program's own, so the bytes pass through an anonymous pipe
// to or from a thread that calls the function. The stream is the pipe's
// other end. The thread ends when its function ends the data or fails, or
// when the stream's end of the pipe is closed (its reads and writes then
// fail), and is joined on close.
// The pipe's size, and the buffers on both sides of it: each fill of the
// pipe costs a switch between the threads.
constexpr std::size_t kPipeBytes = std::size_t{1} << 16;

struct platform_function_stream::state {
  platform_read_function read = nullptr;
  platform_write_function write = nullptr;
  void* user = nullptr;
  std::FILE* stream = nullptr;
  int thread_end = -1;  // the pipe's end the thread uses
  std::thread thread;
  std::atomic<bool> failed{false};

  void pump() noexcept {
    std::vector<char> buffer(kPipeBytes);
    if (read != nullptr) {
      // Until the function ends the data or fails, or the stream's end is
      // closed before it has read all (a write then fails).
      for (bool open = true; open;) {
        const std::ptrdiff_t got = read(user, buffer.data(), buffer.size());
        if (got < 0 || static_cast<std::size_t>(got) > buffer.size()) failed = true;
        if (got <= 0 || failed) break;
        for (std::ptrdiff_t at = 0; open && at < got;) {
          const int put = _write(thread_end, buffer.data() + at, static_cast<unsigned>(got - at));
          open = put > 0;
          at += std::max(put, 0);
        }
      }
    } else {
      // Until the stream is closed or the function fails: the pipe's end is
      // then closed, so that the stream's next write fails at once.
      for (int got; (got = _read(thread_end, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;) {
        if (write(user, buffer.data(), static_cast<std::size_t>(got)) != 0) {
          failed = true;
          break;
        }
      }
    }
    _close(thread_end);
    thread_end = -1;
  }
};

namespace {

void open_pipe_stream(platform_function_stream::state& s) {
  int ends[2];
  if (_pipe(ends, static_cast<unsigned>(kPipeBytes), _O_BINARY | _O_NOINHERIT) != 0) throw std::bad_alloc();
  const bool reading = s.read != nullptr;  // the stream reads what the thread writes
  const int mine = reading ? ends[0] : ends[1];
  s.thread_end = reading ? ends[1] : ends[0];
  s.stream = _fdopen(mine, reading ? "rb" : "wb");
  if (s.stream == nullptr) {
    _close(ends[0]);
    _close(ends[1]);
    throw std::bad_alloc();
  }
  // The stream's reads and writes a pipe's worth at a time, not the
  // runtime's 4 KB.
  std::setvbuf(s.stream, nullptr, _IOFBF, kPipeBytes);
  try {
    s.thread = std::thread([&s] { s.pump(); });
  } catch (...) {
    std::fclose(s.stream);
    _close(s.thread_end);
    throw std::bad_alloc();
  }
}

}  // namespace

platform_function_stream::platform_function_stream(platform_read_function read, void* user)
    : state_(std::make_unique<state>()) {
  state_->read = read;
  state_->user = user;
  open_pipe_stream(*state_);
}

platform_function_stream::platform_function_stream(platform_write_function write, void* user)
    : state_(std::make_unique<state>()) {
  state_->write = write;
  state_->user = user;
  open_pipe_stream(*state_);
}

platform_function_stream::~platform_function_stream() { close(); }

std::FILE* platform_function_stream::stream() const noexcept { return state_->stream; }

bool platform_function_stream::close() noexcept {
  if (state_->stream == nullptr) return !state_->failed;
  const bool flushed = std::fflush(state_->stream) == 0 && std::ferror(state_->stream) == 0;
  const bool closed = std::fclose(state_->stream) == 0;
  state_->stream = nullptr;
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->write != nullptr && (!flushed || !closed)) state_->failed = true;
  return flushed && closed && !state_->failed;
}

bool platform_function_stream::function_failed() const noexcept { return state_->failed; }
