#pragma once

#include <string>

namespace motrek {

// Brings the database at `path` to its last committed state inside its own file, so that a
// byte copy of that one file is complete and consistent: SQLite rolls back the hot journal
// of a writer that stopped in the middle of a transaction and folds a write-ahead log. Does
// nothing when neither side file exists. Throws sys::Failure naming the file.
void SettleDatabase(const std::string& path);

// Removes the side files SQLite keeps beside the database at `path` ("-journal", "-wal",
// "-shm"). Before a restore they belong to another state of the database and would be
// rolled back or replayed into the restored copy. Throws sys::Failure with the system's
// text when one exists and cannot be removed.
void RemoveSideFiles(const std::string& path);

}  // namespace motrek
