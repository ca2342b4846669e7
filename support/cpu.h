// Which of a kernel's builds this processor runs, for the layers under the
// commands (not part of the installed headers). A kernel built for several
// instruction sets picks one at run time, once, from what the processor
// says it has; every build gives the same bytes, and tests run each one the
// machine can.
#pragma once

enum class cpu_level {
  baseline,  // what the compiler targets by default
  ssse3,     // x86: byte shuffles
  avx2,      // x86: 256-bit integers, gathers
};

// The best level this processor runs (baseline off x86), found on the first
// call.
cpu_level cpu_best() noexcept;

// Whether the processor runs kernels built for `level`.
inline bool cpu_runs(cpu_level level) noexcept { return level <= cpu_best(); }
