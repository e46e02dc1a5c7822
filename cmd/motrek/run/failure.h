#pragma once

// The line a run ends with when the database engine, the system or a codec fails: the
// engine's words name neither the file nor the row nor what to do, so the line says it in
// Russian, keeping those words at its end.

#include <exception>
#include <string>

#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/observe/report_data.h"

namespace motrek {

// What is known of the run when it fails.
struct FailureContext {
  std::string old_db, target_db;  // to tell which database a file is
  report::Where where;            // the stage, and the old table and row where known
};

// The text after "ОШИБКА: " for the failure `err`: for a failure of the engine or of a
// system call, what happened to which file and where, the remedy for the common causes (a
// locked database, a full disk, no right to write, a damaged file, a missing column) and the
// original text in parentheses; any other failure's text unchanged. A temporary file the tool
// writes a file through is named as that file.
std::string FailureText(const std::exception& err, const FailureContext& context);

// The attachment `f` as a person finds it in the old program: its title in quotes («Снимок
// 12 бит», or "без названия") and its source file ("исходный файл C:\Фото\1.jpg", or "исходный
// файл не указан"), as the photo database holds them.
std::string AttachmentText(const PhotoFailure& f);

// The text of a fatal report, a failure before the log exists or of the backup copy: as
// FailureText words it, with the system's failures it leaves as they are worded too (a path
// that does not exist, a link, a part of a path that is no directory, any other), and never
// the name of a temporary file ("backup.db.motrek-Ab12Cd"): each is named as the file it
// stands for.
std::string FatalText(const std::exception& err, const FailureContext& context);

// The text a photo that could not be stored is reported with: the old table and the photo
// database it lies in, the attachment (AttachmentText), a Russian sentence of the cause and
// the codec's or the engine's own words in parentheses; then where its bytes were kept,
// `kept_path` (a path a person can open), or, when they could not be, why not (f.keep_error).
std::string PhotoFailureText(const std::string& photo_table, const std::string& photo_db,
                             const PhotoFailure& f, const std::string& kept_path);

// Whether `err` is the engine refusing a statement because another program holds the
// database (SQLITE_BUSY, after the run's wait): a fault of no row or picture, which ends the
// run.
bool HeldByAnotherProgram(const std::exception& err);

// `bytes` for a person: "512 байт", "3,4 МБ", "1,2 ГБ".
std::string BytesText(uint64_t bytes);

}  // namespace motrek
