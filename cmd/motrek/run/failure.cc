#include "cmd/motrek/run/failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cmd/motrek/observe/reasons.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  std::error_code error;
  return std::filesystem::equivalent(sys::FsPath(a), sys::FsPath(b), error);
}

// A database named by its part in the run, in the two cases the sentences need.
struct Named {
  std::string nominative;     // "целевая база данных /p/user/app.db"
  std::string prepositional;  // "в целевой базе данных /p/user/app.db"
  bool target = false, old = false;
};

Named named(const std::string& file, const FailureContext& c) {
  if (sameFile(file, c.target_db)) {
    return {"целевая база данных " + file, "в целевой базе данных " + file, true, false};
  }
  if (sameFile(file, c.old_db)) {
    return {"исходная база данных " + file, "в исходной базе данных " + file, false, true};
  }
  return {"база данных " + file, "в базе данных " + file};
}

// Where the run was, as a parenthesis after the subject: the stage, the old table unless the
// stage's name says it already, the old row.
std::string at(const report::Where& w) {
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (!w.stage.empty()) add("этап «" + w.stage + "»");
  if (!w.old_table.empty() && !w.stage.ends_with(" " + w.old_table)) {
    add("таблица " + w.old_table);
  }
  if (!w.old_id.empty()) add("старая запись id " + w.old_id);
  return out.empty() ? "" : " (" + out + ")";
}

// The directory of a file, or the file itself when it has none.
std::string dirOf(const std::string& path) {
  std::string dir = file::DirPath(path);
  return dir.empty() ? path : dir;
}

// Free space past which a "database or disk is full" is no full disk: a stage commits far
// less than this at a time, so the database met a limit of its own (its largest page count,
// its largest row id).
constexpr uint64_t kAmple = uint64_t{256} << 20;

// The bytes this process may still write in `dir`; none when the system does not tell (the
// directory is gone, say): the remedy is then worded without a figure.
std::optional<uint64_t> freeBytes(const std::string& dir) {
  try {
    return static_cast<uint64_t>(sys::SpaceAt(dir).free);
  } catch (const sys::Failure&) {
    return std::nullopt;
  }
}

// How much room is left where the file lies, for the remedy of a full disk.
std::string roomLeft(const std::string& path) {
  std::string dir = dirOf(path);
  std::optional<uint64_t> free = freeBytes(dir);
  if (!free) return "освободите место на диске каталога " + dir;
  return sys::Sprintf("в каталоге %s свободно %s; освободите место на этом диске", dir,
                      BytesText(*free));
}

// The name after `marker` in `text` up to the next space, colon or end: "vin" in
// "no such column: vin".
std::string nameAfter(std::string_view text, std::string_view marker) {
  size_t from = text.find(marker);
  if (from == std::string_view::npos) return "";
  from += marker.size();
  size_t end = text.find_first_of(" :", from);
  return std::string(text.substr(from, end == std::string_view::npos ? end : end - from));
}

// A statement that names a column or a table the database does not have: the database is of
// another version than the import knows, or is not the one meant.
std::optional<std::string> schemaMismatch(const std::string& text, const Named& db,
                                          const report::Where& w) {
  std::string column = nameAfter(text, "no such column: ");
  std::string table;
  if (column.empty()) {
    column = nameAfter(text, " has no column named ");
    table = nameAfter(text, "table ");
  }
  std::string missing;
  if (!column.empty()) {
    if (table.empty() && db.old) table = w.old_table;
    // "cars.vin" names the table itself.
    if (size_t dot = column.find('.'); dot != std::string::npos) {
      table = column.substr(0, dot);
      column = column.substr(dot + 1);
    }
    missing = "нет столбца " + column + (table.empty() ? "" : " в таблице " + table);
  } else if (std::string t = nameAfter(text, "no such table: "); !t.empty()) {
    missing = "нет таблицы " + t;
  } else {
    return std::nullopt;
  }
  std::string which = db.old ? "исходная база — другой версии или не база «Тракстан»"
                      : db.target ? "целевая база — другой версии, чем знает импорт"
                                  : "база другой версии или не та база";
  return sys::Sprintf("%s%s %s: %s (%s)", db.prepositional, at(w), missing, which, text);
}

