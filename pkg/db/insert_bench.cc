// Measures the floor that the records import is compared with, and counts what an import
// wrote:
//   db_bench floor PATH ROWS   inserts ROWS rows of 30 text columns into a new table of the
//                              new database PATH, in one transaction with one prepared
//                              statement; prints "ROWS SECONDS"
//   db_bench rows PATH         prints the count of rows of all tables of PATH together
//   db_bench rewrite BEFORE AFTER OUT
//                              the rows an import added to the target BEFORE (a copy of it
//                              as it was) that are in AFTER (the target after the import),
//                              written again into OUT, a fresh copy of BEFORE: its schema
//                              and indexes, one prepared INSERT per table, in one
//                              transaction; prints "ROWS SECONDS" of the writes and the
//                              commit (the rows are read into memory first)

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/db/sqlite.h"

namespace {

constexpr int kColumns = 30;

int floorRun(const std::string& path, long rows) {
  std::remove(path.c_str());
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
  std::string create = "CREATE TABLE floor (id INTEGER PRIMARY KEY";
  std::string insert = "INSERT INTO floor VALUES (NULL";
  for (int i = 0; i < kColumns; ++i) {
    create += ", c" + std::to_string(i) + " TEXT";
    insert += ",?";
  }
  conn.Exec(create + ")");
  insert += ")";

  auto start = std::chrono::steady_clock::now();
  conn.Exec("BEGIN");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), insert.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", db::ErrorText(conn.handle()).c_str());
    return 1;
  }
  // Short texts, as most values of an old record are (numbers, dates, codes, short names):
  // the import's rows take about 130 bytes each in the target, these about 200.
  char value[16];
  for (long r = 0; r < rows; ++r) {
    for (int i = 0; i < kColumns; ++i) {
      auto [end, ec] = std::to_chars(value, value + sizeof value, (r * 31 + i) % 100000);
      sqlite3_bind_text(stmt, i + 1, value, static_cast<int>(end - value), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      std::fprintf(stderr, "%s\n", db::ErrorText(conn.handle()).c_str());
      return 1;
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  conn.Exec("COMMIT");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.3f\n", rows, seconds);
  return 0;
}

// One table's added rows, each value as the engine gave it.
struct Added {
  std::string insert;
  int columns = 0;
  std::vector<sqlite3_value*> values;  // row by row
};

int rewriteRun(const std::string& before, const std::string& after, const std::string& out) {
  std::filesystem::remove(out);
  std::filesystem::remove(out + "-journal");
  std::filesystem::copy_file(before, out);
  std::vector<Added> tables;
  long total = 0;
  {
    db::Conn old = db::Conn::Open(before, db::Conn::Mode::kReadOnly);
    db::Conn now = db::Conn::Open(after, db::Conn::Mode::kReadOnly);
    db::Rows names = old.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND sql NOT LIKE '%WITHOUT ROWID%' ORDER BY rowid");
    while (names.Next()) {
      std::string table = "\"" + names.Bytes(0) + "\"";
      std::string last = old.QueryValue("SELECT coalesce(max(rowid), 0) FROM " + table);
      std::string select = "SELECT * FROM " + table + " WHERE rowid > " + last + " ORDER BY rowid";
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(now.handle(), select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", db::ErrorText(now.handle()).c_str());
        return 1;
      }
      Added added;
      added.columns = sqlite3_column_count(stmt);
      added.insert = "INSERT INTO " + table + " (";
      for (int i = 0; i < added.columns; ++i) {
        added.insert += std::string(i ? "," : "") + "\"" + sqlite3_column_name(stmt, i) + "\"";
      }
      added.insert += ") VALUES (";
      for (int i = 0; i < added.columns; ++i) added.insert += i ? ",?" : "?";
      added.insert += ")";
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < added.columns; ++i) {
          added.values.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, i)));
        }
        ++total;
      }
      sqlite3_finalize(stmt);
      if (!added.values.empty()) tables.push_back(std::move(added));
    }
  }
  db::Conn conn = db::Conn::Open(out, db::Conn::Mode::kReadWrite);
  auto start = std::chrono::steady_clock::now();
  conn.Exec("BEGIN");
  for (Added& table : tables) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), table.insert.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", db::ErrorText(conn.handle()).c_str());
      return 1;
    }
    auto width = static_cast<size_t>(table.columns);
    for (size_t r = 0; r < table.values.size(); r += width) {
      for (size_t i = 0; i < width; ++i) {
        sqlite3_bind_value(stmt, static_cast<int>(i + 1), table.values[r + i]);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", table.insert.c_str(),
                     db::ErrorText(conn.handle()).c_str());
        return 1;
      }
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
  }
  conn.Exec("COMMIT");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (Added& table : tables) {
    for (sqlite3_value* v : table.values) sqlite3_value_free(v);
  }
  std::printf("%ld %.3f\n", total, seconds);
  return 0;
}

int countRows(const std::string& path) {
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
  long total = 0;
  db::Rows tables = conn.Query("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (tables.Next()) {
    total += std::stol(conn.QueryValue("SELECT count(*) FROM \"" + tables.Bytes(0) + "\""));
  }
  std::printf("%ld\n", total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "floor" && argc == 4) return floorRun(argv[2], std::atol(argv[3]));
    if (command == "rows" && argc == 3) return countRows(argv[2]);
    if (command == "rewrite" && argc == 5) return rewriteRun(argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: db_bench floor PATH ROWS | db_bench rows PATH | db_bench rewrite BEFORE AFTER OUT\n");
  return 2;
}
