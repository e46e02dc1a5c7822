// motrek-sample: makes sample data for the tests, the demo and the benchmarks of motrek: a
// stand-in of an installed target application and old fleet databases of any size.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/motrek-sample/cli.h"
#include "pkg/sys/os.h"

int main(int argc, char** argv) {
  sys::SetUpStdStreams();
  // UTF-8 on every system: on Windows from the wide command line.
  std::vector<std::string> all = sys::Arguments(argc, argv);
  std::vector<std::string> args(all.begin() + !all.empty(), all.end());
  return sample::SampleMain(args, std::cout, std::cerr);
}
