// Making one kind of allocation fail on purpose, so that the tests can show
// what each path does when memory runs out where a limit on the whole
// process cannot single it out (for the layers under the commands and their
// tests; not part of the installed headers).
#pragma once

#include <new>

#include "support/tvk.h"

// The allocations that can be made to fail.
enum class alloc_site {
  histogram,  // the colour histogram while counting
  hash,       // the colour hash made from it
  colormap,   // a colour map's arrays
  encoded,    // the run-length working buffers
};

// Says whether the allocation at a site fails; none (the default) lets every
// allocation go through.
using alloc_fault_hook = bool (*)(alloc_site site);

void tvk_set_alloc_fault_hook(alloc_fault_hook hook) noexcept;
alloc_fault_hook tvk_alloc_fault_hook() noexcept;

// Throws std::bad_alloc when the hook says the allocation at `site` fails.
inline void tvk_alloc_fault_check(alloc_site site) {
  const alloc_fault_hook hook = tvk_alloc_fault_hook();
  if (hook != nullptr && hook(site)) throw std::bad_alloc();
}

// Runs f and gives its result; memory running out on the way ends the
// process with "out of memory".
template <class F>
decltype(auto) end_if_out_of_memory(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    tvk_fail(kOutOfMemory);
  }
}
