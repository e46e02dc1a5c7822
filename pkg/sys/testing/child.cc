// A program for the tests of RunProcess: writes each of its arguments after the first on a
// line of its own to the standard output, its working directory to the error stream, and
// ends with the exit code its first argument gives.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/sys/os.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Arguments(argc, argv);
  sys::SetUpStdStreams();
  for (size_t i = 2; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
  std::fprintf(stderr, "%s", sys::Utf8Path(std::filesystem::current_path()).c_str());
  return args.size() > 1 ? std::stoi(args[1]) : 0;
}
