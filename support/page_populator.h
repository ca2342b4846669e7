// Mapping fresh pages ahead of their first use, for the layers under the
// commands (not part of the installed headers).
#pragma once

#include <cstddef>
#include <thread>

// Maps the pages of a block of fresh memory on a second thread, so that the
// kernel's clearing of them overlaps the work that will fill them. Mapping
// writes nothing a reader could see: the pages are the zero pages first
// touch would give, only mapped sooner. The block must stay allocated until
// join(), which the destructor, a new start() and a move assignment call.
// Blocks under 4 MiB, a system without a thread to spare or without a way
// to map pages ahead, and a kernel without support, are left to first touch.
class page_populator {
 public:
  page_populator() = default;
  page_populator(void* p, std::size_t bytes) { start(p, bytes); }
  page_populator(page_populator&&) noexcept = default;
  page_populator& operator=(page_populator&& other) noexcept;  // joins first
  ~page_populator() { join(); }
  void start(void* p, std::size_t bytes);
  void join() noexcept;

 private:
  std::thread thread_;
};
