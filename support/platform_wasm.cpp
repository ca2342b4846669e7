// The platform's calls in WebAssembly (emscripten): one thread, memory that
// only grows, and files that are either the host's (the commands under
// Node, whose file system calls go straight to the host's) or none at all
// (the library in a page, which reads and writes through the C API's
// functions).
// Files and messages are in platform_posix_files.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "support/platform.h"

void platform_start(int*, char***) {}

// WebAssembly memory has no huge pages, and fresh pages are zero already:
// blocks are plain allocations.
void* platform_allocate_block(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }

void platform_free_block(void* block) noexcept { std::free(block); }

void* platform_allocate_work(std::size_t bytes) noexcept { return platform_allocate_block(bytes); }

void platform_advise_huge_pages(void*, std::size_t) noexcept {}

void platform_map_pages(void*, std::size_t) noexcept {}

bool platform_maps_pages_ahead() noexcept { return false; }

bool platform_runs_threads() noexcept { return false; }
