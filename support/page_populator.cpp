// Mapping fresh pages ahead of their first use, on a second thread.
#include <system_error>

#include "support/page_populator.h"
#include "support/platform.h"

page_populator& page_populator::operator=(page_populator&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void page_populator::join() noexcept {
  if (thread_.joinable()) thread_.join();
}

void page_populator::start(void* p, std::size_t bytes) {
  join();
  // Below a few huge pages a thread costs more than it saves.
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (p == nullptr || bytes < kWorthIt || !platform_maps_pages_ahead()) return;
  try {
    thread_ = std::thread([p, bytes] { platform_map_pages(p, bytes); });
  } catch (const std::system_error&) {
    // No thread to spare: the pages are mapped on first touch instead.
  }
}
