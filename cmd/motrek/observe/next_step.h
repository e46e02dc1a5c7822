#pragma once

// What the administrator does after a run, as the report's page and JSON say it. One small
// function of the report's data alone, so that it can be replaced as a whole.

#include <string>

#include "cmd/motrek/observe/report_data.h"

namespace motrek::report {

// The next step after the run `data` describes, in plain Russian; "" when nothing is left to
// do (a completed run).
std::string NextStep(const Data& data);

}  // namespace motrek::report
