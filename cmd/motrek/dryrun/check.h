#pragma once

#include <string>

#include "cmd/motrek/observe/options.h"
#include "cmd/motrek/run/run.h"

namespace motrek {

// The dry run (-check): checks everything a run with the same options would need and runs
// every conversion over every old row, writing nothing anywhere: no log, no backup, no
// "codes.json", no storage, and the target database is opened read only. Prints what the
// import would copy, skip and add, and every problem that would stop it, on the standard
// output. Returns the exit code: 0 when the import would complete, 1 when it would fail.
// `program` is the tool's name as run, for the commands the lines suggest.
int Check(RunState& run, const Options& options, const std::string& program_dir,
          const std::string& program);

}  // namespace motrek
