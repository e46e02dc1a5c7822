#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/motrek/backup/target_lock.h"
#include "cmd/motrek/observe/progress.h"

namespace motrek {

// The files of the backup copy, all in the target directory beside "app.db".
struct BackupPaths {
  std::string target_db;  // "app.db" as found; it may be a link to the real file
  std::string backup;     // "backup.db"
  std::string record;     // "backup-storage.json": the backup's length and the storage's state
  std::string storage;    // the file storage's root, "storage"

  static BackupPaths In(const std::string& target_dir);
};

// Saves the target: under SQLite's exclusive lock on the real file (waiting up to `wait` for
// another program), the settled database is copied to "backup.db" and the storage's state
// recorded beside it, each whole or not at all and forced to the disk before this returns.
// A failure leaves no temporary file and no new "backup.db". `status` shows the wait, when
// given. Throws sys::Failure.
void MakeBackup(const BackupPaths& paths, ProgressLine* status = nullptr,
                std::chrono::milliseconds wait = kTargetWait);

// Brings the target back to the saved state: "backup.db" must open as a database, pass
// SQLite's quick check and have its recorded length, or the run ends with "app.db" as it
// was; then, under the exclusive lock, its copy replaces the real file by a rename, the side
// files of the replaced database go, and the storage is brought back to its recorded state.
// Returns a warning for the log when the storage's state was not recorded with the backup
// and so was left as it is; "" otherwise. Throws sys::Failure.
// What would stop RestoreBackup before it changes anything (a damaged or missing record of
// the storage, a backup that is damaged or not of its recorded length, a storage that lost
// recorded bytes), as the failure's text; "" when nothing would. Changes nothing.
std::string RestoreFault(const BackupPaths& paths);

std::string RestoreBackup(const BackupPaths& paths, ProgressLine* status = nullptr,
                          std::chrono::milliseconds wait = kTargetWait);

// Removes the side files SQLite keeps beside the database at `path` ("-journal", "-wal",
// "-shm"). Throws sys::Failure with the system's text when one exists and cannot be removed.
void RemoveSideFiles(const std::string& path);

}  // namespace motrek
