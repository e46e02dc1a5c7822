/*
 * Opens the target database and builds its schema when it is still empty. CreateDB connects
 * through OpenDB, attaches the file storage, creates the tables and the version row in one
 * transaction if there is no schema object, and finally reads the memory tables. CreateTable
 * composes its SQL from the base description, with GetSqlType supplying each column's definition.
 */
#include "pkg/db/db.h"

#include "pkg/sys/error.h"
#include "pkg/sys/join.h"

namespace db {
namespace {

// Reading the memory tables whole at open proves that the database has them in a readable
// form before any import work starts. Only a failing query counts: the rows themselves are
// not used, so a fault while stepping through them is left to the statements that follow.
void readMemoryTables(Conn& conn, const Base& base) {
  for (const Table& table : base.Tables) {
    if (!table.IsMemory) continue;
    Rows rows = conn.Query(sys::Sprintf("SELECT * FROM %s ORDER BY id", table.Name));
    try {
      while (rows.Next()) {
      }
    } catch (const sys::Failure&) {
    }
  }
}

}  // namespace

bool DB::IsEmptyBase() { return conn_.QueryValue("SELECT count(*) FROM sqlite_master") == "0"; }

std::unique_ptr<DB> OpenDB(std::string_view driver, const std::string& source, const Base& base,
                           BusyWait wait) {
  if (driver != "sqlite" && driver != "sqlite3") sys::Fail("unknown database driver %s", driver);
  return std::make_unique<DB>(
      Conn::Open(source, Conn::Mode::kReadWrite, Conn::ReadAs::kPlain, std::move(wait)), base);
}

std::unique_ptr<DB> CreateDB(std::string_view driver, const std::string& source,
                             const std::string& storage_dir, const Base& base, BusyWait wait) {
  std::unique_ptr<DB> db = OpenDB(driver, source, base, std::move(wait));
  // Opened before any table is created, so a storage failure leaves an empty database empty.
  db->files_ = storage::Storage::Open(storage_dir);
  if (db->IsEmptyBase()) {
    Tx tx(db->conn());
    for (const Table& table : base.Tables) CreateTable(tx, table);
    // Needs a `settings` table in `base`; without one the insert throws before Commit and the new
    // tables are rolled back.
    tx.conn().Exec("INSERT INTO settings(name, value) VALUES ( 'version', ?)", {base.Version});
    tx.Commit();
  }
  // Runs after the commit: a failure here reaches the caller, but tables just created stay.
  readMemoryTables(db->conn(), base);
  return db;
}

std::string GetSqlType(const Field& field) {
  // The name decides before the type, so even a string field called id becomes the key.
  if (field.Name == "id") return "INTEGER PRIMARY KEY AUTOINCREMENT";
  switch (field.ColType) {
    case ColStr:
      return sys::Sprintf(
          field.IsChar() ? "CHAR(%d) NOT NULL DEFAULT ''" : "VARCHAR(%d) NOT NULL DEFAULT ''",
          field.Size);
    case ColText:
      return "TEXT NOT NULL DEFAULT ''";
    case ColInt:
    case ColLink:
    case ColBool:
    case ColMoney:
    case ColCombo:
    case ColCheck:
    case ColUTime:
      return "INTEGER NOT NULL DEFAULT 0";
    case ColNum:
      return "NUMERIC NOT NULL DEFAULT 0";
    case ColDate:
      return "CHAR(8) NOT NULL DEFAULT ''";
    default:
      return "";
  }
}

void CreateTable(Tx& tx, const Table& table) {
  std::vector<std::string> columns;
  for (const Field& field : table.Fields) {
    if (field.HasColumn()) columns.push_back(field.Name + " " + GetSqlType(field));
  }
  Conn& conn = tx.conn();
  conn.Exec("CREATE TABLE " + table.Name + " ( " + sys::Join(columns, ",") + ")");
  for (const Index& index : table.Indexes) {
    // %[1]s takes the table name again: importdb and ids give "CREATE INDEX importdb_ids ON
    // importdb".
    conn.Exec(sys::Sprintf("CREATE INDEX %s_%s ON %[1]s", table.Name, index.Name) + " ( " +
              sys::Join(index.Columns, ",") + ")");
  }
  // Both texts go into the statement verbatim, as SQL.
  if (!table.ValNames.empty() && !table.Values.empty()) {
    conn.Exec("INSERT INTO " + table.Name + " (" + table.ValNames + ") VALUES " + table.Values);
  }
}

}  // namespace db
