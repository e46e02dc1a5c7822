/*
 * Runs the import's stages over the old database while DryInsert and DryRef stand in for their
 * writes, then prints what would be copied and what would stop the run. Check prepares the target
 * before the source, next runs the table and group stages or reads the saved codes, and looks at
 * photos last. Findings gather in one process-wide CheckState, while copy counts come from the
 * report module. Most failures are noted and the work goes on, so one pass can list many; finish
 * turns them into a verdict and exit code.
 */
#include "cmd/motrek/check.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/motrek/avtoext.h"
#include "cmd/motrek/fleet_base.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/import.h"
#include "cmd/motrek/import_tables.h"
#include "cmd/motrek/interrupt.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/photos.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/table.h"
#include "pkg/db/db.h"
#include "pkg/file/mime.h"
#include "pkg/img/jpeg.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// The vector keeps problems in the order they were found, and the set beside it answers whether a
// text is already there. Both DryInsert and DryRef draw from next_id, so no two made-up
// identifiers are equal.
struct CheckState {
  std::vector<std::string> problems;
  std::set<std::string> seen;           // problems already listed
  std::vector<std::string> unreadable;  // what could not be read without writing
  // SQL texts that DryInsert has already tried, including those that failed.
  std::set<std::string> prepared;
  std::map<std::string, std::map<std::string, int64_t>> refs;  // table, name, made-up id
  int64_t next_id = 0;
};

// Nothing clears this state, so it serves one Check per process: a second call would start with
// the problems and identifiers of the first.
CheckState& state() {
  static CheckState s;
  return s;
}

// The same fault may turn up on thousands of rows; the whole text is the key, so it is listed
// once, at the place where it was first met.
void problem(const std::string& text) {
  CheckState& s = state();
  if (s.seen.insert(text).second) s.problems.push_back(text);
}

// Folds ASCII letters and leaves other bytes alone, which is also how SQLite compares column
// names.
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

// Notes every column of `want` that `table` lacks; true when all are there.
bool hasColumns(db::Conn& conn, const std::string& where, const std::string& table,
                const std::vector<std::string>& want) {
  std::set<std::string> have = columnsOf(conn, table);
  if (have.empty()) {
    problem(sys::Sprintf("%s: нет таблицы %s", where, table));
    return false;
  }
  // The loop goes on after a missing column, so that one check names all the missing ones.
  bool all = true;
  for (const std::string& column : want) {
    // An empty name stands for no column and is passed over. Names are compared folded, but the
    // message keeps the spelling of the rule.
    if (column.empty() || have.count(lower(column)) > 0) continue;
    problem(sys::Sprintf("%s: в таблице %s нет столбца %s", where, table, column));
    all = false;
  }
  return all;
}

// One rule may read several columns, so Src is split into names; a rule with an empty Src adds
// nothing to look for.
std::vector<std::string> ruleColumns(const std::vector<Rule>& rules) {
  std::vector<std::string> columns;
  for (const Rule& rule : rules) {
    if (rule.Src.empty()) continue;
    for (const std::string& name : SplitNames(rule.Src)) columns.push_back(name);
  }
  return columns;
}

// The insurance and inspection groups the import reads: table, kind and the old columns.
struct GroupRead {
  bool insurance;
  std::string table;
  int kind;
  std::vector<std::string> columns;
};

