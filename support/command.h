// The frame the converting commands share: their help and common options,
// their own options, the operands before the one optional input file, the
// input opened, the output guarded, and the written file flushed.
#pragma once

#include <cstdio>
#include <functional>

#include "support/faults.h"

struct tvk_command {
  const char* synopsis;      // as tvk_usage takes it
  const char* option_lines;  // as tvk_set_help takes them
  // The message for output that could not be written.
  const fault_message* write_failed;
  // Takes one of the command's own options (a word that starts with '-');
  // false for a word that is none of them, which prints the usage.
  std::function<bool(const char* word)> option = {};
  // The operands before the file (tintcut's count), each given in turn;
  // false for one the command cannot take, which prints the usage.
  int operands = 0;
  std::function<bool(const char* word)> operand = {};
  // The work, the input (the file named, or standard input) into `out`:
  // from a regular file, which can be read again, in passes; else from a
  // stream, read once.
  std::function<void(std::FILE* in, std::FILE* out)> passes = {};
  std::function<void(std::FILE* in, std::FILE* out)> stream = {};
};

// Runs a command with its arguments and gives its exit status. A run that
// fails leaves no part of a file in a file it writes to, and a full disk or
// a closed pipe, which shows only when the buffered bytes go out, fails it
// with `write_failed`. Memory running out ends it with "out of memory".
int tvk_run_command(int argc, char** argv, const tvk_command& command);
