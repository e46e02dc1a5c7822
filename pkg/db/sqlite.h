#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/sys/error.h"

namespace db {

// A failure the engine reported. Its text is the engine's own words, unchanged; beside them,
// what a reader needs to word a remedy without matching those words: the engine's extended
// result code (SQLITE_BUSY, SQLITE_FULL, SQLITE_READONLY_DIRECTORY...) and the database file
// the failure concerns ("" when not known), and the errno value of the system call under
// a failed read or write (0 when none: ENOSPC and EFBIG are what a "disk I/O error" hides).
class Error : public sys::Failure {
 public:
  Error(const std::string& text, int code, std::string file, int system_errno)
      : Failure(text), code_(code), file_(std::move(file)), errno_(system_errno) {}
  int code() const { return code_; }
  int primary() const { return code_ & 0xff; }
  const std::string& file() const { return file_; }
  int system_errno() const { return errno_; }

 private:
  int code_;
  std::string file_;
  int errno_;
};

// A value bound to a statement parameter: NULL, an integer or a text (bytes, bound as
// SQLite TEXT so that the column's type affinity decides how it is stored).
using Value = std::variant<std::monostate, int64_t, std::string>;
using Params = std::vector<Value>;

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

class Conn;
struct BusyState;

// What a connection does while another program holds its database, in place of SQLite's
// fixed few seconds of patience. `pause` is called each time the database is found busy, with
// the number of times it was called before in the same wait (0: a wait begins); it pauses and
// returns true to try again, or returns false to give up, the statement then failing with
// SQLITE_BUSY. A wait lasts from a statement's first busy to its next step that works (when
// `end` is called, and when a statement fails), counted by the connection itself: however
// often SQLite asks again for the same statement, and also where SQLite returns the busy
// without asking (a read transaction that would have to become a write, a write-ahead log
// recovered or changed by another connection), the statement is then run again where that
// is sound (outside a transaction, or a COMMIT, which keeps its transaction when refused).
struct BusyWait {
  std::function<bool(int calls)> pause;
  std::function<void()> end;
};

// One running query or statement. It borrows a prepared statement from its connection's
// cache and hands it back, reset and with its bindings cleared, when it is destroyed, so the
// same SQL text is parsed once per connection however often it runs. Two live Rows of the
// same text get two statements.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) = delete;
  Rows(const Rows&) = delete;
  ~Rows();

  // Steps to the next row; false when the rows are exhausted. Throws sys::Failure with the
  // engine's message on an error.
  bool Next();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  // The declared type of the result column as written in CREATE TABLE ("" when the column
  // is an expression). Valid while the statement lives.
  std::string_view DeclType(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL for the current row.
  int Type(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  // The bytes of a text or blob column; an integer or real in SQLite's own text form; NULL
  // gives no bytes.
  std::string Bytes(int i) const;
  // The same bytes in place, without a copy; valid until the next step.
  std::string_view View(int i) const;

 private:
  friend class Conn;
  Rows(Conn* conn, std::string sql, StmtPtr stmt);

  Conn* conn_;
  std::string sql_;
  StmtPtr stmt_;
  bool stepped_ = false;  // a row was returned since the statement began
};

// One statement prepared once for many runs, as a stage writes the same statement for every
// row: no text is looked up, copied or parsed per run, and the values are bound without a
// copy. It must not outlive its connection.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;
  Stmt(const Stmt&) = delete;

  // Binds `params` as Conn::Exec does and steps the statement to its end; the bindings are
  // cleared before it returns. Throws sys::Failure with the engine's text.
  void Exec(const Params& params);

 private:
  friend class Conn;
  Stmt(sqlite3* db, BusyState* waits, StmtPtr stmt);

  sqlite3* db_;
  BusyState* waits_;
  StmtPtr stmt_;
  std::vector<size_t> which_;  // for each parameter, 1-based, the index into Params
};

// An SQLite connection. Move-only; the destructor closes it.
class Conn {
 public:
  enum class Mode { kReadOnly, kReadWrite };

  // How a read-only connection reads: kPlain as SQLite does by default; kImmutable as a file
  // nobody changes (no locks, no side files looked for or made); kSharedReadOnly with the
  // write-ahead log and its shared-memory file that exist, neither of them written.
  enum class ReadAs { kPlain, kImmutable, kSharedReadOnly };

