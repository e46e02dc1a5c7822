/*
 * Checks the Russian failure sentences word for word, so a change of wording in them must be
 * matched here. The first test walks a table of operations: textOf runs one, catches what it
 * throws and words it through FailureText, and the same sentence then goes to
 * report::FailureReason, which ties the wording to the report's code. Its database cases share two
 * SQLite files in a temporary directory, while its system cases throw a chosen errno through
 * sys::FailErrno. The second test compares the photo sentences and byte sizes for values written
 * out by hand, with no files.
 */
#include "cmd/motrek/run/failure.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "cmd/motrek/observe/reasons.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using testing::TempDir;

// The text FailureText gives for what `op` throws, the free space in it replaced by "N": it
// is what the disk holds at the moment.
std::string textOf(const std::function<void()>& op, const FailureContext& context) {
  // Catching by reference keeps the thrown type, which the wording depends on: it tells a
  // db::Error from a sys::SystemFailure by dynamic_cast.
  try {
    op();
  } catch (const std::exception& e) {
    // The units stand as alternatives, not in a bracket set, because std::regex works on bytes
    // here and each Cyrillic letter takes two in UTF-8.
    return std::regex_replace(FailureText(e, context),
                              std::regex("свободно [0-9,]+ (байт|КБ|МБ|ГБ|ТБ)"), "свободно N");
  }
  // An operation that unexpectedly succeeds yields this text, which matches no expected sentence,
  // so its case fails.
  return "no failure";
}