// A write past the largest file the process or the file system allows.
std::string tooLarge(const std::string& file, const std::string& where, const std::string& text) {
  return sys::Sprintf(
      "файл %s%s достиг предельного размера: его ограничивает система (ulimit -f) или диск "
      "(у FAT32 — 4 ГБ); снимите ограничение или перенесите программу на другой диск (%s)",
      file, where, text);
}

std::string engineFailure(const db::Error& e, const FailureContext& c) {
  const std::string text = e.what();
  std::string file = e.file().empty() ? c.target_db : e.file();
  Named db = named(file, c);
  std::string where = at(c.where);
  switch (e.primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      if (db.target) {
        return sys::Sprintf(
            "%s%s занята другой программой: закройте «Колеон» и другие программы, открывшие "
            "%s, и запустите импорт снова (%s)",
            db.nominative, where, file, text);
      }
      return sys::Sprintf(
          "%s%s занята другой программой: закройте программы, открывшие %s, и запустите "
          "импорт снова (%s)",
          db.nominative, where, file, text);
    case SQLITE_FULL:
      if (std::optional<uint64_t> free = freeBytes(dirOf(file)); free && *free >= kAmple) {
        return sys::Sprintf(
            "%s%s достигла предела SQLite (размера файла или номеров записей), хотя в каталоге "
            "%s свободно %s: места на диске хватает, такую базу дальше не заполнить (%s)",
            db.nominative, where, dirOf(file), BytesText(*free), text);
      }
      return sys::Sprintf("не хватило места для записи: %s%s; %s и запустите импорт снова (%s)",
                          db.nominative, where, roomLeft(file), text);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return sys::Sprintf(
          "нет права записи: %s%s открыта только для чтения; разрешите запись в файл %s и в "
          "каталог %s (рядом с базой данных пишется её журнал) и запустите импорт снова (%s)",
          db.nominative, where, file, dirOf(file), text);
    case SQLITE_CANTOPEN:
      return sys::Sprintf(
          "%s%s не открывается: проверьте, что каталог %s существует и в нём разрешены чтение "
          "и запись (%s)",
          db.nominative, where, dirOf(file), text);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return sys::Sprintf(
          "%s%s повреждена или это не база данных SQLite: замените файл %s его исправной "
          "копией (%s)",
          db.nominative, where, file, text);
    case SQLITE_IOERR:
      if (e.system_errno() == ENOSPC) {
        return sys::Sprintf("не хватило места для записи: %s%s; %s и запустите импорт снова (%s)",
                            db.nominative, where, roomLeft(file), text);
      }
      if (e.system_errno() == EFBIG) return tooLarge(file, where, text);
      return sys::Sprintf("ошибка чтения или записи диска: %s%s; проверьте диск (%s)",
                          db.nominative, where, text);
    case SQLITE_CONSTRAINT:
      return sys::Sprintf("%s%s отклонила запись: нарушено её ограничение (%s)", db.nominative,
                          where, text);
    default:
      break;
  }
  if (auto schema = schemaMismatch(text, db, c.where)) return *schema;
  return sys::Sprintf("%s%s: %s", db.nominative, where, text);
}

