/*
 * Tells whether the target already records an import of the same old database, and words the
 * answer for the user. RepeatBlocker picks which history to read, looks the SHA-256 up in it and
 * passes a match to RepeatRefusal, which offers either a restart from the backup or undoing the
 * import by hand. An empty string means no such import was found. The code here reads and builds
 * text, leaving the target as it is.
 */
#include "cmd/motrek/next.h"

#include <cctype>
#include <string_view>

#include "pkg/file/path.h"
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

}  // namespace

std::string RepeatCommand(const std::string& program, const std::string& old_db,
                          const std::string& program_dir, const std::vector<std::string>& extra) {
  std::string out = sys::ConsoleWord(program) + " -db " + sys::ConsoleWord(old_db) + " -o " +
                    sys::ConsoleWord(program_dir);
  // Extra switches go in unquoted, unlike the paths, so they must arrive ready for the shell.
  for (const std::string& e : extra) out += " " + e;
  return out;
}

std::string RepeatRefusal(const ImportEntry& earlier, const std::string& target_db,
                          const std::string& history_path, bool has_backup, bool first_backup,
                          const std::string& restart) {
  std::string out = sys::Sprintf("В базу данных %s уже импортирована эта же БД: импорт %s.\n",
                                 target_db, describe(earlier));
  // Tested first because a backup made now would already hold the imported records, so restoring
  // it could not undo them; only the manual way is left.
  if (first_backup) {
    out +=
        "Резервная копия, сделанная сейчас, сохранила бы уже импортированные записи, и каждый "
        "запуск с -b удваивал бы их. Ничего не изменено.\n";
    return out + deliberately(target_db, history_path);
  }
  out += "Повторный импорт без -b удвоил бы все записи. Ничего не изменено.\n";
  if (has_backup) {
    return out + sys::Sprintf(
                     "Чтобы повторить импорт с состояния до него (из резервной копии backup.db), "
                     "запустите:\n  %s",
                     restart);
  }
  return out + deliberately(target_db, history_path);
}

std::string RepeatBlocker(const std::string& target_dir, bool b, const std::string& sha256,
                          const std::string& restart) {
  bool has_backup = file::Exists(file::JoinPath(target_dir, "backup.db"));
  std::string history_path = file::JoinPath(target_dir, kHistoryFile);
  // A run with -b and an existing backup is judged by the history kept for that backup, since it
  // starts from that earlier state; otherwise the target's current history counts.
  ImportHistory history =
      ReadHistory(b && has_backup ? file::JoinPath(target_dir, kBackupHistoryFile) : history_path);
  const ImportEntry* earlier = EarlierImport(history, sha256);
  if (earlier == nullptr) return "";
  return RepeatRefusal(*earlier, file::JoinPath(target_dir, "app.db"), history_path, has_backup,
                       b && !has_backup, restart);
}

std::vector<std::string> OtherImports(const ImportHistory& history, const std::string& sha256) {
  std::vector<std::string> out;
  for (const ImportEntry& e : history.imports) {
    // An equal SHA-256 means the same database, which is RepeatBlocker's case, not another one.
    if (e.kind != "full" || e.source.sha256 == sha256) continue;
    out.push_back("в эту базу данных уже импортирована другая БД: импорт " + describe(e));
  }
  return out;
}

}  // namespace motrek
