// The operating system's own calls, in one place: process start-up, opening
// files by name, messages on standard error, fresh memory in large blocks,
// and whether a second thread can be had. One source implements them for
// POSIX systems (platform_posix.cpp), one for Windows
// (platform_windows.cpp) and one for WebAssembly (platform_wasm.cpp), the
// first and last sharing the calls on files (platform_posix_files.cpp);
// nothing else knows which system it runs on. For the layers under the
// commands and the commands' mains; not part of the installed headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// Storage of its own for each thread: thread_local, but plain storage where
// there is one thread only (WebAssembly built without threads, whose linker
// takes no thread-local storage alongside bulk memory operations).
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define PLATFORM_THREAD_LOCAL
#else
#define PLATFORM_THREAD_LOCAL thread_local
#endif

// Prepares the process before a command's driver runs; called once, first
// thing in main, and may replace the arguments.
// - POSIX: a reader that goes away makes writes fail with EPIPE, reported
//   like any other write failure, rather than killing the process.
// - Windows: standard input, output and error pass bytes unchanged (binary
//   mode), as do streams opened later; the arguments are taken from the
//   command line as typed, in UTF-8 whatever the code page, and an argument
//   that holds * or ? and no quotes becomes the names it matches, sorted
//   (kept as it is when it matches none); messages to a console show any
//   script.
void platform_start(int* argc, char*** argv);

// The name a command goes by in its messages: `argv0` without its folder
// (and, on Windows, without ".exe").
std::string platform_command_name(std::string_view argv0);

// Opens the file named `name` (UTF-8) for reading bytes. Null, with errno
// set, when it cannot be opened; EISDIR for a directory.
std::FILE* platform_open_read(const char* name);

// Reads up to `size` bytes from the open file descriptor `fd`: the count,
// 0 at its end, -1 (errno set) on a failure; a read cut by a signal is
// tried again.
std::ptrdiff_t platform_read_descriptor(int fd, void* buffer, std::size_t size) noexcept;

// What the file behind a stream is: whether it is a regular file, which can
// be read again from any place, and what changes when the file is written
// to or replaced (its size, times and identity).
struct platform_file_state {
  bool regular = false;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const platform_file_state&, const platform_file_state&) = default;
};
platform_file_state platform_stream_file(std::FILE* stream);

// Where a stream stands, in bytes from the start of its file; and moves it
// there. False when it cannot.
bool platform_tell(std::FILE* stream, std::uint64_t* offset);
bool platform_seek(std::FILE* stream, std::uint64_t offset);

// Where output written to `stream` from now on can be cut off again: for a
// regular file, the greater of where the stream stands and the file's
// length, so that no byte the file held before is ever cut; -1 for a pipe,
// a terminal or anything else whose bytes cannot be taken back.
std::int64_t platform_output_start(std::FILE* stream);

// Drops what was written to `stream` at `start` (platform_output_start's)
// and after: the stream's buffer is flushed (a failure there ignored), the
// file cut to `start` and the stream moved there, so that nothing written
// before reaches the file later. Best effort; reports nothing.
void platform_cut_output(std::FILE* stream, std::int64_t start) noexcept;

// Whether bytes written to `stream` after a seek back land where it sought:
// a regular file not opened for appending. Where that cannot be told
// (Windows, whose runtime keeps appending to itself), false.
bool platform_writes_in_place(std::FILE* stream);

// A stream over a caller's functions, for a library whose caller hands its
// bytes over, or takes them, a piece at a time: a read stream whose bytes
// come from `read` (the count given, 0 at the end, -1 on a failure), or a
// write stream whose bytes go to `write` (0, or -1 on a failure). POSIX
// systems and WebAssembly call the function on the thread that reads or
// writes the stream; Windows, whose C runtime makes no such streams, passes
// the bytes through a pipe to or from a thread of its own, which calls it.
using platform_read_function = std::ptrdiff_t (*)(void* user, void* buffer, std::size_t size);
using platform_write_function = int (*)(void* user, const void* data, std::size_t size);
class platform_function_stream {
 public:
  // Throw std::bad_alloc when no stream can be made.
  platform_function_stream(platform_read_function read, void* user);
  platform_function_stream(platform_write_function write, void* user);
  ~platform_function_stream();
  platform_function_stream(const platform_function_stream&) = delete;
  platform_function_stream& operator=(const platform_function_stream&) = delete;
  std::FILE* stream() const noexcept;
  // Flushes and closes the stream (once; the destructor does it otherwise);
  // false when the stream or the caller's function failed, or a write stream
  // could not hand all its bytes over.
  bool close() noexcept;
  // Whether the caller's function reported a failure.
  bool function_failed() const noexcept;
  struct state;  // within the platform's source

 private:
  std::unique_ptr<state> state_;
};


// Writes one whole message line to standard error.
void platform_write_error(std::string_view line) noexcept;

// Whether standard error is a terminal (a console on Windows), where a
// progress line may be drawn and redrawn.
bool platform_error_is_terminal() noexcept;

// Fresh memory in large blocks, whose pages cost nothing until first touched:
// aligned to a huge page and marked for huge pages where the system has them.
// Null when there is none. Released by platform_free_block.
void* platform_allocate_block(std::size_t bytes) noexcept;
void platform_free_block(void* block) noexcept;

// Working memory that a pass fills again and again, released by
// platform_free_block: plain memory of the C library's, a block's size and
// reused, so that its pages are touched once; no huge page, whose first
// touch costs from a tenth to six times a small page's by how fragmented
// the machine's memory is.
void* platform_allocate_work(std::size_t bytes) noexcept;

// Deleter for unique_ptr of a block from platform_allocate_block.
struct platform_block_deleter {
  void operator()(void* block) const noexcept { platform_free_block(block); }
};

// Asks for huge pages in the whole huge pages that [p, p + bytes) holds of
// memory from elsewhere (calloc); does nothing where the system has none.
void platform_advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Maps the pages of [p, p + bytes) now, as first touch would, without
// writing to them; may take a while, so page_populator calls it on a second
// thread. Does nothing where the system cannot, which
// platform_maps_pages_ahead tells, so that no thread is started for it.
void platform_map_pages(void* p, std::size_t bytes) noexcept;
bool platform_maps_pages_ahead() noexcept;

// Whether work may start a second thread at all. Where it may not
// (WebAssembly without shared memory), work in two halves runs them one
// after the other on this thread.
bool platform_runs_threads() noexcept;
