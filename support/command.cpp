#include "support/command.h"

#include "support/alloc_fault.h"
#include "support/platform.h"
#include "support/tvk.h"

int tvk_run_command(int argc, char** argv, const tvk_command& command) {
  return end_if_out_of_memory([&] {
    tvk_set_help(command.synopsis, command.option_lines);
    tvk_init(&argc, argv);
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
      if (!command.option(argv[arg])) tvk_usage(command.synopsis);
    }
    for (int n = 0; n < command.operands; ++n, ++arg) {
      if (arg >= argc || !command.operand(argv[arg])) tvk_usage(command.synopsis);
    }
    // The file is opened before any word after it is refused: a missing
    // file is named first.
    std::FILE* in = arg < argc ? tvk_open_read(argv[arg++]) : stdin;
    if (arg < argc) tvk_usage(command.synopsis);
    // A run that fails leaves no part of a file in a file it writes to.
    tvk_guard_output(stdout);
    if (platform_stream_file(in).regular) {
      command.passes(in, stdout);
    } else {
      command.stream(in, stdout);
    }
    tvk_close(in);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) tvk_fail(*command.write_failed);
    return 0;
  });
}
