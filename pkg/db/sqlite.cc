#include "pkg/db/sqlite.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace db {
namespace {

// The connection's last failure, about the file `path` or else the connection's own.
[[noreturn]] void failSql(sqlite3* db, const std::string& path = "") {
  std::string file = path;
  if (file.empty() && db != nullptr) {
    const char* name = sqlite3_db_filename(db, "main");
    if (name != nullptr) file = name;
  }
  if (db == nullptr) throw Error(ErrorText(db), SQLITE_NOMEM, file, 0);
  throw Error(ErrorText(db), sqlite3_extended_errcode(db), file, sqlite3_system_errno(db));
}

// Parameters are bound by their written number when they have one ("$2", "?2"), so a text
// that names $2 before $1 still gets the right values; a bare "?" takes the next in order.
size_t paramIndex(sqlite3_stmt* stmt, int i) {
  if (const char* name = sqlite3_bind_parameter_name(stmt, i)) {
    if ((name[0] == '$' || name[0] == '?') && name[1] >= '0' && name[1] <= '9') {
      return std::strtoul(name + 1, nullptr, 10) - 1;
    }
  }
  return i - 1;
}

// Binds one value; `destructor` says whether the engine copies a text (SQLITE_TRANSIENT) or
// uses it in place until the bindings are cleared (SQLITE_STATIC).
void bindOne(sqlite3* db, sqlite3_stmt* stmt, int i, const Params& params, size_t which,
             sqlite3_destructor_type destructor) {
  int rc = SQLITE_OK;
  if (which >= params.size()) {
    rc = sqlite3_bind_null(stmt, i);
  } else if (const auto* n = std::get_if<int64_t>(&params[which])) {
    rc = sqlite3_bind_int64(stmt, i, *n);
  } else if (const auto* s = std::get_if<std::string>(&params[which])) {
    rc = sqlite3_bind_text(stmt, i, s->data(), static_cast<int>(s->size()), destructor);
  } else {
    rc = sqlite3_bind_null(stmt, i);
  }
  if (rc != SQLITE_OK) failSql(db);
}

void bindAll(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    bindOne(db, stmt, i, params, paramIndex(stmt, i), SQLITE_TRANSIENT);
  }
}

bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// Whether `stmt` ends the transaction: a COMMIT that SQLite refuses keeps it, to be tried again.
bool commits(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr) return false;
  while (*sql == ' ' || *sql == '\t' || *sql == '\r' || *sql == '\n') ++sql;
  return sqlite3_strnicmp(sql, "COMMIT", 6) == 0 || sqlite3_strnicmp(sql, "END", 3) == 0;
}

// `path` as an SQLite file URI: every byte but letters, digits and "/-._~" escaped.
std::string uriOf(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// The size of the file at `path`; -1 when there is none.
int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(sys::FsPath(path), ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

}  // namespace

std::optional<Conn::ReadAs> UntouchedRead(const std::string& path) {
  // Bytes 18 and 19 of the header, the write and read versions, are 2 in write-ahead-log mode.
  char header[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header) || header[18] != 2 || header[19] != 2) {
    return Conn::ReadAs::kPlain;
  }
  int64_t log = sizeOf(path + "-wal");
  bool shared = sizeOf(path + "-shm") >= 0;
  if (log >= 0 && shared) return Conn::ReadAs::kSharedReadOnly;
  if (log <= 0) return Conn::ReadAs::kImmutable;
  return std::nullopt;
}

std::string ErrorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// The wait of a connection: the calls of the wait in progress, shared by SQLite's busy
// handler and the connection's own tries again.
struct BusyState {
  BusyWait wait;
  int calls = 0;
  bool gave_up = false;

  bool pause() {
    if (gave_up) return false;
    gave_up = !wait.pause(calls++);
    return !gave_up;
  }
  // The statement went on, or failed: the next busy begins a new wait.
  void end() {
    if (calls == 0 && !gave_up) return;
    calls = 0;
    gave_up = false;
    if (wait.end) wait.end();
  }
  static int handler(void* busy, int) { return static_cast<BusyState*>(busy)->pause() ? 1 : 0; }
};

// Rows

Rows::Rows(Conn* conn, std::string sql, StmtPtr stmt)
    : conn_(conn), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

