// The platform's calls on POSIX systems (Linux): start-up, memory streams,
// memory and threads; files and messages are in platform_posix_files.cpp.
// The shell expands wildcards and every stream passes bytes unchanged here,
// so start-up has little to do.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "support/platform.h"

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void platform_start(int*, char***) { std::signal(SIGPIPE, SIG_IGN); }

// Blocks of a huge page or more are aligned to huge pages and marked for
// them, so that filling them faults once per 2 MiB rather than per 4 KiB.
void* platform_allocate_block(std::size_t bytes) noexcept {
  if (bytes < kHugePage) return std::malloc(bytes == 0 ? 1 : bytes);
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void platform_free_block(void* block) noexcept { std::free(block); }

// Plain memory: work buffers are small and reused.
void* platform_allocate_work(std::size_t bytes) noexcept {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void platform_advise_huge_pages(void* p, std::size_t bytes) noexcept {
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void platform_map_pages(void* p, std::size_t bytes) noexcept { ::madvise(p, bytes, MADV_POPULATE_WRITE); }

bool platform_maps_pages_ahead() noexcept { return true; }

bool platform_runs_threads() noexcept { return true; }
