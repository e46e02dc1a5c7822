/*
 * Walks each table of the backup and merges its rows with the target's by rowid, so one forward
 * pass over both finds rows that vanished or changed. One tally counts the rows of all tables
 * together. A second pass takes the backup's storage rows and checks their byte ranges against the
 * file lengths recorded with the backup; it works from those records alone and opens no stored
 * file.
 */
#include "cmd/motrek/verify/before.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/sqlite.h"
#include "pkg/storage/storage.h"
#include "pkg/sys/format.h"

namespace motrek::verify {
namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A blob is described by its length only, so binary data stays out of the report.
std::string shown(const db::Rows& rows, int i) {
  if (rows.IsNull(i)) return "NULL";
  if (rows.Type(i) == SQLITE_TEXT) return "\"" + rows.Bytes(i) + "\"";
  if (rows.Type(i) == SQLITE_BLOB) return sys::Sprintf("данные (%d байт)", rows.Bytes(i).size());
  return rows.Bytes(i);
}

// The type counts too: integer 1 and text "1" differ.
bool same(const db::Rows& a, const db::Rows& b, int i) {
  return a.Type(i) == b.Type(i) && a.View(i) == b.View(i);
}

// One table of the backup against the target's, both read in rowid order.
void table(Inputs& in, Findings& findings, Tally& tally, const std::string& name) {
  db::Conn& target = in.run.target->conn();
  std::vector<std::string> columns;
  {
    // The column list comes from the backup, so a column only the target has is not compared.
    db::Rows rows = in.backup->Query("SELECT name FROM pragma_table_info(?)", {name});
    while (rows.Next()) columns.push_back(rows.Bytes(0));
  }
  std::string list;
  for (const std::string& c : columns) list += "," + quoted(c);
  std::string sql = "SELECT rowid" + list + " FROM " + quoted(name) + " ORDER BY rowid";
  db::Rows before = in.backup->Query(sql);
  std::optional<db::Rows> now;
  // If the target's query throws, the table gets one finding, none of its rows enter the tally,
  // and the caller goes on with the next table.
  try {
    now.emplace(target.Query(sql));
  } catch (const std::exception& e) {
    findings.Add(
        {"earlier_table", "app.db " + name, "", "таблица со столбцами как в backup.db", e.what()});
    return;
  }
  // Backup ids 1, 2, 4 against target ids 1, 4, 5: 2 is reported missing while the target waits at
  // 4, 4 then matches, and 5 is ignored as a later row.
  bool more = now->Next();
  while (before.Next()) {
    ++tally.total;
    int64_t id = before.Int(0);
    while (more && now->Int(0) < id) more = now->Next();
    // Written out only for a difference: most rows agree.
    auto where = [&] { return sys::Sprintf("app.db %s id %d (до импорта)", name, id); };
    if (!more || now->Int(0) != id) {
      findings.Add({"earlier_row_missing", where(), "строка", "строка из backup.db", "нет строки"});
      continue;
    }
    bool agreed = true;
    // Column 0 is the rowid, hence the start at 1 and the name at c - 1.
    for (int c = 1; c <= static_cast<int>(columns.size()); ++c) {
      if (same(before, *now, c)) continue;
      findings.Add(
          {"earlier_row_changed", where(), columns[c - 1], shown(before, c), shown(*now, c)});
      agreed = false;
    }
    if (agreed) ++tally.agreed;
    more = now->Next();
  }
}

// The stored files of the earlier rows: each inside the length its file had at the backup.
void files(Inputs& in, Findings& findings) {
  if (in.backup_record.empty()) return;
  std::map<std::string, int64_t> lengths;
  // An unreadable record leaves the files unverified rather than different.
  try {
    nlohmann::json record = nlohmann::json::parse(in.backup_record);
    for (const auto& [rel, length] : record.at("storage").at("files").items()) {
      lengths[rel] = length.get<int64_t>();
    }
  } catch (const std::exception& e) {
    findings.Unverified(sys::Sprintf("backup-storage.json: %s", e.what()));
    return;
  }
  db::Rows rows = in.backup->Query("SELECT id,unit,offset,size,preview FROM storage ORDER BY id");
  while (rows.Next()) {
    int64_t id = rows.Int(0), unit = rows.Int(1), offset = rows.Int(2);
    int64_t end = offset + rows.Int(3) + rows.Int(4);
    std::string rel = storage::RelativeName(unit, id);
    auto recorded = lengths.find(rel);
    auto where = [id] { return sys::Sprintf("app.db storage id %d (до импорта)", id); };
    // With offset 100, size 50 and preview 10, a row with a unit above 0 needs a recorded length
    // of at least 160; otherwise the file is the row's own and must be exactly 60 long.
    if (recorded == lengths.end()) {
      findings.Add({"earlier_file", where(), "unit", "файл " + rel + " при создании копии",
                    "не записан в backup-storage.json"});
    } else if (unit > 0 ? end > recorded->second : end - offset != recorded->second) {
      findings.Add({"earlier_file", where(), "offset",
                    sys::Sprintf("байты %d..%d в пределах %d байт файла %s", offset, end,
                                 recorded->second, rel),
                    "за пределами файла при создании копии"});
    }
  }
}

}  // namespace

void VerifyEarlier(Inputs& in, Findings& findings) {
  Tally& tally = findings.Of("app.db до импорта");
  std::vector<std::string> tables;
  {
    db::Rows rows = in.backup->Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (rows.Next()) tables.push_back(rows.Bytes(0));
  }
  for (const std::string& name : tables) table(in, findings, tally, name);
  files(in, findings);
}

}  // namespace motrek::verify
