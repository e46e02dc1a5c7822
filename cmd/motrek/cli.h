#pragma once

#include <string>
#include <vector>

namespace motrek {

// The tool's command line.
struct Options {
  std::string db;      // -db: the old database
  std::string o;       // -o: the program directory of the new application
  bool b = false;      // -b: make or restore the backup copy
  bool i = false;      // -i: photos and documents only
  bool ni = false;     // -ni: everything but photos and documents
  bool check = false;  // -check: check what the import would do, writing nothing
};

// The outcome of parsing: run with the options, or stop with `exit_code` after the parser
// has written its message and the usage text to the error stream.
struct ParseResult {
  Options options;
  bool stop = false;
  int exit_code = 0;
};

// Parses the arguments after the program name. Options take one or two leading dashes; a
// text option takes its value after "=" or as the next argument; parsing stops at the first
// argument that is not an option, or after "--". An undefined option or a malformed value
// stops with code 2, "-h" or "-help" with code 0.
ParseResult ParseArgs(const std::string& program, const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and every option in alphabetical order.
std::string Usage(const std::string& program);

}  // namespace motrek
