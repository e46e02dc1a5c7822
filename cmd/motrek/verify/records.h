#pragma once

#include "cmd/motrek/verify/findings.h"
#include "cmd/motrek/verify/inputs.h"

namespace motrek::verify {

// Holds the records of the target against the old database: every old row of the nine
// copies is converted again by the mapping itself, the links resolved through the
// correspondence and the references looked up by name, and the target row its new id names
// must hold exactly those values; the rows the rules drop must have no new id; the
// insurance and inspection rows must be those the old columns give; and the import's
// ranges of identifiers must hold no row without an old one. Nothing is written.
void VerifyRecords(Inputs& in, Findings& findings);

}  // namespace motrek::verify