Rows::Rows(Rows&& other) noexcept
    : conn_(other.conn_),
      sql_(std::move(other.sql_)),
      stmt_(std::move(other.stmt_)),
      stepped_(other.stepped_) {}

Rows::~Rows() {
  if (stmt_ && conn_) conn_->GiveBack(sql_, std::move(stmt_));
}

bool Rows::Next() {
  int rc = Conn::step(conn_->db_, conn_->busy_.get(), stmt_.get(), !stepped_);
  if (rc == SQLITE_ROW) {
    stepped_ = true;
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  failSql(conn_->db_);
}

int Rows::ColumnCount() const { return sqlite3_column_count(stmt_.get()); }

std::string Rows::ColumnName(int i) const {
  const char* name = sqlite3_column_name(stmt_.get(), i);
  return name ? name : "";
}

std::string_view Rows::DeclType(int i) const {
  const char* type = sqlite3_column_decltype(stmt_.get(), i);
  return type ? type : "";
}

int Rows::Type(int i) const { return sqlite3_column_type(stmt_.get(), i); }
bool Rows::IsNull(int i) const { return Type(i) == SQLITE_NULL; }
int64_t Rows::Int(int i) const { return sqlite3_column_int64(stmt_.get(), i); }
double Rows::Real(int i) const { return sqlite3_column_double(stmt_.get(), i); }

std::string Rows::Bytes(int i) const { return std::string(View(i)); }

std::string_view Rows::View(int i) const {
  if (IsNull(i)) return {};
  const void* data = Type(i) == SQLITE_BLOB ? sqlite3_column_blob(stmt_.get(), i)
                                            : sqlite3_column_text(stmt_.get(), i);
  int n = sqlite3_column_bytes(stmt_.get(), i);
  return data ? std::string_view(static_cast<const char*>(data), n) : std::string_view();
}

// Conn

Conn::Conn(sqlite3* db) : db_(db), busy_(std::make_unique<BusyState>()) {}

Conn Conn::Open(const std::string& path, Mode mode, ReadAs as, BusyWait wait) {
  int flags =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  std::string name = path;
  if (mode == Mode::kReadOnly && as != ReadAs::kPlain) {
    flags |= SQLITE_OPEN_URI;
    name = uriOf(path) +
           (as == ReadAs::kImmutable ? "?mode=ro&immutable=1" : "?mode=ro&readonly_shm=1");
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Conn conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) failSql(raw, path);
  sqlite3_busy_timeout(raw, 5000);
  if (wait.pause) conn.WaitWhenBusy(std::move(wait));
  // Opening is lazy in SQLite: reading the schema is what proves the file is a database.
  conn.QueryValue("PRAGMA schema_version");
  return conn;
}

Conn::Conn(Conn&& other) noexcept
    : db_(other.db_),
      cache_(std::move(other.cache_)),
      splits_(std::move(other.splits_)),
      busy_(std::move(other.busy_)) {
  other.db_ = nullptr;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    splits_ = std::move(other.splits_);
    busy_ = std::move(other.busy_);
    other.db_ = nullptr;
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  cache_.clear();  // statements first: a connection with live statements does not close
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void Conn::WaitWhenBusy(BusyWait wait) {
  busy_->wait = std::move(wait);
  sqlite3_busy_handler(db_, &BusyState::handler, busy_.get());
}

void Conn::Begin() { Exec(sqlite3_db_readonly(db_, "main") == 1 ? "BEGIN" : "BEGIN IMMEDIATE"); }

int Conn::step(sqlite3* db, BusyState* waits, sqlite3_stmt* stmt, bool fresh) {
  const bool outside = sqlite3_get_autocommit(db) != 0;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (!waits->wait.pause) return rc;
    if (!busy(rc)) {
      waits->end();
      return rc;
    }
    // Run again only what the refusal left undone: a statement outside a transaction, or a
    // COMMIT whose transaction is still open. A statement refused inside a transaction has
    // had its own changes undone, and the transaction may be gone: the caller decides.
    bool open = sqlite3_get_autocommit(db) == 0;
    bool again = fresh && (outside ? !open : open && commits(stmt));
    if (!again || !waits->pause()) {
      waits->end();
      return rc;
    }
    sqlite3_reset(stmt);
  }
}

int Conn::prepare(std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
  while (true) {
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt, tail);
    if (!busy_->wait.pause) return rc;
    // Reading the schema outside a transaction is all a prepare may be refused for.
    if (!busy(rc) || sqlite3_get_autocommit(db_) == 0 || !busy_->pause()) {
      busy_->end();
      return rc;
    }
  }
}

