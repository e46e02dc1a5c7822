#pragma once

#include <string>

#include "cmd/motrek/observe/log.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Opens an old database (the records or the photos) read only. One that its program left
// in the middle of a write, with a hot journal beside it, is first rolled back by SQLite as
// the program itself would at its next start, with a warning in the log; that rollback is
// the only write the old databases ever get. When it cannot be done (no right to write the
// file or its directory) the open fails with a text saying what is wrong and what to do.
// Throws sys::Failure.
db::Conn OpenOldDatabase(Log& log, const std::string& path);

// Opens an old database for the dry run, which writes nothing: one left in the middle of a
// write cannot be read without the rollback, so it fails with a text that says so, what the
// import will do about it and how to check it then. Throws sys::Failure.
db::Conn OpenOldDatabaseUnchanged(const std::string& path);

}  // namespace motrek
