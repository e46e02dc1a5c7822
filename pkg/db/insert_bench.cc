// Measures the floor that the records import is compared with, and counts what an import
// wrote:
//   db_bench floor PATH ROWS   inserts ROWS rows of 30 text columns into a new table of the
//                              new database PATH, in one transaction with one prepared
//                              statement; prints "ROWS SECONDS"
//   db_bench rows PATH         prints the count of rows of all tables of PATH together

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: db_bench floor PATH ROWS | db_bench rows PATH\n");
  return 2;
}
