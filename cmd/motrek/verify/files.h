#pragma once

#include "cmd/motrek/verify/findings.h"
#include "cmd/motrek/verify/inputs.h"
#include "pkg/db/sqlite.h"

namespace motrek::verify {

// Holds the storage against the old photo database `photos`: every attachment it lists is
// stored once for its owner, or is one the import refuses (its image work fails); a photo's
// stored bytes are those the import's own image work makes of the old content, a
// document's bytes those of the old content. Every `storage` row lies inside its file and
// overlaps no other. The image work runs on every thread; the results are taken in order.
void VerifyAttachments(Inputs& in, db::Conn& photos, Findings& findings);

// Only the placement of every `storage` row: inside its unit file (or its file of its own)
// and overlapping no other row.
void VerifyPlacement(Inputs& in, Findings& findings);

}  // namespace motrek::verify
