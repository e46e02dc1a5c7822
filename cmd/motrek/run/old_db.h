#pragma once

#include <string>

#include "cmd/motrek/observe/log.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"

namespace motrek {

// Opens an old database (the records or the photos) read only. One that its program left
// in the middle of a write, with a hot journal beside it, is first rolled back by SQLite as
// the program itself would at its next start, with a warning in the log; that rollback is
// the only write the old databases ever get. When it cannot be done (no right to write the
// file or its directory) the open fails with a text saying what is wrong and what to do.
// Throws sys::Failure.
db::Conn OpenOldDatabase(Log& log, const std::string& path);

// The rollback OpenOldDatabase makes, made first, before the old database is identified, so
// that it is known by the content it keeps: true when a hot journal was rolled back. Nothing
// when the rollback cannot be made: opening the database then fails and says why.
bool RollBackHotJournal(const std::string& path);

// The log's warning that the old database `path` was rolled back by its journal.
void WarnRolledBack(Log& log, const std::string& path);

// A database the dry run cannot read without writing beside it; the text says what the
// import will do about it and how to check it then.
class NotReadableUnchanged : public sys::Failure {
 public:
  using sys::Failure::Failure;
};

// Opens a database for the dry run, which writes nothing, not even a side file: one left in
// the middle of a write cannot be read without the rollback, and one in write-ahead-log mode
// whose log has content but no shared-memory file cannot be read without making that file;
// both throw NotReadableUnchanged. `program` names the program whose database it is.
// Other failures throw sys::Failure.
db::Conn OpenDatabaseUnchanged(const std::string& path, const std::string& program);

}  // namespace motrek
