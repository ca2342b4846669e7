// Work on the rows of a large image in two halves, the lower on a second
// thread, for the layers under the commands (not part of the installed
// headers).
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

#include "support/platform.h"

// Whether an image of cols x rows pixels is large enough to repay a thread:
// starting one costs about as much as handling a few thousand pixels.
constexpr bool worth_two_halves(std::size_t cols, std::size_t rows) noexcept {
  return rows >= 2 && cols * rows >= (std::size_t{1} << 20);
}

// Runs `lower` on a second thread and `upper` on this one, and returns when
// both are done. Without a thread to spare, runs `lower` and then `upper`
// here. Each must leave the other's data alone. An exception from either
// (memory running out) comes out of this call once both are done, the
// upper's first.
//
// Neither half may report a message or end the run (tvk_message,
// tvk_error): messages are captured per thread (tvk_message_capture), so
// one from the lower half's thread would escape a library caller's capture
// and reach standard error, or end the process. A half that meets a fault
// throws, or leaves what it found for the caller to report after this
// returns.
template <class Upper, class Lower>
void run_two_halves(Upper&& upper, Lower&& lower) {
  if (!platform_runs_threads()) {
    lower();
    upper();
    return;
  }
  std::exception_ptr lower_failed;
  std::thread worker;
  try {
    worker = std::thread([&lower, &lower_failed] {
      try {
        lower();
      } catch (...) {
        lower_failed = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    lower();
  }
  try {
    upper();
  } catch (...) {
    if (worker.joinable()) worker.join();
    throw;
  }
  if (worker.joinable()) worker.join();
  if (lower_failed) std::rethrow_exception(lower_failed);
}
