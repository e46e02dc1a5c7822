#pragma once

#include <string>
#include <vector>

#include "cmd/motrek/observe/options.h"

namespace motrek {

// The outcome of parsing: run with the options, or stop with `exit_code` once `out` is
// written to the standard output and `err` to the error stream. The parser writes nothing
// itself: the version comes without the banner, everything else after it.
struct ParseResult {
  Options options;
  bool stop = false;
  int exit_code = 0;
  std::string out;  // "-version": the version line alone
  std::string err;  // the parser's message and the usage text, or the help
};

// Parses the arguments after the program name. Options take one or two leading dashes; a
// text option takes its value after "=" or as the next argument; "--" ends the options. An
// undefined option, a malformed value or any argument left after the options stops with
// code 2, "-h" or "-help" (the help) and "-version" with code 0.
ParseResult ParseArgs(const std::string& program, const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and every option in alphabetical order.
std::string Usage(const std::string& program);

// What "-h" prints: the usage text, then what the tool is for, the order to run it in and
// its exit codes.
std::string Help(const std::string& program);

// "motrek VERSION" and a line end: what "-version" prints.
std::string VersionLine();

}  // namespace motrek
