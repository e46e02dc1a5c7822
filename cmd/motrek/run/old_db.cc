#include "cmd/motrek/run/old_db.h"

#include <sqlite3.h>

#include "pkg/db/journal.h"
#include "pkg/sys/error.h"

namespace motrek {

db::Conn OpenOldDatabase(Log& log, const std::string& path) {
  try {
    return db::Conn::Open(path, db::Conn::Mode::kReadOnly);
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
  log.Warning(
      "база данных %s осталась с незавершённой записью после сбоя программы; запись "
      "откачена по журналу %s",
      path, journal);
  return db::Conn::Open(path, db::Conn::Mode::kReadOnly);
}

db::Conn OpenOldDatabaseUnchanged(const std::string& path) {
  try {
    return db::Conn::Open(path, db::Conn::Mode::kReadOnly);
  } catch (const sys::Failure&) {
    if (!db::NeedsRollback(path)) throw;
  }
  sys::Fail(
      "база данных %s осталась с незавершённой записью после сбоя программы (журнал %s): "
      "импорт откатит эту запись по журналу, а проверка, которая ничего не пишет, не может "
      "прочесть базу до отката. Откройте базу в программе \"Тракстан\" или запустите импорт "
      "и проверьте снова; журнал не удаляйте",
      path, path + "-journal");
}

}  // namespace motrek
