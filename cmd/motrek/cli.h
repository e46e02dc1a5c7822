#pragma once

#include <string>
#include <vector>

#include "cmd/motrek/observe/options.h"

namespace motrek {

// The outcome of parsing: run with the options, or stop with `exit_code` after the parser
// has written its message and the usage text to the error stream.
struct ParseResult {
  Options options;
  bool stop = false;
  int exit_code = 0;
};

// Parses the arguments after the program name. Options take one or two leading dashes; a
// text option takes its value after "=" or as the next argument; "--" ends the options. An
// undefined option, a malformed value or any argument left after the options stops with
// code 2, "-h" or "-help" with code 0.
ParseResult ParseArgs(const std::string& program, const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and every option in alphabetical order.
std::string Usage(const std::string& program);

}  // namespace motrek
