#pragma once

#include <string>

namespace motrek {

// Opens the old database `in` read only as Run().source (the old database is never
// written), and the target database `out` with its file storage in "storage" beside it as
// Run().target, creating the schema of Run().base in a database that has none. Throws
// sys::Failure with the failing step's text.
void OpenInOut(const std::string& in, const std::string& out);

// The full import: the nine table copies, the link rewrites, insurance and inspections,
// "codes.json" at Run().codes_path and, unless Run().photos_off, photos and documents. Stops
// at the first failure (sys::Failure); what was written before stays.
void Import();

}  // namespace motrek
