// The program's command line: its options and the startup file it names.
#pragma once

namespace tessary {

// What the command line asks for, before anything starts. The first word
// decides: -h or --help prints the usage, -V or --version the version, and
// the program ends with status 0; any other word that begins with '-' is
// refused with the usage on standard error and status 2 ("--" ends the
// options, so "tessary -- -odd.net" names that file). A word after the
// startup file is refused the same way. Returns -1 when the program is to
// start, else the exit status.
int command_line_options(int argc, char** argv);

// The startup file the command line names (the word after a leading
// "--"), or none for the default.
const char* command_line_startup_file(int argc, char** argv);

}  // namespace tessary
