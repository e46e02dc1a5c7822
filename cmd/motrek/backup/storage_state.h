#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace motrek {

// What the file storage held when the backup was made: enough to bring it back to that
// state after any number of imports, which only ever add files, add directories, append to
// unit files and rewrite "units.txt".
struct StorageState {
  std::optional<std::string> units;      // the content of "units.txt"; none: there was none
  std::set<std::string> dirs;            // directories under the root, relative to it
  std::map<std::string, int64_t> files;  // every other entry and its length; -1: not a file
};

// The state of the storage under `root` now; an empty state when there is no root.
// Throws sys::Failure with the system's text.
StorageState RecordStorage(const std::string& root);

// Checks, changing nothing, that every file of `state` is still under `root` and at least as
// long as recorded: only then can the storage be brought back to it. Throws sys::Failure
// saying which is not.
void CheckStorage(const std::string& root, const StorageState& state);

// Brings the storage under `root` back to `state`: files and directories made since are
// removed, recorded files cut back to their recorded length, "units.txt" given its recorded
// content (or removed), each change forced to the disk. Checks first, as CheckStorage.
// Throws sys::Failure.
// `needed`: the files, by the same relative paths, that the restored database's rows point
// at, each with the length its rows need; such a file is never removed nor cut shorter,
// whatever `state` says of it.
void RestoreStorage(const std::string& root, const StorageState& state,
                    const std::map<std::string, int64_t>& needed = {});

// What the tool keeps beside "backup.db": the backup's length and the storage's state.
struct BackupRecord {
  int64_t backup_size = 0;
  StorageState storage;
};

std::string EncodeBackupRecord(const BackupRecord& record);
// Throws sys::Failure naming what is wrong in `text`.
BackupRecord DecodeBackupRecord(const std::string& text);

}  // namespace motrek
