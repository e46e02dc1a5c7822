#pragma once

// What the administrator does after a run. One function of the run's data decides it, and
// the error stream, the report's JSON and its page all give its text.

#include <string>

#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

// The next step after the run `data` describes, in plain Russian: the state the target is
// in and the command to run next, each command on a line of its own indented by two spaces;
// "" when nothing is left to do (a completed run).
std::string NextStep(const Data& data);

}  // namespace motrek::report
