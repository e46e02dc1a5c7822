/*
 * Turns a list of column definitions into a table and a matching INSERT, then moves rows through a
 * buffer with one cell per column. The setters find a cell by column name and overwrite it; Insert
 * binds the cells by position, runs the statement and empties the buffer. The column order of the
 * definitions thus fixes the cell order, the INSERT's name list and the parameter numbers alike.
 */
#include "cmd/motrek-sample/writer.h"

#include "pkg/sys/cp1251.h"
#include "pkg/sys/error.h"

namespace sample {
namespace {

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(" \n");
  if (start == std::string_view::npos) return {};
  // For " id INT" the first kept character is at 1 and the last at 6, so the length is 6 - 1 + 1 =
  // 6.
  return s.substr(start, s.find_last_not_of(" \n") - start + 1);
}

// The column names of a list of column definitions: the first word of each.
std::vector<std::string> columnNames(std::string_view columns) {
  // Splits at every comma, so a definition must not contain one itself: "DECIMAL(10,2)" would
  // count as two columns. "id INTEGER PRIMARY KEY, vin TEXT" gives "id" and "vin".
  std::vector<std::string> names;
  while (!columns.empty()) {
    size_t comma = columns.find(',');
    std::string_view def = trim(columns.substr(0, comma));
    names.emplace_back(def.substr(0, def.find(' ')));
    columns.remove_prefix(comma == std::string_view::npos ? columns.size() : comma + 1);
  }
  return names;
}

}  // namespace

TableWriter::TableWriter(db::Conn& conn, std::string_view table, std::string_view columns)
    : conn_(conn), tx_(conn), table_(table), names_(columnNames(columns)), row_(names_.size()) {
  std::string names, marks;
  for (size_t i = 0; i < names_.size(); ++i) {
    names += (i == 0 ? "" : ",") + names_[i];
    marks += i == 0 ? "?" : ",?";
    // The keys view the strings in names_, which must therefore not change after this loop.
    if (!index_.emplace(names_[i], i).second) {
      sys::Fail("table %s lists column %s twice", table_, names_[i]);
    }
  }
  // The transaction is already open here, so a rollback removes the table as well as its rows. The
  // table must exist before the INSERT can be prepared.
  conn_.Exec("CREATE TABLE " + table_ + " (" + std::string(columns) + ")");
  std::string sql = "INSERT INTO " + table_ + " (" + names + ") VALUES (" + marks + ")";
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v2(conn_.handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  insert_.reset(raw);
  if (rc != SQLITE_OK) throw sys::Failure(db::ErrorText(conn_.handle()));
}

size_t TableWriter::column(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) sys::Fail("table %s has no column %s", table_, name);
  return it->second;
}

void TableWriter::Int(std::string_view name, int64_t value) { row_[column(name)] = value; }
void TableWriter::Real(std::string_view name, double value) { row_[column(name)] = value; }
void TableWriter::Text(std::string_view name, std::string_view utf8) {
  row_[column(name)] = sys::EncodeUTF8ToWindows1251(utf8);
}
void TableWriter::MaybeText(std::string_view name, const char* utf8) {
  if (utf8) Text(name, utf8);
}
// The wrapper type keeps these bytes apart from a text cell, so that Insert binds them as a BLOB.
void TableWriter::Blob(std::string_view name, std::string bytes) {
  row_[column(name)] = BlobBytes{std::move(bytes)};
}

void TableWriter::Insert() {
  sqlite3_stmt* stmt = insert_.get();
  for (size_t i = 0; i < row_.size(); ++i) {
    // SQLite numbers parameters from 1, so row_[0] goes to parameter 1.
    int at = static_cast<int>(i + 1);
    const Cell& cell = row_[i];
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&cell)) {
      rc = sqlite3_bind_int64(stmt, at, *n);
    } else if (const auto* r = std::get_if<double>(&cell)) {
      rc = sqlite3_bind_double(stmt, at, *r);
    } else if (const auto* s = std::get_if<std::string>(&cell)) {
      // SQLITE_STATIC makes SQLite read the cell's own memory without a copy, so the cells must
      // stay untouched until the step is over. An empty string is stored as '', not NULL.
      rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
    } else if (const auto* b = std::get_if<BlobBytes>(&cell)) {
      rc = sqlite3_bind_blob(stmt, at, b->bytes.data(), static_cast<int>(b->bytes.size()),
                             SQLITE_STATIC);
    } else {
      // Bindings survive sqlite3_reset, so without this an unset column would repeat the previous
      // row's value.
      rc = sqlite3_bind_null(stmt, at);
    }
    if (rc != SQLITE_OK) throw sys::Failure(db::ErrorText(conn_.handle()));
  }
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    // The message is taken before the reset, as later calls on the connection can replace it.
    std::string text = db::ErrorText(conn_.handle());
    sqlite3_reset(stmt);
    throw sys::Failure(text);
  }
  sqlite3_reset(stmt);
  for (Cell& cell : row_) cell = std::monostate{};
  ++rows_;
}

void TableWriter::Commit() {
  // Finalizes the statement, so no Insert can follow a Commit.
  insert_.reset();
  tx_.Commit();
}

}  // namespace sample
