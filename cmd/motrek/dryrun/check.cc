#include "cmd/motrek/dryrun/check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "cmd/motrek/attachments/kept.h"
#include "cmd/motrek/attachments/transfer.h"
#include "cmd/motrek/backup/backup.h"
#include "cmd/motrek/backup/target_lock.h"
#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/dryrun/space.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/history/history.h"
#include "cmd/motrek/mapping/import_tables.h"
#include "cmd/motrek/mapping/insurance.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/observe/progress.h"
#include "cmd/motrek/observe/report.h"
#include "cmd/motrek/run/interrupt.h"
#include "cmd/motrek/run/old_db.h"
#include "cmd/motrek/run/places.h"
#include "cmd/motrek/run/reconcile.h"
#include "cmd/motrek/run/repeat_refusal.h"
#include "cmd/motrek/run/target.h"
#include "cmd/motrek/start/prepare.h"
#include "cmd/motrek/start/source_check.h"
#include "cmd/motrek/start/start.h"
#include "pkg/db/db.h"
#include "pkg/file/path.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// The dry run's own parts: the target writer that writes nothing, which also keeps the list
// of problems, and the report the figures come from.
struct Dry {
  DryTarget* target = nullptr;
  report::Collector report;
  std::vector<std::string> unreadable;  // what could not be read without writing
  SpaceFacts space;                     // what the import would add to the disks

  void problem(const std::string& text) { target->Problem(text); }
};

