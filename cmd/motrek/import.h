#pragma once

#include <string>

#include "cmd/motrek/run/run.h"

namespace motrek {

// Opens the old database `in` read only (OpenOldDatabase) as run.source, and the target
// database `out` with its file storage in "storage" beside it as run.target, creating the
// schema of run.base in a database that has none. Throws sys::Failure with the failing
// step's text.
void OpenInOut(RunState& run, const std::string& in, const std::string& out);

// The full import: the nine table copies, the link rewrites, insurance and inspections,
// "codes.json" at run.codes_path and, unless run.photos_off, photos and documents. Stops
// at the first failure (sys::Failure); what was written before stays.
void Import(RunState& run);

}  // namespace motrek
