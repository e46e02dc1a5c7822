#include "cmd/motrek/start/source_check.h"

#include <set>

#include "cmd/motrek/mapping/import_tables.h"
#include "cmd/motrek/mapping/insurance.h"

namespace motrek {
namespace {

// The old tables the import reads.
std::set<std::string> oldTables() {
  std::set<std::string> tables;
  for (const TableRules& t : ImportTables) tables.insert(t.SrcTable);
  for (const ColumnGroup& g : InsuranceGroups()) tables.insert(g.table);
  for (const ColumnGroup& g : InspectionGroups()) tables.insert(g.table);
  return tables;
}

bool hasTable(db::Conn& conn, const std::string& table) {
  return conn.QueryValue(
             "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
             "lower(name) = lower(?)",
             {table}) != "0";
}

// The records' database beside the photo database `path`: its ".photo" as ".db", in the
// case it is written in.
std::string recordsBeside(const std::string& path) {
  size_t dot = path.find_last_of("./\\");
  if (dot == std::string::npos || path[dot] != '.') return path + ".db";
  std::string ext = path.substr(dot);
  return path.substr(0, dot) + (ext == ".PHOTO" ? ".DB" : ".db");
}

}  // namespace

std::optional<Blocker> SourceBlocker(db::Conn& conn, const std::string& path,
                                     const Options& options) {
  // A file without any table (an empty one) is no other program's: the first copy names
  // the table it lacks.
  if (conn.QueryValue("SELECT count(*) FROM sqlite_master") == "0") return std::nullopt;
  std::set<std::string> tables = oldTables();
  size_t missing = 0;
  for (const std::string& table : tables) missing += !hasTable(conn, table);
  if (missing * 2 <= tables.size()) return std::nullopt;
  bool photos = false;
  for (const char* table : {"cars_ph", "rbm_ph", "drivers_ph"}) photos |= hasTable(conn, table);
  if (photos) return PhotoFileGiven(path, recordsBeside(path), options);
  return NotAnOldDatabase(path, missing, tables.size());
}

}  // namespace motrek
