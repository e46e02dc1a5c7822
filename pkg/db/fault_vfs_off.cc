// Fault injection left out: the build for use (MOTREK_FAULTS=OFF) keeps SQLite's own VFS.
#include "pkg/db/fault_vfs.h"

namespace db {

void StartFaults() {}

}  // namespace db
