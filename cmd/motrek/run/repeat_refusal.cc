#include "cmd/motrek/run/repeat_refusal.h"

#include <cctype>
#include <functional>
#include <string_view>

#include "cmd/motrek/run/old_db.h"
#include "pkg/db/sqlite.h"
#include "pkg/db/text.h"
#include "pkg/file/path.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

std::string describe(const ImportEntry& e) {
  return sys::Sprintf("начат %s из %s (%d байт, SHA-256 %s), %s", e.started, e.source.path,
                      e.source.size, e.source.sha256, OutcomeText(e));
}

// How to repeat an import into a target that has no backup from before it.
std::string deliberately(const std::string& target_db, const std::string& history_path) {
  return sys::Sprintf(
      "Резервной копии backup.db, сделанной до этого импорта, нет. Чтобы импортировать заново "
      "намеренно, верните %s к состоянию до импорта (своей копией или удалив импортированные "
      "записи в «Колеон»), затем удалите или переименуйте файл %s и запустите импорт снова.",
      target_db, history_path);
}

// Columns that the import copies unchanged, by which an imported row is known again in the
// target: old column, target column.
struct Probe {
  const char* old_table;
  const char* target_table;
  std::vector<std::pair<const char*, const char*>> columns;
};
// clang-format off
const Probe kProbes[] = {
    {"cars",     "cars",      {{"regsig", "regsign"}, {"engnum", "engnum"}, {"chasnum", "chasnum"}, {"bodynum", "bodynum"}}},
    {"customer", "companies", {{"name", "name"}, {"inn", "inn"}, {"phone", "phone"}}},
    {"drivers",  "workers",   {{"snils", "snils"}, {"inn", "inn"}, {"tblnum", "tblnum"}, {"address", "address"}}},
};
// clang-format on
constexpr int kProbeRows = 20;

// Whether the target has a row with these values; false when there is nothing to know it by.
bool targetHasRow(db::Conn& target, const Probe& probe, const std::vector<std::string>& values) {
  std::string where;
  db::Params params;
  bool any = false;
  for (size_t i = 0; i < probe.columns.size(); ++i) {
    if (!where.empty()) where += " AND ";
    std::string col = probe.columns[i].second;
    where += "(" + col + "=? OR (?='' AND " + col + " IS NULL))";
    params.push_back(values[i]);
    params.push_back(values[i]);
    any = any || !values[i].empty();
  }
  if (!any) return false;
  return target.QueryValue(
             sys::Sprintf("SELECT count(*) FROM %s WHERE %s", probe.target_table, where), params) !=
         "0";
}

// What the target shows of an import: its records, none of them, or nothing to go by (a
// database that cannot be read without writing, or that another program holds).
enum class Holding { kHeld, kNotHeld, kCannotTell };

// Whether the target `target_db` holds the records of the old database `old_db`: the first
// rows of its first table that has any are all found there with the values the import gives
// them. Nothing is written to either.
Holding targetHoldsImport(const std::string& old_db, const std::string& target_db) {
  try {
    db::Conn old = OpenDatabaseUnchanged(old_db, "Тракстан");
    db::Conn target = OpenDatabaseUnchanged(target_db, "Колеон");
    for (const Probe& probe : kProbes) {
      std::string cols;
      for (const auto& [from, _] : probe.columns)
        cols += (cols.empty() ? "" : ",") + std::string(from);
      db::Rows rows = old.Query(sys::Sprintf("SELECT %s FROM %s ORDER BY rowid LIMIT %d", cols,
                                             probe.old_table, kProbeRows));
      int known = 0;
      while (rows.Next()) {
        std::vector<std::string> values;
        bool any = false;
        for (size_t i = 0; i < probe.columns.size(); ++i) {
          values.push_back(sys::DecodeWindows1251ToUTF8(db::ColumnText(rows, static_cast<int>(i))));
          any = any || !values.back().empty();
        }
        if (!any) continue;
        if (!targetHasRow(target, probe, values)) return Holding::kNotHeld;
        ++known;
      }
      if (known > 0) return Holding::kHeld;
    }
  } catch (const std::exception&) {
    return Holding::kCannotTell;
  }
  return Holding::kNotHeld;
}

