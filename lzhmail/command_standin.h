// Command interpreter stand-in.
//
// Runs a command line without any shell: the line ends at its first NUL
// byte, is split into words at blanks (spaces and tabs), and the first word
// is the DOS path of the program, resolved inside the drive root
// (root_path.h); the other words are its arguments, passed exactly as they
// are. Nothing in a word is interpreted, so a line can add arguments but
// never another command. The program runs with the drive root as its
// working directory and lzhmail's standard streams and environment, and the
// call returns when it has ended.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tessary::lzhmail {

std::vector<std::string> split_command_line(std::string_view line);

// Runs the line. A program that cannot be found or started prints "Bad
// command or file name" (and the reason on standard error) as the
// interpreter does; the result is still 0. -1 with errno set only when no
// process can be started at all.
int command_run(std::string_view line);

}  // namespace tessary::lzhmail