StmtPtr Conn::Borrow(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.empty()) {
    StmtPtr stmt = std::move(it->second.back());
    it->second.pop_back();
    return stmt;
  }
  sqlite3_stmt* raw = nullptr;
  if (prepare(sql, &raw, nullptr) != SQLITE_OK) failSql(db_);
  return StmtPtr(raw);
}

void Conn::GiveBack(const std::string& sql, StmtPtr stmt) {
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  cache_[sql].push_back(std::move(stmt));
}

Rows Conn::Query(std::string_view sql, const Params& params) {
  std::string text(sql);
  StmtPtr stmt = Borrow(text);
  Rows rows(this, std::move(text), std::move(stmt));
  bindAll(db_, rows.stmt_.get(), params);
  return rows;
}

void Conn::Exec(std::string_view sql, const Params& params) {
  auto known = splits_.find(sql);
  if (known != splits_.end()) {
    for (const std::string& one : known->second) run(one, Borrow(one), params);
    return;
  }
  // The first time a text runs, each statement is prepared from the tail the previous one
  // left and run at once, so a statement may use what an earlier one of the same text made.
  // The split is remembered only once the whole text has run.
  std::vector<std::string> parts;
  std::string_view rest = sql;
  while (true) {
    size_t start = rest.find_first_not_of(" \t\r\n;");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (prepare(rest, &raw, &tail) != SQLITE_OK) failSql(db_);
    StmtPtr stmt(raw);
    size_t used = tail ? static_cast<size_t>(tail - rest.data()) : rest.size();
    if (!stmt) break;  // only a comment was left
    parts.emplace_back(rest.substr(0, used));
    rest.remove_prefix(used);
    run(parts.back(), std::move(stmt), params);
  }
  splits_.emplace(std::string(sql), std::move(parts));
}

void Conn::run(const std::string& sql, StmtPtr stmt, const Params& params) {
  Rows rows(this, sql, std::move(stmt));
  bindAll(db_, rows.stmt_.get(), params);
  while (rows.Next()) {
  }
}

std::string Conn::QueryValue(std::string_view sql, const Params& params) {
  Rows rows = Query(sql, params);
  if (!rows.Next()) throw sys::Failure("sql: no rows in result set");
  return rows.Bytes(0);
}

int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

Stmt Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (prepare(sql, &raw, &tail) != SQLITE_OK) failSql(db_);
  StmtPtr stmt(raw);
  std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : "";
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    throw sys::Failure("sql: more than one statement");
  }
  return Stmt(db_, busy_.get(), std::move(stmt));
}

// Stmt

Stmt::Stmt(sqlite3* db, BusyState* waits, StmtPtr stmt)
    : db_(db), waits_(waits), stmt_(std::move(stmt)) {
  int count = stmt_ ? sqlite3_bind_parameter_count(stmt_.get()) : 0;
  for (int i = 1; i <= count; ++i) which_.push_back(paramIndex(stmt_.get(), i));
}

void Stmt::Exec(const Params& params) {
  if (!stmt_) return;  // a text of blanks or a comment
  sqlite3_stmt* stmt = stmt_.get();
  // The texts are used in place: the bindings are cleared on every way out, before the
  // caller's values can go.
  struct Clear {
    sqlite3_stmt* stmt;
    ~Clear() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } clear{stmt};
  for (size_t i = 0; i < which_.size(); ++i) {
    bindOne(db_, stmt, static_cast<int>(i + 1), params, which_[i], SQLITE_STATIC);
  }
  int rc = Conn::step(db_, waits_, stmt, true);
  while (rc == SQLITE_ROW) rc = Conn::step(db_, waits_, stmt, false);
  if (rc != SQLITE_DONE) failSql(db_);
}

// Tx

Tx::Tx(Conn& conn) : conn_(conn) { conn_.Begin(); }

Tx::~Tx() {
  if (open_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Tx::Commit() {
  conn_.Exec("COMMIT");
  open_ = false;
}

void Tx::Rollback() {
  if (!open_) return;
  open_ = false;
  sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace db
