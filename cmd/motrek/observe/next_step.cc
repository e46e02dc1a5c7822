#include "cmd/motrek/observe/next_step.h"

#include "cmd/motrek/observe/console.h"
#include "pkg/sys/format.h"

namespace motrek::report {
namespace {

// A command on a line of its own; without the run's facts, `words` in its place.
std::string command(const std::string& line, const std::string& words) {
  if (!line.empty()) return ":\n  " + line;
  return words.empty() ? "." : " " + words + ".";
}

// "cars 120, workers 30": the rows the tables gained, as measured.
std::string addedList(const NextFacts& f) {
  std::string out;
  for (const auto& [table, rows] : f.added) {
    out += (out.empty() ? "" : ", ") + table + " " + GroupThousands(rows);
  }
  return out;
}

// A completed run: nothing to do, but the photos and documents a run with -ni left out.
std::string afterCompleted(const Data& d) {
  if (!d.options.ni || d.options.i) return "";
  return "Записи перенесены, а фотографии и документы ещё нет: запуск был с ключом -ni. "
         "Чтобы перенести их (записи не повторяются), запустите motrek с теми же -db и -o и "
         "ключом -i" +
         command(d.next_facts.photos, "");
}

// A run that left the target as it found it: the cause is to be mended and the run repeated,
// and nothing restored or deleted.
std::string nothingWritten(const NextFacts& f, const std::string& why, const std::string& target,
                           const std::string& into) {
  std::string out = why;
  // Unmeasured, a run that never began its import touched nothing.
  if (f.unchanged || !f.measured) {
    out += "Этот запуск ничего не записал: " + target + " осталась как была. ";
  } else if (f.restored) {
    out += target +
           " восстановлена из резервной копии backup.db, и этот запуск ничего не "
           "записал в неё после этого. ";
  } else {
    out += "Этот запуск не добавил ни одной строки в " + into + ". ";
  }
  if (!f.hint.empty()) {
    return out + f.hint + (f.mended.empty() ? "" : " Запустите" + command(f.mended, ""));
  }
  return out + "Запустите ту же команду снова" + command(f.same, "(motrek с теми же ключами)");
}

// A report written at the start and never finished: what the run wrote is not known here. The
// same command is the safe way on, as a run looks at the record and at the target itself
// before it writes, refuses a repeat of what the target holds and says then what to do.
std::string brokenOff(const NextFacts& f) {
  return "Если motrek уже не работает, запуск оборвался, не записав свой конец: что он успел "
         "записать, по этому отчёту не узнать. Запустите ту же команду снова: перед записью "
         "motrek сам проверит по записи об импортах и по целевой базе данных, что в ней уже есть, "
         "не повторит импорт поверх записанного и скажет, что делать" +
         command(f.same, "(motrek с теми же ключами)");
}

}  // namespace

std::string NextStep(const Data& d) {
  if (d.finished && !d.failed) return afterCompleted(d);
  if (!d.finished) return brokenOff(d.next_facts);
  const bool interrupted = !d.interrupted.empty();
  std::string why = !interrupted ? "Устраните причину ошибки. " : "";
  NextFacts f = d.next_facts;
  if (!f.known) {
    f.wrote = true;
    // Stopped in the attachments: every record and "codes.json" are in place, and only the
    // photos and documents remain.
    f.records_done = d.options.i || (d.attachments.ran && !d.options.ni);
    f.has_backup = d.options.b;
  }
  // The target as the subject of a sentence.
  const std::string target =
      d.target_db.empty() ? std::string("Целевая база данных") : "База данных " + d.target_db;
  // What the target holds decides, where it was measured; the record where it was not.
  if (f.measured ? f.added.empty() : !f.wrote) {
    return nothingWritten(
        f, why, target,
        d.target_db.empty() ? std::string("целевую базу данных") : "базу данных " + d.target_db);
  }
  const std::string added = f.measured ? " (добавлено строк: " + addedList(f) + ")" : "";
  if (f.records_done) {
    std::string out =
        why + "Записи перенесены полностью, фотографии и документы — не все. Чтобы докончить " +
        "их перенос (уже перенесённые не повторяются), запустите motrek с теми же -db и -o и "
        "ключом -i" +
        command(f.photos, "");
    if (f.has_backup) {
      out += "\nИли, чтобы начать заново из резервной копии backup.db" +
             command(f.restart, "запустите motrek с ключом -b");
    }
    return out;
  }
  if (f.has_backup) {
    return why +
           sys::Sprintf("%s заполнена частично%s, импорт записей не закончен. ", target, added) +
           "Запустите импорт снова с ключом -b: целевая база будет восстановлена из резервной "
           "копии backup.db, и импорт начнётся сначала" +
           command(f.restart, "");
  }
  // Without -b there is no backup made by the tool, and one made now would hold the partial
  // import: the target must come back from the administrator's own copy, and the record of
  // the import must go, or the next run refuses to repeat it.
  std::string record = f.history_path.empty() ? std::string("motrek-imports.json") : f.history_path;
  return why +
         sys::Sprintf(
             "%s заполнена частично%s, а резервной копии motrek нет (запуск был без -b): верните "
             "%s к состоянию до импорта (своей копией или удалив импортированные записи в "
             "«Колеон»), удалите или переименуйте файл %s и запустите импорт снова, лучше с "
             "ключом -b",
             target, added, d.target_db.empty() ? std::string("app.db") : d.target_db, record) +
         command(f.restart, "");
}

}  // namespace motrek::report
