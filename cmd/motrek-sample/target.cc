/*
 * Builds an application directory in which one SQLite transaction creates the tables listed here,
 * then those of the fleet description, and last the version setting. What can fail without
 * touching the disk goes first: the refusal of an existing database and the loading of the
 * description come before any directory is made. A guard on the database path covers the writing,
 * and is released only once the commit has gone through.
 */
#include "cmd/motrek-sample/target.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "cmd/motrek-sample/cleanup.h"
#include "cmd/motrek-sample/files.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "pkg/db/base.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/file.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sample {
namespace {

namespace fs = std::filesystem;

// Keys are AUTOINCREMENT so that a deleted row's id is never handed out again: the import
// tells the rows it added apart by their ids. `unit` and `offset` of `storage` read 0 for a
// file stored alone.
// clang-format off
const std::vector<AppTable> kAppTables = {
    {"settings",
     "CREATE TABLE settings ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name VARCHAR(64) NOT NULL DEFAULT '',value TEXT NOT NULL DEFAULT '')",
     "CREATE UNIQUE INDEX settings_name ON settings ( name)"},
    {"storage",
     "CREATE TABLE storage ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "tbl VARCHAR(64) NOT NULL DEFAULT '',col VARCHAR(64) NOT NULL DEFAULT '',"
     "iditem INTEGER NOT NULL DEFAULT 0,name VARCHAR(256) NOT NULL DEFAULT '',"
     "size INTEGER NOT NULL DEFAULT 0,modtime INTEGER NOT NULL DEFAULT 0,"
     "mime VARCHAR(128) NOT NULL DEFAULT '',preview INTEGER NOT NULL DEFAULT 0,"
     "unit INTEGER NOT NULL DEFAULT 0,offset INTEGER NOT NULL DEFAULT 0)",
     "CREATE INDEX storage_item ON storage ( tbl,iditem)"},
    {"delstorage",
     "CREATE TABLE delstorage ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "tbl VARCHAR(64) NOT NULL DEFAULT '',name VARCHAR(256) NOT NULL DEFAULT '',"
     "size INTEGER NOT NULL DEFAULT 0,preview INTEGER NOT NULL DEFAULT 0,"
     "unit INTEGER NOT NULL DEFAULT 0,offset INTEGER NOT NULL DEFAULT 0,"
     "deltime INTEGER NOT NULL DEFAULT 0)",
     ""},
    {"companies",
     "CREATE TABLE companies ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name VARCHAR(256) NOT NULL DEFAULT '',phone VARCHAR(64) NOT NULL DEFAULT '',"
     "address VARCHAR(256) NOT NULL DEFAULT '',comment TEXT NOT NULL DEFAULT '',"
     "okpo VARCHAR(16) NOT NULL DEFAULT '',inn VARCHAR(16) NOT NULL DEFAULT '',"
     "kpp VARCHAR(16) NOT NULL DEFAULT '',ogrn VARCHAR(16) NOT NULL DEFAULT '',"
     "organdate VARCHAR(32) NOT NULL DEFAULT '',organnum VARCHAR(64) NOT NULL DEFAULT '')",
     "CREATE INDEX companies_name ON companies ( name)"},
    {"branches",
     "CREATE TABLE branches ( id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name VARCHAR(128) NOT NULL DEFAULT '')",
     "CREATE INDEX branches_name ON branches ( name)"},
};
// clang-format on

void makeDirs(const std::string& path) {
  // With the error_code overload, a directory that already exists is no error, and a real failure
  // is reported with the path in its message.
  std::error_code ec;
  fs::create_directories(sys::FsPath(path), ec);
  if (ec) sys::Fail("mkdir %s: %s", path, ec.message());
}

}  // namespace

// The views inside each entry point at string literals, so a caller may hold them for the life of
// the program.
const std::vector<AppTable>& AppTables() { return kAppTables; }

TargetSummary MakeTarget(const std::string& dir) {
  std::string user = sys::JoinPath(dir, "user");
  TargetSummary summary{.db_path = sys::JoinPath(user, "app.db"),
                        .storage_dir = sys::JoinPath(user, "storage")};
  std::error_code ec;
  if (fs::exists(sys::FsPath(summary.db_path), ec)) sys::Fail("%s already exists", summary.db_path);

  std::unique_ptr<db::Base> base = db::LoadBase(motrek::kFleetBase);
  makeDirs(user);
  file::CreateDir(summary.storage_dir);

  // This must stay below the existence check: the guard takes the path to be a file begun here, so
  // set up earlier it would also cover a database that was there before the call.
  RemoveUnlessKept cleanup(summary.db_path);
  // The connection and the transaction live inside the lambda. On a throw they are destroyed,
  // transaction first, before the guard acts, so the file is no longer held open by then.
  WritingFile(summary.db_path, [&] {
    db::Conn conn = db::Conn::Open(summary.db_path, db::Conn::Mode::kReadWrite);
    // SQLite rolls back CREATE TABLE like any row change, so tables, indexes and the version row
    // appear together or not at all.
    db::Tx tx(conn);
    for (const AppTable& table : kAppTables) {
      conn.Exec(table.create);
      // An empty string means the table has no further statements, as for "delstorage".
      if (!table.indexes.empty()) conn.Exec(table.indexes);
      ++summary.app_tables;
    }
    for (const db::Table& table : base->Tables) {
      db::CreateTable(tx, table);
      ++summary.fleet_tables;
    }
    // Needs the "settings" table from the first loop.
    conn.Exec("INSERT INTO settings(name, value) VALUES ( 'version', ?)", {base->Version});
    tx.Commit();
  });
  cleanup.Keep();
  summary.version = base->Version;
  return summary;
}

}  // namespace sample
