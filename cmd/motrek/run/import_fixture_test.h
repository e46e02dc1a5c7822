#pragma once

// Test fixture of the record migration: a run of its own (run_) with an in-memory old
// database as its source and an in-memory target with every table of the fleet base and the
// application's own tables.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/run/run.h"
#include "pkg/db/base.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/cp1251.h"

namespace motrek {

using sys::DecodeWindows1251ToUTF8;
using sys::EncodeUTF8ToWindows1251;

// The tables of the target application that the fleet base links to but does not define.
inline void CreateApplicationTables(db::Conn& conn) {
  conn.Exec(
      "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
      "DEFAULT '', value TEXT NOT NULL DEFAULT '');"
      "CREATE TABLE companies (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
      "DEFAULT '', phone TEXT NOT NULL DEFAULT '', address TEXT NOT NULL DEFAULT '', comment "
      "TEXT NOT NULL DEFAULT '', okpo TEXT NOT NULL DEFAULT '', inn TEXT NOT NULL DEFAULT '', "
      "kpp TEXT NOT NULL DEFAULT '', ogrn TEXT NOT NULL DEFAULT '', organdate TEXT NOT NULL "
      "DEFAULT '', organnum TEXT NOT NULL DEFAULT '');"
      "CREATE TABLE branches (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
      "DEFAULT '');"
      "CREATE TABLE storage (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT NULL DEFAULT "
      "'', col TEXT NOT NULL DEFAULT '', iditem INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL "
      "DEFAULT '', size INTEGER NOT NULL DEFAULT 0, modtime INTEGER NOT NULL DEFAULT 0, mime "
      "TEXT NOT NULL DEFAULT '', preview INTEGER NOT NULL DEFAULT 0, unit INTEGER NOT NULL "
      "DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0);");
}

// Every table of `base` and the application's tables, as the target application sets them up.
inline void CreateTargetSchema(db::Conn& conn, const db::Base& base) {
  db::Tx tx(conn);
  CreateApplicationTables(conn);
  for (const db::Table& table : base.Tables) db::CreateTable(tx, table);
  tx.Commit();
}

// Runs a script of statements one after another, each seeing what the earlier ones made.
inline void Script(db::Conn& conn, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "?";
    sqlite3_free(err);
    ADD_FAILURE() << text << " in " << sql;
  }
}

// The rows of `sql`, columns joined by "|", rows ended by "\n"; NULL reads as "NULL".
inline std::string Dump(db::Conn& conn, const std::string& sql) {
  std::string out;
  db::Rows rows = conn.Query(sql);
  while (rows.Next()) {
    for (int i = 0; i < rows.ColumnCount(); ++i) {
      if (i > 0) out += '|';
      out += rows.IsNull(i) ? "NULL" : rows.Bytes(i);
    }
    out += '\n';
  }
  return out;
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.base = db::LoadBase(kFleetBase);
    run_.source =
        std::make_unique<db::Conn>(db::Conn::Open(":memory:", db::Conn::Mode::kReadWrite));
    db::Conn target = db::Conn::Open(":memory:", db::Conn::Mode::kReadWrite);
    CreateTargetSchema(target, *run_.base);
    run_.UseTarget(std::make_unique<db::DB>(std::move(target), *run_.base));
  }

  void Old(const std::string& sql) { Script(*run_.source, sql); }
  void New(const std::string& sql) { Script(run_.target->conn(), sql); }
  std::string Target(const std::string& sql) { return Dump(run_.target->conn(), sql); }

  RunState run_;
};

}  // namespace motrek
