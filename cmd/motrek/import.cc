#include "cmd/motrek/import.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <vector>

#include "cmd/motrek/avtoext.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/import_tables.h"
#include "cmd/motrek/interrupt.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/photos.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/stage.h"
#include "cmd/motrek/table.h"
#include "pkg/db/db.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// The old column names of one group: prefix, kind letter and field name.
std::vector<std::string> groupColumns(const std::string& prefix, const std::string& letter,
                                      const std::vector<std::string>& fields) {
  std::vector<std::string> columns;
  for (const std::string& field : fields) columns.push_back(prefix + letter + field);
  return columns;
}

void importInsurance() {
  Info("Импорт страховок");
  report::StageBegin("Импорт страховок", {"insurance", "companies"});
  StageBatch batch;
  const std::string letters[] = {"", "v", "d", "g"};  // kinds 1 to 4
  for (const std::string table : {"cars", "rbm"}) {
    for (int kind = 1; kind <= 4; ++kind) {
      const std::string& letter = letters[kind - 1];
      if (table == "rbm" && letter == "g") continue;  // machines have no green card columns
      Insure(table, groupColumns("ins", letter, {"num", "end", "prem", "company", "date"}), kind);
    }
  }
  batch.Commit();
}

void importInspections() {
  Info("Импорт ТО");
  report::StageBegin("Импорт ТО", {"techinsp"});
  StageBatch batch;
  const std::string letters[] = {"", "i", "c", "p"};  // kinds 1 to 4
  for (const std::string table : {"cars", "rbm"}) {
    for (int kind = 1; kind <= 4; ++kind) {
      TO(table, groupColumns("gc", letters[kind - 1], {"num", "end"}), kind);
    }
  }
  batch.Commit();
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

// Opens `path` with `flags` and reads the schema, which is when SQLite looks at a journal
// beside the file. Returns the extended result code and sets `text` to the engine's words.
int probe(const std::string& path, int flags, std::string* text) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqlitePtr db(raw);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 5000);
    rc = sqlite3_exec(raw, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    *text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return raw ? sqlite3_extended_errcode(raw) : rc;
  }
  return SQLITE_OK;
}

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

db::Conn OpenOldDatabase(const std::string& path) {
  try {
    return openReadOnly(path);
  } catch (const sys::Failure&) {
    std::string text;
    if (probe(path, SQLITE_OPEN_READONLY, &text) != SQLITE_READONLY_ROLLBACK) throw;
  }
  // The old program stopped in the middle of a write and left a hot journal, which only a
  // writable connection can roll back. Rolling back is what the old program itself does at
  // its next start, and what any SQLite reader would do: the file returns to its last
  // committed state and nothing committed is lost. SQLite takes its exclusive lock first and
  // calls a journal hot only when no live writer holds the database. Refusing instead would
  // send the administrator to the files by hand, where deleting the journal (the usual
  // wrong remedy) damages the database for good.
  std::string journal = path + "-journal", cause;
  if (probe(path, SQLITE_OPEN_READWRITE, &cause) != SQLITE_OK) {
    sys::Fail(
        "база данных %s осталась с незавершённой записью после сбоя программы, а откатить "
        "эту запись по журналу %s не удалось: %v. Дайте право записи в базу и её каталог или "
        "откройте базу в программе \"Тракстан\" и запустите импорт снова; журнал не "
        "удаляйте: без него база будет испорчена",
        path, journal, cause);
  }
  Warning(
      "база данных %s осталась с незавершённой записью после сбоя программы; запись "
      "откачена по журналу %s",
      path, journal);
  return openReadOnly(path);
}

db::Conn OpenDatabaseUnchanged(const std::string& path, const std::string& program) {
  std::optional<db::Conn::ReadAs> as = db::UntouchedRead(path);
  std::string cause;
  if (as) {
    try {
      return db::Conn::Open(path, db::Conn::Mode::kReadOnly, *as);
    } catch (const sys::Failure& e) {
      if (*as == db::Conn::ReadAs::kPlain) {
        std::string text;
        if (probe(path, SQLITE_OPEN_READONLY, &text) != SQLITE_READONLY_ROLLBACK) throw;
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

void OpenInOut(const std::string& in, const std::string& out) {
  RunState& run = Run();
  run.source = std::make_unique<db::Conn>(OpenOldDatabase(in));
  run.target = db::CreateDB("sqlite", out, JoinPath(DirPath(out), "storage"), *run.base);
}

void Import() {
  for (const TableRules& t : ImportTables) {
    ImportTable(t.SrcTable, t.DestTable.empty() ? t.SrcTable : t.DestTable, t.Rules);
  }
  report::StageBegin("Замена ссылок", {"cars", "workers", "drivers", "shtat", "journal"});
  ReplaceLinks();
  importInsurance();
  importInspections();
  Info("Сохраняем соответствие кодов в codes.json");
  report::StageBegin("Сохраняем соответствие кодов в codes.json", {});
  WriteCodes(Run().codes_path);
  StopIfInterrupted();
  if (!Run().photos_off) ImportPhotos();
}

}  // namespace motrek