// Each common failure as the engine or the system really gives it, on the run's two
// databases and beside them: the line names the file by its part in the run, says where the
// run was, gives the remedy and keeps the original words at its end; and the reason the
// report gives is the one the failure is.
TEST(FailureTextTest, NamesTheFileTheRowAndTheRemedy) {
  TempDir dir;
  const std::string old = dir / "avto.db", user = dir / "user",
                    target = file::JoinPath(user, "app.db");
  // Must come before the target is opened, since SQLite creates no directories. The free-space
  // figure in the expected texts also needs it: where the space cannot be read, the remedy is
  // worded without one.
  std::filesystem::create_directory(user);
  db::Conn(db::Conn::Open(old, db::Conn::Mode::kReadWrite))
      .Exec("CREATE TABLE cars (id INTEGER PRIMARY KEY, name TEXT)");
  // NOT NULL is here for the constraint case; the other inserts give a name, so that they fail for
  // their own reason.
  db::Conn(db::Conn::Open(target, db::Conn::Mode::kReadWrite))
      .Exec("CREATE TABLE cars (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  // These bytes lack the header an SQLite file starts with. The file is neither database of the
  // contexts, so the sentence calls it plain "база данных".
  testing::WriteFile(dir / "avto.photo", std::string(4096, 'x'));

  // A connection that fails at once where the application holds the database, instead of
  // waiting for it.
  auto impatient = [](const std::string& path) {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    // Zero removes the busy handler of this connection, so a held lock is reported at once.
    sqlite3_busy_timeout(conn.handle(), 0);
    return conn;
  };
  auto heldWhile = [&](const std::string& path, std::function<void(db::Conn&)> write) {
    // Captures by value: the operation runs from the loop below, after heldWhile has returned and
    // its parameters are gone.
    return [impatient, path, write] {
      // Opened before the lock is taken, so that the refusal comes from `write` and not from
      // opening.
      db::Conn conn = impatient(path);
      db::Conn holder = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
      // The old database's case only reads, so a plain write lock would not do: outside WAL mode
      // an exclusive transaction shuts out readers too.
      holder.Exec("BEGIN EXCLUSIVE");
      write(conn);
    };
  };
  const FailureContext in_copy = {
      .old_db = old,
      .target_db = target,
      .where = {.stage = "Импорт таблицы cars", .old_table = "cars", .old_id = "17"}};
  const FailureContext in_rewrites = {
      .old_db = old, .target_db = target, .where = {.stage = "Замена ссылок"}};
  const FailureContext at_start = {.old_db = old, .target_db = target, .where = {}};
  // No "таблица cars" here: the stage's name already ends with " cars", so the table is left out
  // and only the stage and the row id remain.
  const std::string copy = " (этап «Импорт таблицы cars», старая запись id 17)";

  // The cases run in order on the same files. Each insert among them fails, so cars stays empty
  // and id 1 stays free for the next case.
  const struct {
    const char* name;
    std::function<void()> op;
    // Refers to one of the contexts above, which outlive the table.
    const FailureContext& context;
    std::string text, code;
  } cases[] = {
      {"target locked",
       heldWhile(target, [](db::Conn& c) { c.Exec("INSERT INTO cars VALUES (1, 'a')"); }), in_copy,
       "целевая база данных " + target + copy +
           " занята другой программой: закройте «Колеон» и другие программы, открывшие " + target +
           ", и запустите импорт снова (database is locked)",
       "run.database_locked"},
      {"old database locked",
       heldWhile(old, [](db::Conn& c) { c.QueryValue("SELECT count(*) FROM cars"); }), in_copy,
       "исходная база данных " + old + copy +
           " занята другой программой: закройте программы, открывшие " + old +
           ", и запустите импорт снова (database is locked)",
       "run.database_locked"},
      {"target at its own limit, the disk with room",
       [&] {
         db::Conn conn = db::Conn::Open(target, db::Conn::Mode::kReadWrite);
         // The table's root page and the schema page already make two pages, so the file cannot
         // grow. The limit belongs to this connection and does not reach later cases.
         conn.QueryValue("PRAGMA max_page_count = 2");
         // 20000 characters do not fit a page of SQLite's default 4096 bytes, so the row needs new
         // pages and the engine reports a full database. The expected sentence also needs at least
         // 256 MB free on the temporary directory's disk; with less, the failure is worded as a
         // full disk.
         conn.Exec("INSERT INTO cars VALUES (1, ?)", {std::string(20000, 'a')});
       },
       in_rewrites,
       "целевая база данных " + target +
           " (этап «Замена ссылок») достигла предела SQLite (размера файла или номеров "
           "записей), хотя в каталоге " +
           user +
           " свободно N: места на диске хватает, такую базу дальше не заполнить (database or "
           "disk is full)",
       "run.disk_full"},
      {"target read-only",
       [&] {
         db::Conn::Open(target, db::Conn::Mode::kReadOnly).Exec("INSERT INTO cars VALUES (1, 'a')");
       },
       in_copy,
       "нет права записи: целевая база данных " + target + copy +
           " открыта только для чтения; разрешите запись в файл " + target + " и в каталог " +
           user +
           " (рядом с базой данных пишется её журнал) и запустите импорт снова (attempt to "
           "write a readonly database)",
       "run.read_only"},
      {"photo database that is none",
       [&] { db::Conn::Open(dir / "avto.photo", db::Conn::Mode::kReadOnly); }, at_start,
       "база данных " + dir / "avto.photo" +
           " повреждена или это не база данных SQLite: замените файл " + dir / "avto.photo" +
           " его исправной копией (file is not a database)",
       "run.damaged_database"},
      {"target directory missing",
       [&] { db::Conn::Open(dir / "users/app.db", db::Conn::Mode::kReadWrite); }, at_start,
       "база данных " + dir / "users/app.db" + " не открывается: проверьте, что каталог " +
           dir / "users" +
           " существует и в нём разрешены чтение и запись (unable to open database file)",
       "run.other"},
      {"old table lacks a column",
       [&] {
         // The engine's message names only the column. The table in the sentence comes from
         // old_table of the context, which is used for the old database alone.
         db::Conn::Open(old, db::Conn::Mode::kReadOnly).Query("SELECT id, vin FROM cars").Next();
       },
       in_copy,
       "в исходной базе данных " + old + copy +
           " нет столбца vin в таблице cars: исходная база — другой версии или не база "
           "«Тракстан» (no such column: vin)",
       "run.schema_mismatch"},
      {"target table lacks a column",
       [&] {
         // Preparing is enough, as SQLite resolves column names then. This message has the other
         // form, "table cars has no column named vin", and both names are taken from it.
         db::Conn::Open(target, db::Conn::Mode::kReadWrite)
             .Prepare("INSERT INTO cars (id, vin) VALUES (1, 2)");
       },
       in_copy,
       "в целевой базе данных " + target + copy +
           " нет столбца vin в таблице cars: целевая база — другой версии, чем знает импорт "
           "(table cars has no column named vin)",
       "run.schema_mismatch"},
      {"constraint",
       [&] {
         db::Conn::Open(target, db::Conn::Mode::kReadWrite)
             .Exec("INSERT INTO cars VALUES (1, NULL)");
       },
       in_copy,
       "целевая база данных " + target + copy +
           " отклонила запись: нарушено её ограничение (NOT NULL constraint failed: cars.name)",
       "run.constraint"},
      {"storage full", [&] { sys::FailErrno("write", user + "/units.txt", ENOSPC); }, in_copy,
       "не хватило места для записи в " + user + "/units.txt" + copy + ": в каталоге " + user +
           " свободно N; освободите место на этом диске и запустите импорт снова (write " + user +
           "/units.txt: No space left on device)",
       "run.disk_full"},
      {"file size limit", [&] { sys::FailErrno("write", target, EFBIG); }, in_copy,
       "файл " + target + copy +
           " достиг предельного размера: его ограничивает система (ulimit -f) или диск (у FAT32 "
           "— 4 ГБ); снимите ограничение или перенесите программу на другой диск (write " +
           target + ": File too large)",
       "run.disk_full"},
      {"no right to the old directory", [&] { sys::FailErrno("open", dir / "motrek.log", EACCES); },
       at_start,
       "нет доступа к " + dir / "motrek.log" + ": разрешите чтение и запись в каталоге " +
           dir.path() + " и запустите импорт снова (open " + dir / "motrek.log" +
           ": Permission denied)",
       "run.read_only"},
      // Windows refuses to remove or replace a file that another program holds open.
      {"file held open elsewhere", [&] { sys::FailErrno("remove", target + "-wal", EBUSY); },
       in_copy,
       "файл " + target + "-wal" + copy +
           " занят другой программой: закройте «Колеон» и другие программы, открывшие его, и "
           "запустите импорт снова (remove " +
           target + "-wal: " + std::strerror(EBUSY) + ")",
       "run.database_locked"},
      {"the tool's own words stay", [] { sys::Fail("Разное количество [a] и [b c]"); }, in_copy,
       "Разное количество [a] и [b c]", "run.other"},
  };
  for (const auto& c : cases) {
    std::string text = textOf(c.op, c.context);
    EXPECT_EQ(text, c.text) << c.name;
    // The code is found from the sentence itself, behind the prefix a run's last line carries, so
    // rewording a failure can change its code.
    EXPECT_EQ(report::FailureReason("ОШИБКА: " + text, "").code, c.code) << c.name;
  }
}

TEST(FailureTextTest, PhotoFailureAndSizes) {
  // Which picture, as the old program shows it, and where its bytes went.
  PhotoFailure cut{.table = "cars",
                   .id = "2",
                   .title = "Снимок 12 бит",
                   .source_file = "C:\\Фото\\img12.jpg",
                   .reason = "Premature end of JPEG file",
                   .kept_as = "motrek-failed-attachments/cars_ph-2-Снимок 12 бит.jpg"};
  // The path printed is the last argument, the full one; the relative kept_as is not read.
  // Likewise the table named is cars_ph, not the record's own "cars".
  EXPECT_EQ(PhotoFailureText("cars_ph", "/d/avto.photo", cut,
                             "/d/motrek-failed-attachments/cars_ph-2-Снимок 12 бит.jpg"),
            "таблица cars_ph базы данных /d/avto.photo, «Снимок 12 бит», исходный файл "
            "C:\\Фото\\img12.jpg: Файл снимка обрезан: данные кончаются раньше изображения. "
            "(Premature end of JPEG file). Файл сохранён как "
            "/d/motrek-failed-attachments/cars_ph-2-Снимок 12 бит.jpg: его можно приложить "
            "вручную");
  // Title and source file are left empty to get "без названия" and "исходный файл не указан".
  PhotoFailure bare{.table = "cars",
                    .id = "3",
                    .reason = "Not a JPEG file: starts with 0x89 0x50",
                    .keep_error = "open /d/motrek-failed-attachments: Read-only file system"};
  // An empty path means the bytes were not kept, which brings in the sentence with keep_error.
  EXPECT_EQ(PhotoFailureText("cars_ph", "/d/avto.photo", bare, ""),
            "таблица cars_ph базы данных /d/avto.photo, без названия, исходный файл не указан: "
            "Файл назван снимком JPEG, но им не является. (Not a JPEG file: starts with 0x89 "
            "0x50). Сохранить его файлом не удалось (open /d/motrek-failed-attachments: "
            "Read-only file system): он остаётся только в базе фотографий");
  // The edges of the rounding: 1048575 bytes are 1023,999 КБ, which would print as "1024,0", so
  // the next unit gives "1,0 МБ". ТБ is the last unit, so 5 << 50 stays at 5120 of them.
  const struct {
    uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 байт"},          {1023, "1023 байт"},    {1024, "1,0 КБ"},
               {1536, "1,5 КБ"},       {5 << 20, "5,0 МБ"},    {(1u << 20) - 1, "1,0 МБ"},
               {3ull << 30, "3,0 ГБ"}, {5ull << 40, "5,0 ТБ"}, {5ull << 50, "5120,0 ТБ"}};
  for (const auto& s : sizes) EXPECT_EQ(BytesText(s.bytes), s.text) << s.bytes;
}

}  // namespace
}  // namespace motrek
