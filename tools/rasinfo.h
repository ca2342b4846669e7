// rasinfo: what the library finds in rasterfiles, as a command.
#pragma once

// The synopsis -help and a usage message print, and the lines for the
// command's own options.
inline constexpr const char* kRasinfoSynopsis = "[-verbose | -json] [rasfile ...]";
inline constexpr const char* kRasinfoOptionLines =
    "  -verbose   print every fact and oddity of each file (also -v)\n"
    "  -json      print a JSON array with an object for each file\n";

// Runs the command: a report on each file named, or on standard input
// without names (or for "-"). Status 0, or 1 when any file is not a
// rasterfile or cannot be read; each such file is named with the reason on
// standard error and the others are still reported.
int rasinfo_main(int argc, char** argv);