// Builds 15 groups: seven for insurance, as "rbm" has no kind 4 there, and eight for inspections.
// A column is prefix, kind letter and field: kind 2 gives "insvnum" for insurance and "gcinum" for
// inspections, while kind 1 has no letter and gives "insnum".
std::vector<GroupRead> groupReads() {
  std::vector<GroupRead> groups;
  const char* ins[] = {"", "v", "d", "g"};
  const char* gc[] = {"", "i", "c", "p"};
  for (bool insurance : {true, false}) {
    for (const std::string table : {"cars", "rbm"}) {
      for (int kind = 1; kind <= 4; ++kind) {
        if (insurance && table == "rbm" && kind == 4) continue;  // as the import passes it over
        GroupRead g{insurance, table, kind, {}};
        // The order of the fields is kept in GroupRead::columns, which runImport hands to Insure
        // or TO as it stands.
        std::vector<std::string> fields =
            insurance ? std::vector<std::string>{"num", "end", "prem", "company", "date"}
                      : std::vector<std::string>{"num", "end"};
        for (const std::string& f : fields) {
          g.columns.push_back((insurance ? "ins" : "gc") +
                              std::string((insurance ? ins : gc)[kind - 1]) + f);
        }
        groups.push_back(std::move(g));
      }
    }
  }
  return groups;
}

// Runs one stage of the import with its writes turned into checks; a failure that would end
// the run is noted and the check goes on with the next stage.
template <typename Stage>
void tryStage(Stage stage) {
  try {
    stage();
  } catch (const RunEnded&) {
    // The exception is just the signal here; the text of the failure is taken from the report.
    problem(report::TakeFailure());
  } catch (const std::exception& e) {
    problem(std::string("ОШИБКА: ") + e.what());
  }
  // Reached after a caught failure too, so the stage is closed before the next one starts.
  report::StageEnd();
}

// A ":memory:" database lives as long as its connection, so that connection is moved into the
// returned DB and not reopened.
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
  std::string backup = JoinPath(DirPath(path), "backup.db");
  if (restored && Exists(backup)) {
    *note =
        sys::Sprintf("С -b импорт сначала восстановит целевую БД из %s: проверяется она\n", backup);
    path = backup;
  }
  db::Conn conn = OpenDatabaseUnchanged(path, "Колеон");
  // A file without a single entry in sqlite_master counts as empty, and the statements are then
  // prepared against the in-memory schema.
  if (std::stoll(conn.QueryValue("SELECT count(*) FROM sqlite_master")) > 0) {
    return std::make_unique<db::DB>(std::move(conn), base);
  }
  *note += "Целевая БД пуста: таблицы будут созданы\n";
  return schemaInMemory(base);
}

// The table is the owner's, such as "cars", without the "_ph" suffix; the id is kept as text for
// messages.
struct Photo {
  std::string table, id, bytes;
};

// The no_owner count overlaps the others: a row without an owner is also counted as a document, a
// photo or a broken photo.
struct PhotoFigures {
  int64_t photos = 0, documents = 0, no_owner = 0;
  std::vector<std::string> broken;  // "cars_ph id 5: reason"
};

// Decodes a batch of photos on every core, as the record writer would before storing them.
// The calling thread decodes too; a thread the system will not give (a process limit) only
// means fewer of them, down to the calling thread alone.
void decodeBatch(std::vector<Photo>& batch, PhotoFigures& figures) {
  // hardware_concurrency may return 0 when the number of cores is unknown, hence the lower bound
  // of 1.
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, batch.size());
  // A thread writes only to the slot whose index it drew from the counter, so the vector needs no
  // lock.
  std::vector<std::string> errors(batch.size());
  std::atomic<size_t> next{0};
  auto decode = [&] {
    // Each thread has its own pixel buffer and reuses it from photo to photo.
    img::Buffer<uint8_t> pixels;
    for (size_t i; (i = next.fetch_add(1)) < batch.size();) {
      // An exception that left a worker's function would terminate the program, so it is caught
      // here and the thread goes on to the next photo.
      try {
        // Decoding at the reduced scale still reads every coefficient, so damaged data
        // fails alike, and it is the costly part of storing a photo.
        img::DecodeJpeg(batch[i].bytes, INT_MAX, pixels);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    }
  };
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread is one of the decoders: 8 cores and 64 photos
  // give 7 workers.
  for (size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(decode);
    } catch (const std::system_error&) {
      break;
    }
  }
  decode();
  // The workers use this function's locals by reference, and the results are complete only once
  // they have all been joined.
  for (std::thread& w : workers) w.join();
  // Results are read in batch order, so the list of broken photos does not depend on which thread
  // finished first.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (errors[i].empty()) {
      ++figures.photos;
    } else {
      figures.broken.push_back(batch[i].table + "_ph id " + batch[i].id + ": " + errors[i]);
    }
  }
  batch.clear();
}

