// The platform's calls on files, streams and messages where the system has
// POSIX files and stdio: POSIX systems, and WebAssembly (whose files, under
// Node, are the host's, and which otherwise has none to open). Each makes
// its memory writer's stream in its own way; what follows is the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "support/platform.h"

// Works on stdio streams through the descriptors beneath them, and turns a caller's functions into
// streams of their own. The offset from platform_output_start is what platform_cut_output later
// cuts back to. For a function stream, the constructor fills a state and hands its address to the
// C library as the cookie. Stdio then calls back through cookie_read or cookie_write into
// read_some or write_some, which keep failures in the state's flag. Closing flushes what stdio
// still buffers, so the caller's function can run as late as that.
std::string platform_command_name(std::string_view argv0) {
  if (const auto slash = argv0.find_last_of('/'); slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  return std::string(argv0);
}

std::ptrdiff_t platform_read_descriptor(int fd, void* buffer, std::size_t size) noexcept {
  for (;;) {
    // The cap keeps the count within what the signed result can hold.
    const ssize_t got = ::read(fd, buffer, std::min<std::size_t>(size, SSIZE_MAX));
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::FILE* platform_open_read(const char* name) {
  std::FILE* stream = std::fopen(name, "rb");
  if (stream == nullptr) return nullptr;
  struct stat info {};
  // On POSIX systems fopen can open a directory for reading and only the reads fail, so the type
  // is checked here.
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(stream);
    // Set after fclose, which may change errno itself.
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

platform_file_state platform_stream_file(std::FILE* stream) {
  platform_file_state file;
  struct stat info {};
  // On failure the defaults go back, with regular false, so the caller does not count on
  // rereading.
  if (fstat(fileno(stream), &info) != 0) return file;
  file.regular = S_ISREG(info.st_mode);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.device = static_cast<std::uint64_t>(info.st_dev);
  file.inode = static_cast<std::uint64_t>(info.st_ino);
  // Widened before multiplying, so a 32-bit time_t cannot overflow: 5 s and 20 ns give 5000000020.
  file.modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  file.changed_ns = std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  return file;
}

bool platform_tell(std::FILE* stream, std::uint64_t* offset) {
  const off_t at = ftello(stream);
  if (at < 0) return false;
  *offset = static_cast<std::uint64_t>(at);
  return true;
}

bool platform_seek(std::FILE* stream, std::uint64_t offset) {
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool platform_writes_in_place(std::FILE* stream) {
  struct stat info {};
  const int fd = fileno(stream);
  // A stream without a descriptor, such as one over functions, gives -1 here and counts as not in
  // place.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  // With O_APPEND the system moves every write to the file's end, whatever was sought.
  return flags != -1 && (flags & O_APPEND) == 0;
}

std::int64_t platform_output_start(std::FILE* stream) {
  struct stat info {};
  const int fd = fileno(stream);
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // At offset 0 in a file of 100 bytes this gives 100; at offset 150 in the same file, 150.
  return std::max<std::int64_t>(at < 0 ? 0 : at, info.st_size);
}

void platform_cut_output(std::FILE* stream, std::int64_t start) noexcept {
  // Flushed first, or bytes still buffered would reach the file after the cut.
  std::fflush(stream);
  const int fd = fileno(stream);
  struct stat info {};
  // A file no longer than `start` is left alone, since ftruncate would lengthen it with zeros.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= start) return;
  // With `start` 100 and size 160, a stream left at 160 would make its next write leave a gap of
  // zeros from 100.
  if (ftruncate(fd, static_cast<off_t>(start)) == 0) fseeko(stream, static_cast<off_t>(start), SEEK_SET);
}

void platform_write_error(std::string_view line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool platform_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

// Streams over a caller's functions, through the C library's own hooks:
// fopencookie (glibc, and the C library of WebAssembly), else funopen.
struct platform_function_stream::state {
  // Just one of `read` and `write` is set, and that decides the stream's direction.
  platform_read_function read = nullptr;
  platform_write_function write = nullptr;
  void* user = nullptr;
  bool failed = false;
  std::FILE* stream = nullptr;

  std::ptrdiff_t read_some(char* buffer, std::size_t size) noexcept {
    // A failure is final: the caller's function is not called again after one.
    if (failed) return -1;
    const std::ptrdiff_t got = read(user, buffer, size);
    // A count above `size` is taken as a failure too, as stdio would otherwise use bytes beyond
    // its buffer; 0 passes through as the end.
    if (got < 0 || static_cast<std::size_t>(got) > size) {
      failed = true;
      errno = EIO;
      return -1;
    }
    return got;
  }
  std::ptrdiff_t write_some(const char* data, std::size_t size) noexcept {
    if (failed || write(user, data, size) != 0) {
      failed = true;
      errno = EIO;
      return -1;
    }
    // The caller's function takes all or fails, so success is always the whole size.
    return static_cast<std::ptrdiff_t>(size);
  }
};

namespace {

#if defined(__GLIBC__) || defined(__EMSCRIPTEN__)
ssize_t cookie_read(void* cookie, char* buffer, size_t size) {
  return static_cast<platform_function_stream::state*>(cookie)->read_some(buffer, size);
}
// fopencookie's write returns the bytes taken, 0 on a failure, never a
// negative count (glibc would step its buffer pointer back by it).
ssize_t cookie_write(void* cookie, const char* data, size_t size) {
  const std::ptrdiff_t put = static_cast<platform_function_stream::state*>(cookie)->write_some(data, size);
  return put < 0 ? 0 : put;
}
std::FILE* open_function_stream(platform_function_stream::state* s) {
  cookie_io_functions_t io{};
  // No seek or close hook is set in either case; the state belongs to the platform_function_stream
  // and must outlive the stream.
  if (s->read != nullptr) io.read = cookie_read;
  if (s->write != nullptr) io.write = cookie_write;
  return fopencookie(s, s->read != nullptr ? "rb" : "wb", io);
}
#else
int cookie_read(void* cookie, char* buffer, int size) {
  // The narrowing loses nothing, as read_some returns at most `size`, itself an int.
  return static_cast<int>(static_cast<platform_function_stream::state*>(cookie)->read_some(buffer, static_cast<std::size_t>(size)));
}
// funopen's write returns -1 on a failure.
int cookie_write(void* cookie, const char* data, int size) {
  return static_cast<int>(static_cast<platform_function_stream::state*>(cookie)->write_some(data, static_cast<std::size_t>(size)));
}
std::FILE* open_function_stream(platform_function_stream::state* s) {
  return funopen(s, s->read != nullptr ? cookie_read : nullptr, s->write != nullptr ? cookie_write : nullptr, nullptr, nullptr);
}
#endif

}  // namespace

platform_function_stream::platform_function_stream(platform_read_function read, void* user)
    : state_(std::make_unique<state>()) {
  state_->read = read;
  state_->user = user;
  state_->stream = open_function_stream(state_.get());
  // The destructor does not run after this throw; state_, already built, frees the state.
  if (state_->stream == nullptr) throw std::bad_alloc();
}

platform_function_stream::platform_function_stream(platform_write_function write, void* user)
    : state_(std::make_unique<state>()) {
  state_->write = write;
  state_->user = user;
  state_->stream = open_function_stream(state_.get());
  if (state_->stream == nullptr) throw std::bad_alloc();
}

// Runs before state_ is destroyed, so the last flush still finds the state its cookie points to.
platform_function_stream::~platform_function_stream() { close(); }

// Null once close has run.
std::FILE* platform_function_stream::stream() const noexcept { return state_->stream; }

bool platform_function_stream::close() noexcept {
  if (state_->stream == nullptr) return !state_->failed;
  // The error flag is read before fclose, after which the stream may not be touched; it also shows
  // a write that failed earlier.
  const bool flushed = std::fflush(state_->stream) == 0 && std::ferror(state_->stream) == 0;
  const bool closed = std::fclose(state_->stream) == 0;
  state_->stream = nullptr;
  // Only a write stream records this as a failure, so that a repeated close returns false again; a
  // reader's flag stays with what its function reported.
  if (!flushed || !closed) state_->failed = state_->failed || state_->write != nullptr;
  return flushed && closed && !state_->failed;
}

// Writes are buffered, so a failure may show only after a flush or close.
bool platform_function_stream::function_failed() const noexcept { return state_->failed; }