std::optional<std::string> systemFailure(const sys::SystemFailure& e, const FailureContext& c) {
  const std::string text = e.what();
  const std::string& path = e.path();
  std::string where = at(c.where);
  switch (e.err()) {
    case ENOSPC:
      return sys::Sprintf("не хватило места для записи в %s%s: %s и запустите импорт снова (%s)",
                          path, where, roomLeft(path), text);
    case EFBIG:
      return tooLarge(path, where, text);
    case EROFS:
      return sys::Sprintf(
          "%s%s: диск каталога %s доступен только для чтения; перенесите базы на диск, "
          "доступный для записи (%s)",
          path, where, dirOf(path), text);
    case EBUSY:
      return sys::Sprintf(
          "файл %s%s занят другой программой: закройте «Колеон» и другие программы, открывшие "
          "его, и запустите импорт снова (%s)",
          path, where, text);
    case EACCES:
    case EPERM:
      return sys::Sprintf(
          "нет доступа к %s%s: разрешите чтение и запись в каталоге %s и запустите импорт "
          "снова (%s)",
          path, where, dirOf(path), text);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string BytesText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " байт";
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Past 1023,95 the figure would read "1024,0": the next unit says it.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  auto tenths = static_cast<uint64_t>(value * 10 + 0.5);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

bool HeldByAnotherProgram(const std::exception& err) {
  const auto* engine = dynamic_cast<const db::Error*>(&err);
  return engine != nullptr && engine->primary() == SQLITE_BUSY;
}

namespace {

std::string worded(const std::exception& err, const FailureContext& context) {
  if (const auto* e = dynamic_cast<const db::Error*>(&err)) return engineFailure(*e, context);
  if (const auto* e = dynamic_cast<const sys::SystemFailure*>(&err)) {
    if (auto text = systemFailure(*e, context)) return *text;
  }
  return err.what();
}

}  // namespace

std::string FailureText(const std::exception& err, const FailureContext& context) {
  return file::RealNames(worded(err, context));
}

std::string AttachmentText(const PhotoFailure& f) {
  std::string title = f.title.empty() ? "без названия" : "«" + std::string(f.title) + "»";
  std::string source = f.source_file.empty() ? "исходный файл не указан"
                                             : "исходный файл " + std::string(f.source_file);
  return title + ", " + source;
}

namespace {

// The system's failures FailureText leaves as the system words them.
std::string otherSystemFailure(const sys::SystemFailure& e) {
  const std::string text = e.what();
  const std::string& path = e.path();
  switch (e.err()) {
    case ENOENT:
      return sys::Sprintf(
          "%s: нет такого файла или каталога; проверьте путь (каталог %s должен существовать) и "
          "запустите импорт снова (%s)",
          path, dirOf(path), text);
    case ENOTDIR:
      return sys::Sprintf("%s: часть этого пути — файл, а не каталог; проверьте путь (%s)", path,
                          text);
    case ELOOP:
      return sys::Sprintf(
          "%s — символическая ссылка, а импорт пишет только в свои файлы: удалите ссылку или "
          "укажите другой каталог (%s)",
          path, text);
    case EISDIR:
      return sys::Sprintf("%s — каталог, а нужен файл: переименуйте или удалите его (%s)", path,
                          text);
    default:
      return sys::Sprintf(
          "не удалось работать с файлом %s: проверьте его и каталог %s и запустите импорт снова "
          "(%s)",
          path, dirOf(path), text);
  }
}

}  // namespace

std::string FatalText(const std::exception& err, const FailureContext& context) {
  if (const auto* e = dynamic_cast<const sys::SystemFailure*>(&err)) {
    std::optional<std::string> text = systemFailure(*e, context);
    return file::RealNames(text ? *text : otherSystemFailure(*e));
  }
  return FailureText(err, context);
}

std::string PhotoFailureText(const std::string& photo_table, const std::string& photo_db,
                             const PhotoFailure& f, const std::string& kept_path) {
  std::string text =
      sys::Sprintf("таблица %s базы данных %s, %s: %s (%s)", photo_table, photo_db,
                   AttachmentText(f), report::PhotoFailureReason(f.reason).text, f.reason);
  if (!kept_path.empty()) {
    return text + sys::Sprintf(". Файл сохранён как %s: его можно приложить вручную", kept_path);
  }
  return text + sys::Sprintf(
                    ". Сохранить его файлом не удалось (%s): он остаётся только в базе фотографий",
                    f.keep_error);
}

}  // namespace motrek