void checkPhotoTable(db::Conn& photos, const std::string& table, PhotoFigures& figures) {
  std::string ph = table + "_ph";
  if (!hasColumns(photos, "БД фотографий", ph,
                  {"id", "changed", "name", "srcfile", "id" + table, "data"})) {
    return;
  }
  // Bounds the photo contents held in memory at once: with 4 cores a batch is 32 photos.
  const size_t batch_size = 8 * std::max(1u, std::thread::hardware_concurrency());
  std::vector<Photo> batch;
  db::Rows rows = photos.Query("SELECT id,srcfile,id" + table + " FROM " + ph + " ORDER BY id");
  while (rows.Next()) {
    std::string id = rows.Bytes(0);
    // The id is bound with the type it was read with, because in a column without affinity SQLite
    // does not treat 5 and '5' as equal.
    db::Value id_param = rows.Type(0) == SQLITE_INTEGER ? db::Value(rows.Int(0)) : db::Value(id);
    std::string content = photos.QueryValue("SELECT data FROM " + ph + " WHERE id=?", {id_param});
    // A row without data is left out of every figure, the missing owners included.
    if (content.empty()) continue;
    std::string name = AttachmentName(DecodeWindows1251ToUTF8(rows.Bytes(1)), table, id);
    if (NewID(table, DecodeWindows1251ToUTF8(ColumnText(rows, 2))) == 0) ++figures.no_owner;
    // The extension of the attachment's name decides, not its content: whatever does not map to
    // JPEG is counted as a document and never decoded.
    if (file::MimeByExt(FileExt(name)) != "image/jpeg") {
      ++figures.documents;
      continue;
    }
    batch.push_back(Photo{table, id, std::move(content)});
    if (batch.size() >= batch_size) decodeBatch(batch, figures);
  }
  // The last batch is usually short of batch_size and would otherwise go undecoded.
  if (!batch.empty()) decodeBatch(batch, figures);
}

// Returns the lines for the printed result, or an empty string when the photo database is missing,
// which is noted as a problem.
std::string checkPhotos() {
  std::string path = PhotoDbPath(Run().old_db_path);
  if (!Exists(path)) {
    problem(sys::Sprintf("ОШИБКА: Исходная БД %s с фотографиями не найдена", path));
    return "";
  }
  // The statements the record writer runs for a document and for every stored file.
  DryInsert(
      "INSERT INTO storage (tbl,col,iditem,name,size,modtime,mime,preview) VALUES "
      "(?,?,?,?,?,?,?,?)",
      {});
  DryInsert("UPDATE storage SET unit = ?, offset = ? WHERE id = ?", {});
  DryInsert("INSERT INTO doccars (car,title,date) VALUES (?,?,?)", {});
  DryInsert("INSERT INTO docworkers (worker,title,date) VALUES (?,?,?)", {});
  PhotoFigures figures;
  // One handler covers the three tables: a failure in one skips those after it, but the figures
  // gathered so far are still printed.
  try {
    db::Conn photos = OpenDatabaseUnchanged(path, "Тракстан");
    for (const std::string table : {"cars", "rbm", "drivers"}) {
      checkPhotoTable(photos, table, figures);
    }
  } catch (const NotReadableUnchanged& e) {
    state().unreadable.push_back(e.what());
  } catch (const std::exception& e) {
    problem(std::string("ОШИБКА: ") + e.what());
  }
  std::string out = sys::Sprintf("Фотографии: будет перенесено %d, не читаются %d\n",
                                 figures.photos, figures.broken.size());
  // Unreadable photos are listed here without being noted as problems, so they alone do not change
  // the verdict or the exit code.
  for (const std::string& b : figures.broken) out += "  " + b + "\n";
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
  // The sort is stable, so values with equal counts stay in the order of the collected map: counts
  // a 2, b 5, c 2 come out as b, a, c.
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

// Unknown combo values and unconverted dates are printed under the copy whose old table they name;
// added references and group totals follow once for the whole run.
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
  // The groups are folded into two sums: those written to "insurance", and the rest as
  // inspections.
  for (const report::Group& g : d.groups) {
    (g.target_table == "insurance" ? insurance : inspections) += g.written;
  }
  if (!d.groups.empty()) {
    out += sys::Sprintf("Страховки: будет записано %d\nТО: будет записано %d\n", insurance,
                        inspections);
  }
  return out;
}

