#pragma once

// Attachments that the import could not store, kept as files beside the old database: their
// bytes would otherwise stay only in the old photo database, which the office retires.

#include <string>
#include <string_view>

namespace motrek {

// The folder beside the old database that they are kept in.
inline constexpr std::string_view kKeptDir = "motrek-failed-attachments";

// One attachment to keep, as the photo database holds it.
struct KeptAttachment {
  std::string_view photo_table;  // "cars_ph"
  std::string_view id, title;    // the row's id and its title, decoded
  std::string_view content;
};

// The folder kKeptDir beside the old database `old_db_path`.
std::string KeptDir(const std::string& old_db_path);

// The name `a` is kept under: "<photo table>-<id>-<title><ext>" ("cars_ph-5-Снимок 12
// бит.jpg"; without a title "cars_ph-5.jpg"), the extension the content shows
// (file::ExtByContent; ".bin" when it shows none, whatever the old name said), the whole made
// a name both systems take (file::SafeFileName), of at most 120 bytes.
std::string KeptName(const KeptAttachment& a);

// Keeps `a` in KeptDir(old_db_path) under KeptName, byte for byte: the folder is made when
// missing, and the file is written whole or not at all (a temporary file, forced to the disk,
// renamed, the folder forced; the temporaries a killed run left of it are removed first).
// A file of that name that holds the same bytes already (an earlier run kept it) is kept as
// it is, and nothing is written; one that holds other bytes is never touched: the name then
// gets "~2", "~3", ... before its extension. Returns the file's path relative to the old
// database's directory, with "/" ("motrek-failed-attachments/cars_ph-5-Снимок.jpg").
// Throws sys::Failure with the system's text naming the file.
std::string KeepAttachment(const std::string& old_db_path, const KeptAttachment& a);

}  // namespace motrek
