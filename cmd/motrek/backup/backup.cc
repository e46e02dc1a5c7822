#include "cmd/motrek/backup/backup.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "cmd/motrek/backup/storage_state.h"
#include "cmd/motrek/history/history.h"
#include "cmd/motrek/run/old_db.h"
#include "cmd/motrek/run/places.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/copy.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/file.h"
#include "pkg/storage/storage.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// Why "backup.db" cannot be trusted, or "" when it can: it must open as a database, pass
// the quick check, hold the schema of an application database and, when the length it had
// when made is known, have it still.
std::string backupFault(const std::string& path, std::optional<int64_t> size) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(sys::FsPath(path), ec);
  // The system's text for the cause, as strerror gives it.
  if (ec) return ec.default_error_condition().message();
  if (!std::filesystem::is_regular_file(status)) return "это не файл";
  int64_t length = static_cast<int64_t>(std::filesystem::file_size(sys::FsPath(path), ec));
  if (ec) return ec.default_error_condition().message();
  if (size && length != *size) {
    return sys::Sprintf("её длина %d байт, а при создании была %d", length, *size);
  }
  // Read as a file nothing changes while it is read: no lock, no side file made beside it.
  try {
    db::Conn db = db::Conn::Open(path, db::Conn::Mode::kReadOnly, db::Conn::ReadAs::kImmutable);
    std::string check = db.QueryValue("PRAGMA quick_check(1)");
    if (check != "ok") return "проверка целостности: " + check;
    if (db.QueryValue("SELECT count(*) FROM sqlite_master") == "0") {
      return "в ней нет ни одной таблицы";
    }
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "";
}

std::optional<BackupRecord> readRecord(const BackupPaths& paths) {
  if (!file::Exists(paths.record)) return std::nullopt;
  try {
    return DecodeBackupRecord(storage::ReadWholeFile(paths.record));
  } catch (const sys::Failure& e) {
    sys::Fail("запись о резервной копии %s повреждена: %v; база данных %s оставлена как была",
              paths.record, e.what(), paths.target_db);
  }
}

}  // namespace

BackupPaths BackupPaths::In(const std::string& target_dir) {
  return {.target_db = file::JoinPath(target_dir, kTargetDbName),
          .backup = file::JoinPath(target_dir, kBackupName),
          .record = file::JoinPath(target_dir, "backup-storage.json"),
          .storage = file::JoinPath(target_dir, kStorageName)};
}

void RemoveSideFiles(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    sys::RemoveFile(path + suffix);
  }
}

void MakeBackup(const BackupPaths& paths, ProgressLine* status, std::chrono::milliseconds wait) {
  file::RemoveStaleTemps(paths.backup);
  file::RemoveStaleTemps(paths.record);
  std::string dir = file::DirPath(paths.backup);
  std::string saved_history = file::JoinPath(dir, kBackupHistoryFile);
  file::RemoveStaleTemps(saved_history);
  std::string real = sys::RealPath(paths.target_db);
  // Held to the end: no writer may change the file or the storage between the copy and
  // the record of the storage.
  TargetLock lock(real, true, wait, status);
  file::CopySource in(real);
  file::DurableFile copy = file::CreateCopy(paths.backup, in);
  // The record of the imports as it is now goes beside the backup, for a restore to bring
  // back; a target without one gets an empty one, so that the restore knows.
  WriteHistory(saved_history, ReadHistory(file::JoinPath(dir, kHistoryFile)));
  BackupRecord record{.backup_size = file::CopyInto(in, copy),
                      .storage = RecordStorage(paths.storage)};
  // The record first: "backup.db" appearing is what makes the backup, so there is never
  // one without its record.
  file::DurableFile out(paths.record, file::Umasked(0666));
  out.Write(EncodeBackupRecord(record));
  out.Commit();
  file::CommitCopy(copy);
}

namespace {

// The files of the storage that the rows of the database `db_path` point at, by their paths
// relative to the storage root, with the length their rows need (a file stored alone needs
// all of itself: -1). Read without writing beside the copy; none when it has no storage.
std::map<std::string, int64_t> neededFiles(const std::string& db_path) {
  std::map<std::string, int64_t> needed;
  db::Conn db = OpenDatabaseUnchanged(db_path, "Колеон");
  if (db.QueryValue("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='storage'") ==
      "0") {
    return needed;
  }
  db::Rows rows = db.Query(
      "SELECT CAST(unit AS INTEGER),max(coalesce(offset,0)+coalesce(size,0)+coalesce(preview,0)) "
      "FROM storage WHERE CAST(unit AS INTEGER)>0 GROUP BY 1");
  while (rows.Next()) needed[storage::RelativeName(rows.Int(0), 0)] = rows.Int(1);
  db::Rows alone = db.Query("SELECT id FROM storage WHERE coalesce(CAST(unit AS INTEGER),0)=0");
  while (alone.Next()) needed[storage::RelativeName(0, alone.Int(0))] = -1;
  return needed;
}

}  // namespace

namespace {

// The checks of a restore made before anything changes; throws sys::Failure saying what
// would be lost.
std::optional<BackupRecord> checkRestore(const BackupPaths& paths) {
  std::optional<BackupRecord> record = readRecord(paths);
  std::optional<int64_t> size;
  if (record) size = record->backup_size;
  std::string fault = backupFault(paths.backup, size);
  if (!fault.empty()) {
    sys::Fail("резервная копия %s повреждена: %v; база данных %s оставлена как была", paths.backup,
              fault, paths.target_db);
  }
  if (record) CheckStorage(paths.storage, record->storage);
  return record;
}

}  // namespace

std::string RestoreFault(const BackupPaths& paths) {
  try {
    checkRestore(paths);
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "";
}

std::string RestoreBackup(const BackupPaths& paths, ProgressLine* status,
                          std::chrono::milliseconds wait) {
  file::RemoveStaleTemps(paths.backup);
  std::optional<BackupRecord> record = checkRestore(paths);
  // What the restored rows point at is kept, whatever the storage's record says: a record
  // edited or written by a run that failed must never cost the application a file.
  std::map<std::string, int64_t> needed;
  if (record) needed = neededFiles(paths.backup);
  // The real file, so that the copy lands beside it and its own side files are the ones
  // removed, not those beside a link.
  std::string real = sys::RealPath(paths.target_db);
  file::RemoveStaleTemps(real);
  // The log is folded as for a backup, though the restore drops what the file holds: a
  // restore that fails between removing the side files and the rename must leave the
  // database whole, with none of its committed transactions left behind in a removed log.
  TargetLock lock(real, true, wait, status);
  file::CopySource in(paths.backup);
  file::DurableFile copy = file::CreateCopy(real, in);
  // The replaced file's owner keeps it: the application may run as another user than the
  // administrator who restores. Only the superuser can give it away; others own it already.
  copy.file().TakeOwnerOf(real);
  file::CopyInto(in, copy);
  lock.Replace([&] {
    // They belong to the replaced database and would be rolled back or replayed into the
    // restored one; no other connection can make new ones meanwhile.
    RemoveSideFiles(real);
    file::CommitCopy(copy);
  });
  if (!record) {
    return sys::Sprintf(
        "при создании резервной копии %s состояние хранилища %s не было записано: "
        "хранилище не восстановлено",
        paths.backup, paths.storage);
  }
  RestoreStorage(paths.storage, record->storage, needed);
  return "";
}

}  // namespace motrek
