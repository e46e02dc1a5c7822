#pragma once

namespace db {

// Starts the fault injection of a build made for tests (pkg/sys/fault.h) and makes SQLite's
// file operations points of it too: a VFS that wraps the system's default one, registered as
// the default, passes the writes, syncs, truncations and locks of every database, rollback
// journal and WAL file, their creation and their removal, through sys::fault::At. A failure
// placed there ends the operation as the default VFS ends it on a full or failing disk
// (SQLITE_FULL, SQLITE_IOERR_...), with the system's code for sqlite3_system_errno; a refused
// lock as another program's lock does (SQLITE_BUSY). Call it before the first database is
// opened. In a build for use it does nothing.
void StartFaults();

}  // namespace db