// What follows a refusal: why nothing was changed and what may be done. A first backup taken
// now would keep the records already imported; else `doubled` says what a repeat would do,
// followed by the restart from the backup where `offer_restart`, or the way to repeat on
// purpose.
std::string remedy(bool first_backup, std::string_view doubled, bool offer_restart,
                   const std::string& target_db, const std::string& history_path,
                   const std::string& restart) {
  if (first_backup) {
    return "Резервная копия, сделанная сейчас, сохранила бы уже импортированные записи, и каждый "
           "запуск с -b удваивал бы их. Ничего не изменено.\n" +
           deliberately(target_db, history_path);
  }
  std::string out(doubled);
  if (offer_restart) {
    return out + sys::Sprintf(
                     "Чтобы повторить импорт с состояния до него (из резервной копии backup.db), "
                     "запустите:\n  %s",
                     restart);
  }
  return out + deliberately(target_db, history_path);
}

}  // namespace

std::string RepeatRefusal(const ImportEntry& earlier, const std::string& target_db,
                          const std::string& history_path, bool has_backup, bool first_backup,
                          const Commands& commands) {
  const std::string& restart = commands.restart;
  std::string out = sys::Sprintf("В базу данных %s уже импортирована эта же БД: импорт %s.\n",
                                 target_db, describe(earlier));
  // Its records are all in, its photos and documents not: they are what is left to do,
  // and -i moves them without touching a record.
  if (earlier.Has(kStageCodes) && !earlier.Has(kStageAttachments)) {
    out += sys::Sprintf(
        "Фотографии и документы этой БД ещё не перенесены. Чтобы перенести их (записи не "
        "повторяются), запустите:\n  %s\n",
        commands.photos);
  }
  return out + remedy(first_backup,
                      "Повторный импорт без -b удвоил бы все записи. Ничего не изменено.\n",
                      has_backup, target_db, history_path, restart);
}

std::string RepeatBlocker(const std::string& target_dir, bool b, const std::string& old_db,
                          const std::string& sha256, const Commands& commands,
                          const std::function<void(const std::string&)>& before_reading) {
  bool has_backup = file::Exists(file::JoinPath(target_dir, "backup.db"));
  std::string history_path = file::JoinPath(target_dir, kHistoryFile);
  bool from_backup = b && has_backup;
  // With the backup, the target the import meets is the backup brought back.
  std::string target_db = file::JoinPath(target_dir, from_backup ? "backup.db" : "app.db");
  std::string compared =
      from_backup ? file::JoinPath(target_dir, kBackupHistoryFile) : history_path;
  ImportHistory history;
  std::string why;
  RecordState state = LoadHistory(compared, &history, &why);
  const ImportEntry* earlier = EarlierImport(history, sha256);
  // The record only tells where to look: the target itself confirms what it holds.
  if (state == RecordState::kSound && earlier == nullptr) return "";
  if (before_reading && !from_backup) before_reading(target_db);
  Holding holding = targetHoldsImport(old_db, target_db);
  // A target that cannot be read leaves the record's word, where there is one.
  if (holding == Holding::kNotHeld || (holding == Holding::kCannotTell && earlier == nullptr)) {
    return "";
  }
  std::string app_db = file::JoinPath(target_dir, "app.db");
  if (earlier != nullptr) {
    return RepeatRefusal(*earlier, app_db, history_path, has_backup, b && !has_backup, commands);
  }
  ImportEntry unknown{.source = {.path = old_db}, .started = "?"};
  std::string out = sys::Sprintf(
      "В базу данных %s уже импортирована эта же БД: её записи есть в %s, а запись об "
      "импортах %s не прочитана (%s).\n",
      app_db, target_db, compared, state == RecordState::kNone ? "её нет" : why);
  return out + remedy(b && !has_backup,
                      "Повторный импорт удвоил бы все записи. Ничего не изменено.\n",
                      has_backup && !from_backup, app_db, history_path, commands.restart);
}

std::vector<std::string> OtherImports(const ImportHistory& history, const std::string& sha256) {
  std::vector<std::string> out;
  for (const ImportEntry& e : history.imports) {
    if (e.kind != "full" || e.source.sha256 == sha256) continue;
    out.push_back("в эту базу данных уже импортирована другая БД: импорт " + describe(e));
  }
  return out;
}

}  // namespace motrek