  // Opens the database file at `path` and verifies that it answers (a read of the schema
  // version). Throws sys::Failure with the engine's text on failure. kReadWrite creates the
  // file when it is missing; `as` matters only with kReadOnly. With `wait`, the connection
  // waits as WaitWhenBusy says from its first statement on.
  static Conn Open(const std::string& path, Mode mode, ReadAs as = ReadAs::kPlain,
                   BusyWait wait = {});

  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  ~Conn();

  // Runs a query with bound parameters. Parameters are "?" (taken in order), "?N" or "$N"
  // (taken as the N-th of `params`, 1-based), so a text may name $2 before $1.
  Rows Query(std::string_view sql, const Params& params = {});

  // Runs every statement of `sql` in turn, each bound with the same `params`, and steps each
  // to its end. Throws on the first failure.
  void Exec(std::string_view sql, const Params& params = {});

  // Runs the query and returns the first column of the first row as bytes; throws
  // sys::Failure("sql: no rows in result set") when there is no row.
  std::string QueryValue(std::string_view sql, const Params& params = {});

  // Prepares `sql`, a single statement, for runs through Stmt::Exec. Throws sys::Failure
  // with the engine's text, or "sql: more than one statement" for a text that holds several.
  Stmt Prepare(std::string_view sql);

  // Waits as `wait` says while another program holds the database (see BusyWait), in place
  // of SQLite's busy timeout.
  void WaitWhenBusy(BusyWait wait);

  // Begins a transaction. On a connection that may write it takes the write lock at once
  // (BEGIN IMMEDIATE), so that another program's write is waited for there, as BusyWait
  // says, and never found later in the middle of the transaction, where SQLite could not
  // wait for it; a read-only connection begins a plain transaction.
  void Begin();

  int64_t LastInsertId() const;
  sqlite3* handle() const { return db_; }
  // Closes the connection now (the destructor does the same); errors are not reported.
  void Close();

 private:
  friend class Rows;
  friend class Stmt;
  explicit Conn(sqlite3* db);
  StmtPtr Borrow(const std::string& sql);
  void GiveBack(const std::string& sql, StmtPtr stmt);
  // Runs one prepared statement of `sql` to its end; the statement goes to the cache after.
  void run(const std::string& sql, StmtPtr stmt, const Params& params);
  // sqlite3_step, and sqlite3_prepare_v2 of the first statement of `sql`, with the waits of
  // WaitWhenBusy; `fresh`: the statement has returned no row since it began.
  static int step(sqlite3* db, BusyState* waits, sqlite3_stmt* stmt, bool fresh);
  int prepare(std::string_view sql, sqlite3_stmt** stmt, const char** tail);

  sqlite3* db_ = nullptr;
  std::map<std::string, std::vector<StmtPtr>, std::less<>> cache_;
  // The single statements of each text that holds several, as the first run split it.
  std::map<std::string, std::vector<std::string>, std::less<>> splits_;
  // The waits of WaitWhenBusy, where SQLite's busy handler points: it outlives moves.
  std::unique_ptr<BusyState> busy_;
};

// A transaction guard: Conn::Begin at construction, Commit() to keep the work. Destroying it
// without a successful Commit() rolls back, so every early exit and every exception undoes
// what the transaction did; it never commits by itself because a half-done write must not
// become visible.
class Tx {
 public:
  explicit Tx(Conn& conn);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  void Commit();
  // Rolls back now; later calls and the destructor do nothing.
  void Rollback();
  Conn& conn() { return conn_; }

 private:
  Conn& conn_;
  bool open_ = true;
};

// How the database at `path` can be read without a file made or a byte changed beside it. A
// database in rollback-journal mode is read plainly (a read-only connection writes nothing).
// One in write-ahead-log mode would get "-wal" and "-shm" files from a plain read: when its
// log is missing or empty, everything committed is in the file itself and no connection has
// it open, so it is read as immutable; when the log and its shared-memory file are there,
// both are read as they are. A log with content but no shared-memory file cannot be read
// without making one: std::nullopt.
std::optional<Conn::ReadAs> UntouchedRead(const std::string& path);

// The text of the connection's last error, as the engine words it.
std::string ErrorText(sqlite3* db);

}  // namespace db
