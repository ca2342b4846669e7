// Argument handling: start-up with the options every command shares, option
// matching and the usage message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/internal.h"
#include "support/platform.h"
#include "support/tvk.h"

#ifndef SUNRAS_VERSION
#error "SUNRAS_VERSION must be defined by the build"
#endif

namespace {

const char* g_synopsis = "";
const char* g_option_lines = "";

constexpr const char* kCommonOptionLines =
    "  -quiet     print no progress notes; errors are still printed\n"
    "  -version   print the name and version, then exit (also --version)\n"
    "  -help      print the usage and the options, then exit (also --help)\n";

// Writes `text` to standard output and ends the process: 0 once it is out,
// 1 with a message when standard output cannot take it.
[[noreturn]] void print_and_exit(const std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    tvk_fail(kStdoutWriteFailed);
  }
  tvk_exit(0);
}

}  // namespace

const char* tvk_version() noexcept { return SUNRAS_VERSION; }

void tvk_set_help(const char* synopsis, const char* option_lines) noexcept {
  g_synopsis = synopsis != nullptr ? synopsis : "";
  g_option_lines = option_lines != nullptr ? option_lines : "";
}

// The process start-up that comes before it, binary streams and wildcards
// where the system needs them, is platform_start's.
void tvk_init(int* argc, char** argv) {
  tvk_set_program_name(*argc > 0 ? argv[0] : nullptr);
  tvk_set_quiet(false);

  int kept = 1;
  int arg = 1;
  for (; arg < *argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
    const char* a = argv[arg];
    if (tvk_option_match(a, "-quiet", 2) != 0) {
      tvk_set_quiet(true);
    } else if (tvk_option_match(a, "-version", 2) != 0 || std::strcmp(a, "--version") == 0) {
      std::string text = tvk_program_name();
      text += ' ';
      text += tvk_version();
      text += '\n';
      print_and_exit(text);
    } else if (tvk_option_match(a, "-help", 2) != 0 || std::strcmp(a, "--help") == 0) {
      std::string text = "usage: ";
      text += tvk_program_name();
      text += ' ';
      text += g_synopsis;
      text += '\n';
      text += g_option_lines;
      text += kCommonOptionLines;
      print_and_exit(text);
    } else {
      argv[kept++] = argv[arg];  // the command's own option
    }
  }
  for (; arg < *argc; ++arg) argv[kept++] = argv[arg];
  if (*argc > 0) {
    if (kept < *argc) argv[kept] = nullptr;  // argv[argc] stays a null pointer
    *argc = kept;
  }
}

int tvk_option_match(const char* arg, const char* keyword, int min_length) noexcept {
  const std::size_t len = std::strlen(arg);
  if (len > std::strlen(keyword)) return 0;
  if (std::strcmp(arg, keyword) == 0) return 1;
  if (len < static_cast<std::size_t>(min_length < 0 ? 0 : min_length)) return 0;
  return std::strncmp(arg, keyword, len) == 0 ? 1 : 0;
}

void tvk_usage(const char* synopsis) {
  std::string line = "usage: ";
  line += tvk_program_name();
  line += ' ';
  line += synopsis;
  line += '\n';
  platform_write_error(line);
  tvk_exit(1);
}
