// Messages and fatal errors: one line "NAME: text" on standard error, written
// in a single call so that lines from several processes do not interleave.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/alloc_fault.h"
#include "support/internal.h"
#include "support/platform.h"
#include "support/tvk.h"

namespace {

// The program's name for messages, set once by tvk_init.
std::string g_program_name = "sunras";
tvk_exit_handler g_exit_handler = nullptr;
bool g_quiet = false;  // -quiet: progress notes are not printed
alloc_fault_hook g_alloc_fault_hook = nullptr;
// The command's output and where a failed run cuts it (tvk_guard_output).
std::FILE* g_output = nullptr;
std::int64_t g_output_start = -1;
// The calling thread's innermost capture, if any.
PLATFORM_THREAD_LOCAL tvk_message_capture* t_capture = nullptr;

// The progress line (tvk_progress): whether it may be drawn (decided at its
// first use), the time the run began, the time it was last drawn and its
// length on the terminal now (0: none drawn).
using progress_clock = std::chrono::steady_clock;
enum class progress_state { undecided, off, on };
progress_state g_progress = progress_state::undecided;
progress_clock::time_point g_started = progress_clock::now();
progress_clock::time_point g_drawn;
std::chrono::milliseconds g_progress_delay{1000};
std::size_t g_progress_width = 0;

// Rubs the progress line out, if one is drawn: blanks over it, the cursor
// back at the line's start.
void clear_progress() noexcept {
  if (g_progress_width == 0) return;
  char line[256];
  const std::size_t n = std::min(g_progress_width, sizeof line - 2);
  line[0] = '\r';
  std::memset(line + 1, ' ', n);
  line[n + 1] = '\r';
  platform_write_error({line, n + 2});
  g_progress_width = 0;
}

// Built in a fixed buffer: the line that says memory ran out must not need
// any.
TVK_PRINTF_FORMAT(1, 0) void write_line(const char* format, std::va_list args) {
  char line[1280];
  int n = std::snprintf(line, 256, "%s: ", g_program_name.c_str());
  n = std::clamp(n, 0, 255);
  const int text = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, args);
  n = std::min(n + std::max(text, 0), static_cast<int>(sizeof line) - 2);
  line[n++] = '\n';
  clear_progress();
  platform_write_error({line, static_cast<std::size_t>(n)});
}

}  // namespace

struct tvk_message_capture_access {
  TVK_PRINTF_FORMAT(2, 0) static void keep_fatal(fault status, const char* format, std::va_list args) noexcept {
    std::vsnprintf(t_capture->fatal_, sizeof t_capture->fatal_, format, args);
    t_capture->fatal_status_ = status;
  }
  // Hands a progress note to the capture's function, formatted in a fixed
  // buffer; false when the capture has none.
  TVK_PRINTF_FORMAT(1, 0) static bool pass_note(const char* format, std::va_list args) noexcept {
    if (t_capture->notes_ == nullptr) return false;
    char note[1024];
    std::vsnprintf(note, sizeof note, format, args);
    t_capture->notes_(t_capture->user_, note);
    return true;
  }
  static bool throws() noexcept { return t_capture != nullptr && t_capture->throws_; }
};

tvk_message_capture::tvk_message_capture() noexcept : outer_(t_capture) { t_capture = this; }

tvk_message_capture::tvk_message_capture(bool throws, note_function notes, void* user) noexcept
    : outer_(t_capture), throws_(throws), notes_(notes), user_(user) {
  t_capture = this;
}

tvk_message_capture::~tvk_message_capture() { t_capture = outer_; }

void tvk_set_program_name(const char* argv0) {
  std::string name = platform_command_name(argv0 != nullptr ? argv0 : "");
  if (!name.empty()) g_program_name = std::move(name);
}

const char* tvk_program_name() noexcept { return g_program_name.c_str(); }

void tvk_set_quiet(bool quiet) noexcept { g_quiet = quiet; }

void tvk_message(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (t_capture != nullptr) {
    tvk_message_capture_access::pass_note(format, args);
  } else if (!g_quiet) {
    write_line(format, args);
  }
  va_end(args);
}

void tvk_progress(const char* what, std::uint64_t done, std::uint64_t total) noexcept {
  if (t_capture != nullptr || g_quiet || g_progress == progress_state::off) return;
  const progress_clock::time_point now = progress_clock::now();
  if (g_progress == progress_state::undecided) {
    g_progress = platform_error_is_terminal() ? progress_state::on : progress_state::off;
    if (g_progress == progress_state::off) return;
    if (const char* delay = std::getenv("SUNRAS_PROGRESS_DELAY"); delay != nullptr && *delay != '\0') {
      g_progress_delay = std::chrono::milliseconds(std::strtoul(delay, nullptr, 10));
    }
    std::atexit(clear_progress);  // the line gone when the process exits (std::exit or main's return)
  }
  // Drawn after the delay, at most ten times a second.
  if (now - g_started < g_progress_delay || (g_progress_width != 0 && now - g_drawn < std::chrono::milliseconds(100))) {
    return;
  }
  g_drawn = now;
  char line[256];
  int n = total == 0 ? std::snprintf(line, sizeof line, "\r%s: %s", g_program_name.c_str(), what)
                     : std::snprintf(line, sizeof line, "\r%s: %s %d%%", g_program_name.c_str(), what,
                                     static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total));
  n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
  // Blanks over what a longer line before left.
  while (static_cast<std::size_t>(n - 1) < g_progress_width && n < static_cast<int>(sizeof line) - 1) line[n++] = ' ';
  platform_write_error({line, static_cast<std::size_t>(n)});
  g_progress_width = static_cast<std::size_t>(n - 1);
}

namespace {

TVK_PRINTF_FORMAT(2, 0) void keep_or_write(fault status, const char* format, std::va_list args) {
  if (t_capture != nullptr) {
    tvk_message_capture_access::keep_fatal(status, format, args);
  } else {
    write_line(format, args);
  }
}

}  // namespace

void tvk_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  keep_or_write(fault::invalid, format, args);
  va_end(args);
  tvk_exit(1);
}

void tvk_fail(fault status, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  keep_or_write(status, format, args);
  va_end(args);
  tvk_exit(1);
}

void tvk_fail(const fault_message& message) { tvk_fail(message.status, "%s", message.text); }

void tvk_set_exit_handler(tvk_exit_handler handler) noexcept { g_exit_handler = handler; }

void tvk_guard_output(std::FILE* out) {
  g_output = out;
  g_output_start = out != nullptr ? platform_output_start(out) : -1;
}

void tvk_exit(int status) {
  if (tvk_message_capture_access::throws()) throw tvk_exit_thrown{status};
  if (status != 0 && g_output != nullptr && g_output_start >= 0) platform_cut_output(g_output, g_output_start);
  if (g_exit_handler != nullptr) g_exit_handler(status);
  std::exit(status);
}

void tvk_set_alloc_fault_hook(alloc_fault_hook hook) noexcept { g_alloc_fault_hook = hook; }

alloc_fault_hook tvk_alloc_fault_hook() noexcept { return g_alloc_fault_hook; }
