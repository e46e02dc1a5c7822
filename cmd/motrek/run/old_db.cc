#include "cmd/motrek/run/old_db.h"

#include <sqlite3.h>

#include <optional>

#include "pkg/db/journal.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// An old database read only, with no side file made beside it when that can be done: a
// database in write-ahead-log mode read plainly would leave "-wal" and "-shm" files there.
db::Conn openReadOnly(const std::string& path) {
  std::optional<db::Conn::ReadAs> as = db::UntouchedRead(path);
  if (as && *as != db::Conn::ReadAs::kPlain) {
    try {
      return db::Conn::Open(path, db::Conn::Mode::kReadOnly, *as);
    } catch (const sys::Failure&) {
      // Read plainly, as before: a log that needs recovery is worth its side files.
    }
  }
  return db::Conn::Open(path, db::Conn::Mode::kReadOnly);
}

}  // namespace

db::Conn OpenOldDatabase(Log& log, const std::string& path) {
  try {
    return openReadOnly(path);
  } catch (const sys::Failure&) {
    if (!db::NeedsRollback(path)) throw;
  }
  // The old program stopped in the middle of a write and left a hot journal, which only a
  // writable connection can roll back. Rolling back is what the old program itself does at
  // its next start, and what any SQLite reader would do: the file returns to its last
  // committed state and nothing committed is lost. SQLite takes its exclusive lock first and
  // calls a journal hot only when no live writer holds the database. Refusing instead would
  // send the administrator to the files by hand, where deleting the journal (the usual
  // wrong remedy) damages the database for good.
  std::string journal = path + "-journal", cause;
  if (db::ProbeOpen(path, true, &cause) != SQLITE_OK) {
    sys::Fail(
        "база данных %s осталась с незавершённой записью после сбоя программы, а откатить "
        "эту запись по журналу %s не удалось: %v. Дайте право записи в базу и её каталог или "
        "откройте базу в программе \"Тракстан\" и запустите импорт снова; журнал не "
        "удаляйте: без него база будет испорчена",
        path, journal, cause);
  }
  WarnRolledBack(log, path);
  return openReadOnly(path);
}

bool RollBackHotJournal(const std::string& path) {
  // Only a journal beside the file can be hot; a database without one is not even opened,
  // so that one in write-ahead-log mode gets no side files.
  if (!sys::PathExists(path + "-journal") || !db::NeedsRollback(path)) return false;
  std::string cause;
  return db::ProbeOpen(path, true, &cause) == SQLITE_OK;
}

void WarnRolledBack(Log& log, const std::string& path) {
  log.Warning(
      "база данных %s осталась с незавершённой записью после сбоя программы; запись "
      "откачена по журналу %s",
      path, path + "-journal");
}

db::Conn OpenDatabaseUnchanged(const std::string& path, const std::string& program) {
  std::optional<db::Conn::ReadAs> as = db::UntouchedRead(path);
  std::string cause;
  if (as) {
    try {
      return db::Conn::Open(path, db::Conn::Mode::kReadOnly, *as);
    } catch (const sys::Failure& e) {
      if (*as == db::Conn::ReadAs::kPlain) {
        if (!db::NeedsRollback(path)) throw;
        throw NotReadableUnchanged(sys::Sprintf(
            "база данных %s осталась с незавершённой записью после сбоя программы (журнал %s): "
            "импорт откатит эту запись по журналу, а проверка, которая ничего не пишет, не может "
            "прочесть базу до отката. Откройте базу в программе \"%s\" или запустите импорт "
            "и проверьте снова; журнал не удаляйте",
            path, path + "-journal", program));
      }
      // The log's shared-memory file needs recovery, which is a write.
      if (*as != db::Conn::ReadAs::kSharedReadOnly) throw;
      cause = sys::Sprintf(" (%s)", e.what());
    }
  }
  throw NotReadableUnchanged(sys::Sprintf(
      "база данных %s в режиме WAL: её записи в журнале %s нельзя прочесть, ничего не записав "
      "рядом с ней%s; импорт прочтёт их, создав или обновив файл %s, а проверка ничего не пишет. "
      "Откройте и закройте базу в программе \"%s\" и проверьте снова; журнал не удаляйте",
      path, path + "-wal", cause, path + "-shm", program));
}

}  // namespace motrek
