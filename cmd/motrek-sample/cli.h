#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sample {

// Runs the sample-data tool with the command-line arguments after the program name. Writes
// a one-line summary to `out`; usage errors (exit code 2) and failures (exit code 1) go to
// `err`. Returns the exit code.
int SampleMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sample
