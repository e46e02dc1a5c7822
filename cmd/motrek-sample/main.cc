// motrek-sample: makes sample data for the tests, the demo and the benchmarks of motrek: a
// stand-in of an installed target application and old fleet databases of any size.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/motrek-sample/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sample::SampleMain(args, std::cout, std::cerr);
}