// Runs `body`, a step of the check that may find a problem: what it could not read without
// writing, a failure that would end the run, or any other, is noted and the check goes on,
// so that every problem is said at once.
template <typename Body>
void noted(Dry& dry, Body body) {
  try {
    body();
  } catch (const NotReadableUnchanged& e) {
    dry.unreadable.push_back(e.what());
  } catch (const RunEnded&) {
    dry.problem(dry.report.TakeFailure());
  } catch (const std::exception& e) {
    dry.problem(std::string("ОШИБКА: ") + e.what());
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The columns of `table` in lower case; empty when the table does not exist.
std::set<std::string> columnsOf(db::Conn& conn, const std::string& table) {
  std::set<std::string> names;
  db::Rows rows = conn.Query("SELECT name FROM pragma_table_info(?)", {table});
  while (rows.Next()) names.insert(lower(rows.Bytes(0)));
  return names;
}

// The rows of `table`; 0 when it cannot be counted (it is missing: a problem of its own).
int64_t rowsOf(db::Conn& conn, const std::string& table) {
  try {
    return std::stoll(conn.QueryValue("SELECT count(*) FROM \"" + table + "\""));
  } catch (const std::exception&) {
    return 0;
  }
}

// Notes every column of `want` that `table` lacks; true when all are there.
bool hasColumns(Dry& dry, db::Conn& conn, const std::string& where, const std::string& table,
                const std::vector<std::string>& want) {
  std::set<std::string> have = columnsOf(conn, table);
  if (have.empty()) {
    dry.problem(sys::Sprintf("%s: нет таблицы %s", where, table));
    return false;
  }
  bool all = true;
  for (const std::string& column : want) {
    if (column.empty() || have.count(lower(column)) > 0) continue;
    dry.problem(sys::Sprintf("%s: в таблице %s нет столбца %s", where, table, column));
    all = false;
  }
  return all;
}

std::vector<std::string> ruleColumns(const std::vector<Rule>& rules) {
  std::vector<std::string> columns;
  for (const Rule& rule : rules) {
    if (rule.Src.empty()) continue;
    for (const std::string& name : SplitNames(rule.Src)) columns.push_back(name);
  }
  return columns;
}

// Runs one stage of the import with its writes turned into checks; a failure that would end
// the run is noted and the check goes on with the next stage.
template <typename Stage>
void tryStage(RunState& run, Dry& dry, Stage stage) {
  try {
    stage();
  } catch (const RunEnded&) {
    dry.problem(dry.report.TakeFailure());
  } catch (const std::exception& e) {
    dry.problem(std::string("ОШИБКА: ") + e.what());
  }
  run.observers.StageEnd();
}

std::unique_ptr<db::DB> schemaInMemory(const db::Base& base) {
  db::Conn memory = db::Conn::Open(":memory:", db::Conn::Mode::kReadWrite);
  db::Tx tx(memory);
  for (const db::Table& table : base.Tables) db::CreateTable(tx, table);
  tx.Commit();
  return std::make_unique<db::DB>(std::move(memory), base);
}

// The target as it would be after opening: the existing database read only (with -b and a
// backup, the backup the run restores first), or, when it has no schema, the schema the run
// would create, in memory.
std::unique_ptr<db::DB> openTarget(std::string path, bool restored, const db::Base& base,
                                   std::string* note) {
  std::string backup = file::JoinPath(file::DirPath(path), "backup.db");
  if (restored && file::Exists(backup)) {
    *note =
        sys::Sprintf("С -b импорт сначала восстановит целевую БД из %s: проверяется она\n", backup);
    path = backup;
  }
  db::Conn conn = OpenDatabaseUnchanged(path, "Колеон");
  if (std::stoll(conn.QueryValue("SELECT count(*) FROM sqlite_master")) > 0) {
    return std::make_unique<db::DB>(std::move(conn), base);
  }
  *note += "Целевая БД пуста: таблицы будут созданы\n";
  return schemaInMemory(base);
}

// The attachments of one old table as the import would transfer them, unless the photo
// database lacks a column the transfer reads.
void checkPhotoTable(RunState& run, Dry& dry, db::Conn& photos, const std::string& table,
                     AttachmentTally& tally) {
  if (!hasColumns(dry, photos, "БД фотографий", table + "_ph",
                  {"id", "changed", "name", "srcfile", "id" + table, "data"})) {
    return;
  }
  TallyAttachments(run, photos, table, tally);
  db::Rows rows =
      photos.Query("SELECT count(*), coalesce(sum(length(data)), 0) FROM " + table + "_ph");
  if (rows.Next()) {
    dry.space.attachments += std::stoll(rows.Bytes(0));
    dry.space.photo_data += std::stoll(rows.Bytes(1));
  }
}

std::string checkPhotos(RunState& run, Dry& dry) {
  std::string path = FindPhotoDb(run.old_db_path);
  if (!file::Exists(path)) {
    dry.problem(sys::Sprintf("ОШИБКА: Исходная БД %s с фотографиями не найдена", path));
    return "";
  }
  // The statements the record writer runs for a document and for every stored file.
  dry.target->PrepareText(
      "INSERT INTO storage (tbl,col,iditem,name,size,modtime,mime,preview) VALUES "
      "(?,?,?,?,?,?,?,?)");
  dry.target->PrepareText("UPDATE storage SET unit = ?, offset = ? WHERE id = ?");
  dry.target->PrepareText("INSERT INTO doccars (car,title,date) VALUES (?,?,?)");
  dry.target->PrepareText("INSERT INTO docworkers (worker,title,date) VALUES (?,?,?)");
  AttachmentTally figures;
  try {
    db::Conn photos = OpenDatabaseUnchanged(path, "Тракстан");
    // The image work of a large photo database takes most of a check: its status line.
    run.observers.StageBegin({.name = "Фотографии и документы",
                              .tables = {},
                              .progress = "Проверка: фотографии и документы",
                              .total = [&] {
                                return rowsOf(photos, "cars_ph") + rowsOf(photos, "rbm_ph") +
                                       rowsOf(photos, "drivers_ph");
                              }});
    for (const std::string table : {"cars", "rbm", "drivers"}) {
      checkPhotoTable(run, dry, photos, table, figures);
    }
    run.observers.StageEnd();
  } catch (const NotReadableUnchanged& e) {
    run.observers.StageEnd();
    dry.unreadable.push_back(e.what());
  } catch (const std::exception& e) {
    run.observers.StageEnd();
    dry.problem(std::string("ОШИБКА: ") + e.what());
  }
  std::string out = sys::Sprintf("Фотографии: будет перенесено %d, не читаются %d\n",
                                 figures.photos, figures.broken.size());
  for (const std::string& b : figures.broken) out += "  " + b + "\n";
  if (!figures.broken.empty()) {
    out += sys::Sprintf("  их файлы будут сохранены без изменений в %s: %d\n",
                        KeptDir(run.old_db_path), figures.broken.size());
  }
  out += sys::Sprintf("Документы: будет перенесено %d\n", figures.documents);
  if (figures.no_owner > 0) {
    out += sys::Sprintf("  без владельца в соответствии кодов: %d\n", figures.no_owner);
  }
  return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The values and counts of one conversion, most frequent first.
std::string valueList(const report::ValueCounts& vc) {
  std::vector<std::pair<std::string, int64_t>> values;
  for (const auto& [value, sample] : vc.values.kept) values.emplace_back(value, sample.count);
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [value, n] : values) {
    out += (out.empty() ? "" : ", ") + quoted(value) + " " + std::to_string(n);
  }
  if (vc.values.others.count > 0) {
    out += sys::Sprintf(", другие значения: %d", vc.values.others.count);
  }
  return out;
}

std::string figures(const report::Data& d) {
  std::string out;
  for (const report::Copy& c : d.copies) {
    out += sys::Sprintf("Таблица %s -> %s: будет скопировано %d, пропущено %d\n", c.old_table,
                        c.target_table, c.written, c.skipped);
    for (const auto& [_, vc] : d.unknown_combos) {
      if (vc.old_table != c.old_table) continue;
      out += sys::Sprintf("  неизвестные значения комбо %s (%s -> %s): %s\n", vc.combo, vc.column,
                          vc.target_column, valueList(vc));
    }
    for (const auto& [_, vc] : d.dates_kept) {
      if (vc.old_table != c.old_table) continue;
      out += sys::Sprintf("  даты не преобразованы (%s): %s\n", vc.column, valueList(vc));
    }
  }
  for (const auto& [table, names] : d.refs_added) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + quoted(name);
    out += sys::Sprintf("Будут добавлены в %s: %d: %s\n", table, names.size(), list);
  }
  int64_t insurance = 0, inspections = 0;
  for (const report::Group& g : d.groups) {
    (g.target_table == "insurance" ? insurance : inspections) += g.written;
  }
  if (!d.groups.empty()) {
    out += sys::Sprintf("Страховки: будет записано %d\nТО: будет записано %d\n", insurance,
                        inspections);
  }
  return out;
}

// A file of another program, or the photo database given in place of the records', lacks
// most of the old tables: one line says so, where the list of every table and column it
// lacks would only hide it.
bool notAnOldDatabase(RunState& run, Dry& dry, const Options& options) {
  std::optional<Blocker> blocker = SourceBlocker(*run.source, run.old_db_path, options);
  if (!blocker) return false;
  dry.problem("ОШИБКА: " + blocker->text);
  return true;
}

void runImport(RunState& run, Dry& dry, const Options& options) {
  db::Conn& source = *run.source;
  if (notAnOldDatabase(run, dry, options)) return;
  std::set<std::string> unchecked;  // old tables whose copy could not run
  for (const TableRules& t : ImportTables) {
    std::string dest = t.DestTable.empty() ? t.SrcTable : t.DestTable;
    if (!hasColumns(dry, source, "Исходная БД", t.SrcTable, ruleColumns(t.Rules))) {
      unchecked.insert(t.SrcTable);
      continue;
    }
    tryStage(run, dry, [&] { ImportTable(run, t.SrcTable, dest, t.Rules); });
  }
  std::vector<ColumnGroup> groups = InsuranceGroups();
  for (ColumnGroup& g : InspectionGroups()) groups.push_back(std::move(g));
  for (const ColumnGroup& g : groups) {
    std::vector<std::string> columns = g.columns;
    columns.insert(columns.begin(), "id");
    if (!hasColumns(dry, source, "Исходная БД", g.table, columns)) continue;
    // Without the vehicles' copy every row would only repeat that problem.
    if (unchecked.count(g.table) > 0) continue;
    // Each pass has its status line, as the import's stage of it does.
    std::string title = (g.insurance ? "Страховки из " : "ТО из ") + g.table;
    tryStage(run, dry, [&] {
      run.observers.StageBegin(
          {.name = title, .tables = {}, .progress = "Проверка: " + title, .total = [&] {
             return rowsOf(source, g.table);
           }});
      ImportGroup(run, g);
    });
  }
}

// The directories and the file the import writes, each that it could not write.
void checkWritable(Dry& dry, const RunState& run, const std::string& target_dir, bool storage) {
  // `what`: what the path is; `remedy`: why the import writes there and what to do.
  auto check = [&](const std::string& path, const std::string& what, const std::string& remedy) {
    std::string why = sys::WhyNotWritable(path);
    if (!why.empty()) {
      dry.problem(
          sys::Sprintf("ОШИБКА: В %s %s нельзя записывать (%s)%s", what, path, why, remedy));
    }
  };
  check(run.old_dir, "директорию",
        ": импорт пишет в неё журнал motrek.log, codes.json и отчёт. Дайте право записи в неё "
        "или скопируйте исходную БД с файлом фотографий в директорию, где оно есть");
  if (target_dir.empty()) return;
  check(target_dir, "директорию",
        ": импорт ведёт в ней журнал записи в app.db и резервную копию backup.db. Дайте право "
        "записи в неё");
  check(run.target_db_path, "файл базы данных", ". Дайте право записи в него");
  std::string store = file::JoinPath(target_dir, "storage");
  if (storage && file::Exists(store)) {
    check(store, "директорию",
          ": в неё переносятся фотографии и документы. Дайте право записи в неё");
  }
}

// The free space of the file system that holds `path`; in the tests of the check alone the
// figure MOTREK_CHECK_FREE_BYTES stands for it, so that a full disk needs no filling. The
// import never reads it.
sys::DiskSpace spaceAt(const std::string& path) {
  sys::DiskSpace space = sys::SpaceAt(path);
  if (const char* fake = std::getenv("MOTREK_CHECK_FREE_BYTES"); fake != nullptr && *fake != 0) {
    space.free = std::stoll(fake);
  }
  return space;
}

void checkSpace(Dry& dry, const RunState& run, const std::string& target_dir) {
  SpaceNeed need = EstimateSpace(dry.space);
  for (const std::string& line :
       SpaceProblems(need, target_dir, spaceAt(target_dir), run.old_dir, spaceAt(run.old_dir))) {
    dry.problem(line);
  }
}

// The used pages of the open database `conn`, in bytes.
int64_t usedBytes(db::Conn& conn) {
  auto pragma = [&](const char* name) { return std::stoll(conn.QueryValue(name)); };
  return (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) *
         pragma("PRAGMA page_size");
}

int64_t fileLength(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(sys::FsPath(path), error);
  return error ? 0 : static_cast<int64_t>(size);
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What the check prints: the lines so far, and the figures once they are known.
struct Findings {
  std::string out = "Проверка импорта: ничего не записывается\n";
  bool figures_shown = false;

  void ShowFigures(const report::Data& data) {
    if (figures_shown) return;
    figures_shown = true;
    out += figures(data);
    for (const std::string& m : data.mismatches) out += "Сверка: " + m + "\n";
  }
};

// Prints the findings and the verdict, and returns the exit code.
int verdict(Dry& dry, Findings& found, ProgressLine& progress) {
  found.ShowFigures(dry.report.data());
  progress.Done();
  std::string& out = found.out;
  const std::vector<std::string>& problems = dry.target->problems();
  if (problems.empty() && dry.unreadable.empty()) {
    print(out + "Проблем нет: импорт завершится\n");
    return 0;
  }
  if (!dry.unreadable.empty()) {
    out += sys::Sprintf("Не проверено: %d\n", dry.unreadable.size());
    for (const std::string& u : dry.unreadable) out += "  " + u + "\n";
  }
  if (problems.empty()) {
    // What could not be read is no failure of the import: the verdict waits for it.
    print(out + "Проверка не закончена: импорт проверен не весь\n");
    return 1;
  }
  out += sys::Sprintf("Проблемы: %d\n", problems.size());
  for (const std::string& p : problems) out += "  " + p + "\n";
  print(out + "Импорт остановится с ошибкой\n");
  return 1;
}

// What would stop the run in the target's directory before it writes anything: a repeat of
// an import the target holds, a backup that cannot be restored, a record that cannot be read,
// and files it could not write.
void checkTargetDir(RunState& run, Dry& dry, const Options& options, const RunPlaces& places,
                    const std::string& target_dir) {
  if (!options.i) {
    noted(dry, [&] {
      SourceId source = IdentifySource(run.old_db_path);
      std::string refusal =
          RepeatBlocker(target_dir, options.b, run.old_db_path, source.sha256, places.commands);
      if (refusal.empty()) return;
      if (refusal.back() == '\n') refusal.pop_back();
      std::string line = "ОШИБКА: ";
      for (char c : refusal) line += c == '\n' ? std::string("\n    ") : std::string(1, c);
      dry.problem(line);
    });
  }
  // With -b and a backup the run restores it first, and stops there if it cannot.
  if (options.b && file::Exists(file::JoinPath(target_dir, "backup.db"))) {
    noted(dry, [&] {
      std::string fault = RestoreFault(BackupPaths::In(target_dir));
      if (!fault.empty()) dry.problem("ОШИБКА: " + fault);
    });
  }
  // A record that cannot be read decides nothing: the run puts it aside, and says so.
  std::string path = file::JoinPath(target_dir, kHistoryFile), why;
  ImportHistory history;
  if (LoadHistory(path, &history, &why) == RecordState::kUnknown) {
    dry.problem(sys::Sprintf(
        "ОШИБКА: запись об импортах %s не прочитана (%s): импорт сохранит её как "
        "%s.unreadable и определит, что уже импортировано, по самой целевой базе данных",
        path, why, path));
  }
  noted(dry, [&] { checkWritable(dry, run, target_dir, !options.ni || options.i); });
}

// Opens both databases as the import would, the target read only, and notes the sizes the
// space estimate starts from.
void openDatabases(RunState& run, Dry& dry, Findings& found, const Options& options,
                   const std::string& target_dir) {
  run.base = db::LoadBase(kFleetBase);
  found.out += "Импорт в " + run.target_db_path + "\n";
  if (HeldForWriting(run.target_db_path)) {
    dry.problem(sys::Sprintf(
        "ОШИБКА: База данных %s сейчас открыта на запись другой программой: импорт будет "
        "ждать её до %d с и остановится, если она не освободится. Закройте \"Колеон\" и "
        "запустите импорт снова",
        run.target_db_path, std::chrono::duration_cast<std::chrono::seconds>(kTargetWait).count()));
  }
  std::string note;
  run.target = openTarget(run.target_db_path, options.b, *run.base, &note);
  dry.target->Use(run.target->conn());
  found.out += note;
  run.source = std::make_unique<db::Conn>(OpenDatabaseUnchanged(run.old_db_path, "Тракстан"));
  dry.space.records = !options.i;
  dry.space.photos = !options.ni || options.i;
  dry.space.old_db_used = usedBytes(*run.source);
  dry.space.first_backup = options.b && !file::Exists(file::JoinPath(target_dir, "backup.db"));
  if (dry.space.first_backup) dry.space.target_db = fileLength(run.target_db_path);
}

// Every step of the run, each noted where it finds a problem, so that every problem is said
// at once.
void checkRun(RunState& run, Dry& dry, Findings& found, const Options& options,
              const std::string& program_dir, const std::string& program) {
  RunPlaces places = PlaceRun(options, program_dir, program);
  run.old_db_path = places.old_db_path;
  run.old_dir = places.old_dir;
  found.out += "Исходная БД: " + run.old_db_path + "\n";
  if (!file::Exists(run.old_db_path)) {
    dry.problem("ОШИБКА: Файл базы данных не существует: " + run.old_db_path);
    return;
  }
  // A program directory that could not be made absolute fails here, as a problem.
  std::string dir = file::AbsPath(places.program_dir);
  const std::string& target_dir = places.target_dir;
  // Without a target there is nothing to check the import against: a stand-in would only
  // add problems of its own to the one that matters.
  if (target_dir.empty()) {
    dry.problem("ОШИБКА: " + NoTarget(dir, places.given).text);
    return;
  }
  run.target_db_path = file::JoinPath(target_dir, kTargetDbName);
  checkTargetDir(run, dry, options, places, target_dir);
  openDatabases(run, dry, found, options, target_dir);
  if (options.i) {
    run.codes_path = file::JoinPath(run.old_dir, "codes.json");
    if (!file::Exists(run.codes_path)) {
      dry.problem("ОШИБКА: " + CodesMissing(run.codes_path, places.given).text);
    } else {
      ReadCodes(run.codes_path, run.ids);
    }
  } else {
    runImport(run, dry, places.given);
  }
  found.ShowFigures(dry.report.data());
  if (!options.ni || options.i) found.out += checkPhotos(run, dry);
  noted(dry, [&] { checkSpace(dry, run, target_dir); });
}

}  // namespace

int Check(RunState& run, const Options& options, const std::string& program_dir,
          const std::string& program) {
  auto writer = std::make_unique<DryTarget>();
  Dry dry;
  dry.target = writer.get();
  run.writer = std::move(writer);
  ProgressLine progress(ProgressLine::Wanted());
  Reconciler reconciler(run, dry.report, false);  // the target is not written: no counts
  WireObservers(run, progress, dry.report, reconciler);
  run.log.Mute();
  // The figures are printed at the end: a check stopped half-way has nothing true to say,
  // so it ends at once, saying that it was stopped.
  auto interrupted = [](std::string_view name) {
    return sys::Sprintf("Проверка прервана сигналом %s\n", std::string(name));
  };
  sys::ExitOnInterrupt(interrupted, 1);
  if (!InterruptSignal().empty()) {  // one that came before the line above
    print(interrupted(InterruptSignal()));
    return 1;
  }
  Findings found;
  noted(dry, [&] { checkRun(run, dry, found, options, program_dir, program); });
  return verdict(dry, found, progress);
}

}  // namespace motrek
