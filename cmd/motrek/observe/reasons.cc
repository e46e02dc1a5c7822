/*
 * Sorts what went wrong or was altered in a run into a code and a sentence for the report.
 * Conversions and combos are described from the names passed in. Failures of the run and of photos
 * arrive as free text, which is lowercased and searched for known fragments, and the first group
 * that matches decides. Fragments must therefore be written in lower case, and their order is part
 * of the result. A text that matches nothing still gets a general reason, so callers need no empty
 * case.
 */
#include "cmd/motrek/observe/reasons.h"

#include <initializer_list>

#include "pkg/sys/format.h"
#include "pkg/sys/lower.h"

namespace motrek::report {
namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Keep empty strings out of `parts`: an empty part is found in any text and would make its group
// match everything.
bool hasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (has(text, part)) return true;
  }
  return false;
}

}  // namespace

// The conversion is compared exactly, letter case included. Any other conversion shares one
// general code, and its name then appears only in the sentence.
Reason SkipReasonOf(std::string_view conversion, std::string_view column) {
  if (conversion == "StrToRefSkip") {
    return {"skip.empty_reference",
            sys::Sprintf("Столбец %s пуст, а без этой ссылки на справочник запись не создаётся: "
                         "строка не перенесена.",
                         column)};
  }
  return {"skip.conversion",
          sys::Sprintf("Преобразование %s столбца %s отбросило строку: она не перенесена.",
                       conversion, column)};
}

Reason UnknownComboReason(std::string_view combo) {
  return {"unknown.combo_value",
          sys::Sprintf("Значения нет среди вариантов справочника %s: вместо него записан 0 "
                       "(не выбрано).",
                       combo)};
}

Reason DateKeptReason() {
  return {"date.unconverted",
          "Значение не распознано как дата: оно записано так, как было прочитано."};
}

Reason FailureReason(std::string_view message, std::string_view signal) {
  // A signal outranks the message: a run stopped by one is reported as interrupted even if its
  // last line says that the database is locked.
  if (!signal.empty()) {
    return {"run.interrupted",
            sys::Sprintf("Импорт остановлен сигналом %s: записанное до него сохранено.", signal)};
  }
  std::string lower = sys::ToLower(message);
  // An initializer_list does not own its strings. Their arrays live as long as the static table
  // built with them; filling a Known from a temporary list later would leave it dangling.
  struct Known {
    std::initializer_list<std::string_view> parts;
    const char* code;
    const char* text;
  };
  // Rows are tried from top to bottom, so a message with fragments of two rows takes the upper
  // one: with both "malformed" and "disk i/o error" it becomes run.damaged_database. Put a new row
  // above any row whose fragments could also occur in its messages.
  static const Known kKnown[] = {
      {{"database is locked", "database table is locked", "занята другой программой",
        "занят другой программой"},
       "run.database_locked",
       "База данных занята другой программой: закройте «Колеон» и запустите импорт снова."},
      {{"database or disk is full", "no space left", "file too large", "не хватило места",
        "достиг предельного размера"},
       "run.disk_full",
       "На диске не хватило места (или база данных достигла предельного размера)."},
      {{"readonly database", "read-only", "permission denied", "нет права записи", "нет доступа к",
        "только для чтения"},
       "run.read_only",
       "Нет права записи в файл или каталог."},
      {{"no such column", "has no column named", "no such table", "нет столбца", "нет таблицы"},
       "run.schema_mismatch",
       "В базе нет нужной таблицы или столбца: база другой версии или не та база."},
      {{"not a database", "malformed", "file is not a database", "повреждена или это не база"},
       "run.damaged_database",
       "Файл базы данных повреждён или это не база данных SQLite."},
      {{"constraint failed", "отклонила запись"},
       "run.constraint",
       "Целевая база отклонила запись: нарушено её ограничение."},
      {{"неизвестный комбо"},
       "run.unknown_combo",
       "В описании базы нет справочника, который требует правило переноса."},
      {{"неизвестная insure", "неизвестная techinsp"},
       "run.unknown_vehicle",
       "Страховка или ТО ссылается на машину, которой нет среди перенесённых."},
      {{"не существует", "не найден"}, "run.file_missing", "Не найден нужный файл или каталог."},
      {{"out of memory", "insufficient memory", "bad_alloc"},
       "run.out_of_memory",
       "Не хватило памяти."},
      {{"disk i/o error", "input/output error"}, "run.io_error", "Ошибка чтения или записи диска."},
  };
  for (const Known& k : kKnown) {
    if (hasAny(lower, k.parts)) return {k.code, k.text};
  }
  return {"run.other", "Импорт остановлен ошибкой: её текст приведён в сообщении."};
}

Reason PhotoFailureReason(std::string_view reason) {
  std::string lower = sys::ToLower(reason);
  if (hasAny(lower, {"exceeds the limit"})) {
    return {"photo.too_large", "Снимок слишком велик: его размер в пикселях выше предела."};
  }
  if (hasAny(lower, {"insufficient memory", "out of memory"})) {
    return {"photo.out_of_memory", "Для обработки снимка не хватило памяти."};
  }
  // This stands before the test for damage because the JPEG library words a cut file as "Corrupt
  // JPEG data: premature end of data segment"; with the order reversed, "corrupt" would claim it.
  if (hasAny(lower, {"premature end"})) {
    return {"photo.truncated", "Файл снимка обрезан: данные кончаются раньше изображения."};
  }
  if (hasAny(lower, {"not a jpeg"})) {
    return {"photo.not_jpeg", "Файл назван снимком JPEG, но им не является."};
  }
  if (hasAny(lower, {"unsupported"})) {
    return {"photo.unsupported", "Снимок в формате, который не поддерживается."};
  }
  // The broadest words come last. The space in "bad " keeps longer words that begin with the same
  // letters from matching.
  if (hasAny(lower, {"corrupt", "bogus", "invalid", "huffman", "damaged", "bad "})) {
    return {"photo.damaged", "Данные снимка повреждены."};
  }
  return {"photo.unreadable", "Снимок не удалось прочитать или сохранить."};
}

}  // namespace motrek::report
