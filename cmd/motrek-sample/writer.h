#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pkg/db/sqlite.h"

namespace sample {

// Creates one table of an old database and fills it row by row inside one transaction,
// through one prepared INSERT. It binds its own statement because the old databases hold
// values that db::Value cannot carry: REAL numbers and BLOB contents.
class TableWriter {
 public:
  // Creates `table` on `conn` with `columns`, the column definitions of CREATE TABLE
  // ("id INTEGER PRIMARY KEY, vin TEXT, ..."), and begins the transaction its rows go in.
  TableWriter(db::Conn& conn, std::string_view table, std::string_view columns);
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Values of the row being built; a column not set is NULL. An unknown column name throws
  // sys::Failure.
  void Int(std::string_view column, int64_t value);
  void Real(std::string_view column, double value);
  // A text given in UTF-8, stored as Windows-1251 bytes, as the old program kept it.
  void Text(std::string_view column, std::string_view utf8);
  // As Text; nullptr leaves the column NULL.
  void MaybeText(std::string_view column, const char* utf8);
  void Blob(std::string_view column, std::string bytes);

  // Writes the row and starts the next one with every column NULL.
  void Insert();
  // Commits the rows; without it the destructor rolls them back.
  void Commit();
  int64_t rows() const { return rows_; }

 private:
  struct BlobBytes {
    std::string bytes;
  };
  using Cell = std::variant<std::monostate, int64_t, double, std::string, BlobBytes>;

  size_t column(std::string_view name) const;

  db::Conn& conn_;
  db::Tx tx_;
  std::string table_;
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, size_t> index_;  // views into names_
  std::vector<Cell> row_;
  db::StmtPtr insert_;
  int64_t rows_ = 0;
};

}  // namespace sample
