// A program for the tests of RunProcess and Child: writes each of its arguments after the
// first on a line of its own to the standard output ("$NAME" as the value of the
// environment variable NAME), its working directory to the error stream, and ends with the
// exit code its first argument gives; with "wait" as its first argument, it waits a minute
// after writing instead and ends with 0, to be killed before then.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sys/os.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Arguments(argc, argv);
  sys::SetUpStdStreams();
  for (size_t i = 2; i < args.size(); ++i) {
    const char* value = args[i].starts_with("$") ? std::getenv(args[i].c_str() + 1) : nullptr;
    std::printf("%s\n", args[i].starts_with("$") ? (value ? value : "") : args[i].c_str());
  }
  std::fprintf(stderr, "%s", sys::Utf8Path(std::filesystem::current_path()).c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  if (args.size() > 1 && args[1] == "wait") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  return args.size() > 1 ? std::stoi(args[1]) : 0;
}
