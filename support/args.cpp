// Argument handling: start-up, option matching and the usage message.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/internal.h"
#include "support/tvk.h"


// Standard streams are binary and the shell expands wildcards on the POSIX
// systems this builds for, so start-up needs no code for either.
void tvk_init(int* argc, char** argv) {
  tvk_set_program_name(*argc > 0 ? argv[0] : nullptr);
}

int tvk_option_match(const char* arg, const char* keyword, int min_length) noexcept {
  const std::size_t len = std::strlen(arg);
  if (len > std::strlen(keyword)) return 0;
  if (std::strcmp(arg, keyword) == 0) return 1;
  if (len < static_cast<std::size_t>(min_length < 0 ? 0 : min_length)) return 0;
  return std::strncmp(arg, keyword, len) == 0 ? 1 : 0;
}

void tvk_usage(const char* synopsis) {
  std::fprintf(stderr, "usage: %s %s\n", tvk_program_name(), synopsis);
  tvk_exit(1);
}
