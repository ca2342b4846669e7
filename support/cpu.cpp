/*
 * Probes the processor once and keeps the answer for later calls.
 */
#include "support/cpu.h"

namespace {

cpu_level detect() noexcept {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)
  __builtin_cpu_init();
  // Tested first, as processors with AVX2 also report SSSE3.
  if (__builtin_cpu_supports("avx2")) return cpu_level::avx2;
  if (__builtin_cpu_supports("ssse3")) return cpu_level::ssse3;
#endif
  return cpu_level::baseline;
}

}  // namespace

cpu_level cpu_best() noexcept {
  // Threads racing here still share one detection.
  static const cpu_level best = detect();
  return best;
}
