/*
 * Looks on disk for the target database around a given directory, and builds the messages and
 * command lines that tell the user how to run the tool again. One test of a directory,
 * TargetDirIn, decides what counts as a program directory; NearestProgramDir applies it to the
 * neighbours of a wrong path, and NoTarget turns the result into a suggested -o. Blockers that
 * know a way round copy the caller's options and change just the field at fault, so the other
 * switches survive into the mended run. Nothing here writes to disk or keeps state between calls.
 */
#include "cmd/motrek/run/places.h"

#include <algorithm>
#include <filesystem>

#include "pkg/file/path.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// True when the program directory `dir` holds the target: "user/app.db" or "users/app.db".
bool holdsTarget(const std::string& dir) { return !TargetDirIn(dir).empty(); }

}  // namespace

std::string TargetDirIn(const std::string& program_dir) {
  for (const char* sub : {"user", "users"}) {
    std::string dir = file::JoinPath(program_dir, sub);
    // Returns the subdirectory itself, not the program directory; when both hold the file, "user"
    // wins because it is tried first.
    if (file::Exists(file::JoinPath(dir, kTargetDbName))) return dir;
  }
  return "";
}

// Collects candidates in order of preference and returns the first that passes holdsTarget. For
// "/srv/prog/user" the order is "/srv/prog", the sorted directories inside "user", "/srv", then
// "/". `dir` itself is not a candidate.
std::string NearestProgramDir(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path path = sys::FsPath(dir);
  // With a trailing separator parent_path() merely drops the separator, so the "parent" tried
  // first would be the directory itself.
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();  // "prog/user/"
  std::vector<std::string> order;
  if (path.has_parent_path() && path.parent_path() != path) {
    order.push_back(sys::Utf8Path(path.parent_path()));
  }
  std::error_code error;
  std::vector<std::string> children;
  // A directory that is absent or unreadable ends the loop through `error` and adds no children,
  // yet the parents further up are still tried. The entry check has its own error code, so one bad
  // entry does not stop the listing.
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code is_dir_error;
    if (it->is_directory(is_dir_error)) children.push_back(sys::Utf8Path(it->path()));
  }
  // Directory iteration has no defined order; sorting keeps the suggestion the same from run to
  // run.
  std::sort(children.begin(), children.end());
  order.insert(order.end(), children.begin(), children.end());
  // Starts above the parent already queued and stops at the root, which is its own parent.
  for (fs::path up = path.parent_path(); up.has_parent_path() && up.parent_path() != up;) {
    up = up.parent_path();
    order.push_back(sys::Utf8Path(up));
  }
  for (const std::string& candidate : order) {
    if (holdsTarget(candidate)) return candidate;
  }
  return "";
}

Blocker NoTarget(const std::string& dir, const Options& options) {
  Blocker b;
  b.text = "Файл базы данных не существует в директории " + dir;
  b.text += sys::Sprintf("\n    искались %s и %s",
                         file::JoinPath(file::JoinPath(dir, "user"), kTargetDbName),
                         file::JoinPath(file::JoinPath(dir, "users"), kTargetDbName));
  std::string nearest = NearestProgramDir(dir);
  if (nearest.empty()) {
    b.text +=
        "; укажите в -o директорию программы \"Колеон\", в которой есть user/app.db или "
        "users/app.db";
    // The hint stays empty here, as no other options can be suggested.
    return b;
  }
  b.text += sys::Sprintf("; база данных есть в директории %s: укажите -o %s", nearest, nearest);
  b.hint = sys::Sprintf("База данных есть в директории %s: укажите её в -o.", nearest);
  b.mended = options;
  b.mended.o = nearest;
  return b;
}

Blocker PhotoFileGiven(const std::string& path, const std::string& records_db,
                       const Options& options) {
  Blocker b;
  b.text = sys::Sprintf(
      "Исходная БД %s — это база фотографий программы \"Тракстан\", а не её база данных. "
      "Укажите в -db базу данных %s: фотографии импорт найдёт рядом с ней сам",
      path, records_db);
  b.hint = sys::Sprintf("В -db нужна база данных %s, а не база фотографий.", records_db);
  b.mended = options;
  b.mended.db = records_db;
  return b;
}

Blocker NotAnOldDatabase(const std::string& path, size_t missing, size_t total) {
  return {.text = sys::Sprintf(
              "Исходная БД %s не похожа на базу данных \"Тракстан\": в ней нет %d из %d таблиц, "
              "которые читает импорт. Укажите в -db файл базы данных программы \"Тракстан\"",
              path, missing, total),
          .hint = "Укажите в -db файл базы данных программы \"Тракстан\"."};
}

Blocker CodesMissing(const std::string& codes_path, const Options& options) {
  Blocker b;
  b.text = sys::Sprintf(
      "Файл %s с кодами соответствия не найден. Его записывает полный импорт: с -i переносятся "
      "только фотографии и документы записей, уже импортированных им; запустите сначала импорт "
      "без -i",
      codes_path);
  b.hint =
      "С -i переносятся только фотографии и документы уже импортированных записей, а полного "
      "импорта этой БД ещё не было: запустите его.";
  b.mended = options;
  b.mended.i = false;
  return b;
}

// Options.check is not written out, so a command built from a dry run's options performs the
// import.
std::string CommandFor(const std::string& program, const Options& options) {
  std::string out = sys::ConsoleWord(program) + " -db " + sys::ConsoleWord(options.db) + " -o " +
                    sys::ConsoleWord(options.o);
  if (options.b) out += " -b";
  if (options.i) out += " -i";
  if (options.ni) out += " -ni";
  return out;
}

// With -i -ni given, `same` keeps both, `restart` has -b -ni, `photos` has -i alone and `full` has
// -ni.
Commands CommandsFor(const std::string& program, const Options& options) {
  Options same = options;
  same.check = false;
  Options restart = same;
  restart.b = true;
  restart.i = false;
  Options photos = same;
  photos.b = photos.ni = false;
  photos.i = true;
  Options full = same;
  full.i = false;
  return {.same = CommandFor(program, same),
          .restart = CommandFor(program, restart),
          .photos = CommandFor(program, photos),
          .full = CommandFor(program, full)};
}

}  // namespace motrek
