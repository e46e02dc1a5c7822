#pragma once

#include "cmd/motrek/verify/findings.h"
#include "cmd/motrek/verify/inputs.h"

namespace motrek::verify {

// Holds the target against "backup.db", the target as it was before the import: every row
// of every table there is still in the target, column for column, and every stored file
// those rows name still lies where the storage was when the backup was made, inside the
// length its file had then, which the import's appends never reach. Needs in.backup.
void VerifyEarlier(Inputs& in, Findings& findings);

}  // namespace motrek::verify
