#pragma once

#include <cstdint>
#include <string>

namespace motrek {

// Copies the whole content of `src` into `dst` (created or truncated) and gives `dst` the
// permission bits of `src`. Returns the number of bytes copied. Throws sys::Failure with
// one of the copy's own messages; a copy that fails after `dst` was opened leaves it
// truncated or partly written.
int64_t CopyFile(const std::string& src, const std::string& dst);

// Folds a write-ahead log that SQLite may keep beside the database at `path` into the
// database file itself, so that a byte copy of that one file is complete. Does nothing
// when there is no log. Throws sys::Failure with the engine's text.
void FoldWriteAheadLog(const std::string& path);

// Removes the side files SQLite keeps beside the database at `path` ("-wal", "-shm"), which
// after a restore belong to another state of the database and would be replayed into it.
// Throws sys::Failure with the system's text when one exists and cannot be removed.
void RemoveSideFiles(const std::string& path);

}  // namespace motrek
