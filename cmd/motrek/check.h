#pragma once

#include <cstdint>
#include <string>

#include "cmd/motrek/cli.h"
#include "cmd/motrek/rules.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// The dry run (-check): checks everything a run with the same options would need and runs
// every conversion over every old row, writing nothing anywhere: no log, no backup, no
// "codes.json", no storage, and the target database is opened read only. Prints what the
// import would copy, skip and add, and every problem that would stop it, on the standard
// output. Returns the exit code: 0 when the import would complete, 1 when it would fail.
int Check(const Options& options, const std::string& program_dir);

// The no-write stand-ins that the stages call while Run().check is set.

// Prepares the INSERT text `sql` against the target without running it, so that a missing
// table or column shows; a statement that cannot be prepared is noted as a problem once.
// Returns a made-up identifier, unique in the run and above 0.
int64_t DryInsert(const std::string& sql, const db::Params& values);

// The identifier of the row of reference table p.Rule.Link named p.Value: the existing one,
// or a made-up one for a name the import would add (noted in the report).
std::string DryRef(const RuleParams& p);

}  // namespace motrek