void runImport() {
  db::Conn& source = *Run().source;
  std::set<std::string> unchecked;  // old tables whose copy could not run
  for (const TableRules& t : ImportTables) {
    // An empty DestTable means that the target table has the same name as the old one.
    std::string dest = t.DestTable.empty() ? t.SrcTable : t.DestTable;
    // A table that lacks a column is not run at all, since the missing names are already noted;
    // its groups are then skipped below.
    if (!hasColumns(source, "Исходная БД", t.SrcTable, ruleColumns(t.Rules))) {
      unchecked.insert(t.SrcTable);
      continue;
    }
    tryStage([&] { ImportTable(t.SrcTable, dest, t.Rules); });
  }
  for (const GroupRead& g : groupReads()) {
    std::vector<std::string> columns = g.columns;
    // The id is added to the copy used for the column check, while the stages get g.columns
    // without it.
    columns.insert(columns.begin(), "id");
    if (!hasColumns(source, "Исходная БД", g.table, columns)) continue;
    // Without the vehicles' copy every row would only repeat that problem.
    if (unchecked.count(g.table) > 0) continue;
    tryStage(
        [&] { g.insurance ? Insure(g.table, g.columns, g.kind) : TO(g.table, g.columns, g.kind); });
  }
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int64_t DryInsert(const std::string& sql, const db::Params& values) {
  CheckState& s = state();
  // The text is recorded before the attempt, so a bad statement is not prepared again for later
  // rows. The values bound are those of the first call with that text.
  if (s.prepared.insert(sql).second) {
    try {
      // Prepared and bound, never stepped: nothing reaches the database.
      db::Rows unused = Run().target->conn().Query(sql, values);
    } catch (const std::exception& e) {
      problem(std::string("ОШИБКА: целевая БД: ") + e.what());
    }
  }
  // An identifier is returned even after a failed preparation, so that the conversion can go on to
  // further rows.
  return ++s.next_id;
}

std::string DryRef(const RuleParams& p) {
  CheckState& s = state();
  std::map<std::string, int64_t>& added = s.refs[p.Rule.Link];
  // Names already given a made-up id are answered first, so a name repeated over many rows keeps
  // one id and is reported as added once. With next_id at 7, a new name gets "8", and gets "8"
  // again next time.
  auto known = added.find(p.Value);
  if (known != added.end()) return std::to_string(known->second);
  try {
    // A table name cannot be a bound parameter, so it is joined into the text; the name being
    // looked up is bound.
    db::Rows rows =
        Run().target->conn().Query("SELECT id FROM " + p.Rule.Link + " WHERE name = ?", {p.Value});
    if (rows.Next()) return std::to_string(rows.Int(0));
  } catch (const std::exception& e) {
    problem(std::string("ОШИБКА: целевая БД: ") + e.what());
  }
  int64_t id = ++s.next_id;
  added[p.Value] = id;
  report::RefAdded(p.Rule.Link, p.Value);
  return std::to_string(id);
}

int Check(const Options& options, const std::string& program_dir) {
  RunState& run = Run();
  run.check = true;
  Mute();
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
  std::string out = "Проверка импорта: ничего не записывается\n";
  bool figures_shown = false;
  // Called before the photo check so that the copy figures precede the photo lines, and again from
  // finish for runs that ended early; the flag keeps them from being printed twice.
  auto showFigures = [&] {
    if (figures_shown) return;
    figures_shown = true;
    out += figures(report::Collected());
    for (const std::string& m : report::Collected().mismatches) out += "Сверка: " + m + "\n";
  };
  // Problems outrank unread files: with both, the two lists are printed and the verdict is
  // failure. With unread files alone the check is called unfinished, also with exit code 1; 0
  // needs both lists empty.
  auto finish = [&]() {
    showFigures();
    CheckState& s = state();
    if (s.problems.empty() && s.unreadable.empty()) {
      print(out + "Проблем нет: импорт завершится\n");
      return 0;
    }
    if (!s.unreadable.empty()) {
      out += sys::Sprintf("Не проверено: %d\n", s.unreadable.size());
      for (const std::string& u : s.unreadable) out += "  " + u + "\n";
    }
    if (s.problems.empty()) {
      // What could not be read is no failure of the import: the verdict waits for it.
      print(out + "Проверка не закончена: импорт проверен не весь\n");
      return 1;
    }
    out += sys::Sprintf("Проблемы: %d\n", s.problems.size());
    for (const std::string& p : s.problems) out += "  " + p + "\n";
    print(out + "Импорт остановится с ошибкой\n");
    return 1;
  };
  try {
    run.old_db_path = AbsPath(options.db);
    run.old_dir = DirPath(run.old_db_path);
    out += "Исходная БД: " + run.old_db_path + "\n";
    if (!Exists(run.old_db_path)) {
      problem("ОШИБКА: Файл базы данных не существует: " + run.old_db_path);
      return finish();
    }
    std::string dir = AbsPath(program_dir);
    // The first match wins, so "user" is preferred when both directories hold an app.db.
    for (const char* sub : {"user", "users"}) {
      std::string path = JoinPath(JoinPath(dir, sub), "app.db");
      if (run.target_db_path.empty() && Exists(path)) run.target_db_path = path;
    }
    run.base = db::LoadBase(kFleetBase);
    std::string note;
    if (run.target_db_path.empty()) {
      // A missing target already decides the verdict, but the schema in memory lets the old
      // database be checked in the same pass.
      problem("ОШИБКА: Файл базы данных не существует в директории " + dir);
      run.target = schemaInMemory(*run.base);
    } else {
      out += "Импорт в " + run.target_db_path + "\n";
      run.target = openTarget(run.target_db_path, options.b, *run.base, &note);
    }
    out += note;
    run.source = std::make_unique<db::Conn>(OpenDatabaseUnchanged(run.old_db_path, "Тракстан"));
    if (options.i) {
      run.codes_path = JoinPath(run.old_dir, "codes.json");
      if (!Exists(run.codes_path)) {
        // Noted without ending the check, so the photos are still looked at.
        problem(sys::Sprintf("ОШИБКА: Файл %s с кодами соответствия не найден.", run.codes_path));
      } else {
        ReadCodes(run.codes_path);
      }
    } else {
      runImport();
    }
    showFigures();
    // With both -i and -ni given, -i prevails and the photos are checked.
    if (!options.ni || options.i) out += checkPhotos();
  } catch (const NotReadableUnchanged& e) {
    // Ends the remaining steps, unlike the same failure inside checkPhotos, which is handled
    // there.
    state().unreadable.push_back(e.what());
  } catch (const RunEnded&) {
    problem(report::TakeFailure());
  } catch (const std::exception& e) {
    problem(std::string("ОШИБКА: ") + e.what());
  }
  return finish();
}

}  // namespace motrek
