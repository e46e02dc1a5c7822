#include "pkg/db/batch.h"

#include <optional>

#include "pkg/sys/error.h"
#include "pkg/sys/fault.h"

namespace db {
namespace {

constexpr char kSavepoint[] = "SAVEPOINT motrek_write";
constexpr char kRelease[] = "RELEASE motrek_write";
constexpr char kRollbackTo[] = "ROLLBACK TO motrek_write";

bool inTransaction(Conn& conn) { return sqlite3_get_autocommit(conn.handle()) == 0; }

}  // namespace

// Batch

Batch::Batch(Conn& conn, BatchLimits limits) : conn_(conn), limits_(limits) {
  // A test build's tests may fix where batches commit, whatever the machine's speed.
  if (std::optional<int64_t> steps = sys::fault::BatchSteps()) {
    limits_.statements = *steps;
    limits_.age = std::chrono::milliseconds::max();
  }
  begin();
}

Batch::~Batch() { Close(); }

bool Batch::Close() {
  if (!open_) return true;
  open_ = false;
  if (!inTransaction(conn_)) return false;
  if (before_commit_) {
    try {
      before_commit_();
    } catch (const std::exception&) {
      // The files the open rows point at may not be on the disk: keep the rows out.
      sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  try {
    conn_.Exec("COMMIT");  // with the connection's wait for another program
  } catch (const std::exception&) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

bool Batch::RolledBack() const { return open_ && !inTransaction(conn_); }

void Batch::begin() {
  conn_.Begin();
  open_ = true;
  statements_ = 0;
  started_ = std::chrono::steady_clock::now();
}

bool Batch::Step() {
  ++statements_;
  // Compared in the limit's own unit: a limit of the largest duration, which fixes commits
  // to the count of steps, would overflow in the clock's finer one.
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  if (statements_ >= limits_.statements || age >= limits_.age) {
    Commit();
    return true;
  }
  return false;
}

void Batch::Commit() {
  if (!inTransaction(conn_)) {
    throw sys::Failure("batch: the transaction was rolled back by the database");
  }
  if (before_commit_) before_commit_();
  conn_.Exec("COMMIT");
  open_ = false;
  begin();
}

// Savepoint

Savepoint::Savepoint(Conn& conn) : conn_(conn) {
  // Outside a transaction, a transaction of its own, begun as Conn::Begin does: a savepoint
  // would begin one that takes the write lock only at its first write.
  if (!inTransaction(conn_)) {
    conn_.Begin();
    own_ = true;
  }
  try {
    conn_.Exec(kSavepoint);
  } catch (...) {
    if (own_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Savepoint::~Savepoint() {
  // After a full disk or an I/O error the engine may have ended the whole transaction, and
  // the savepoint with it; there is nothing left to undo then.
  if (!open_ || !inTransaction(conn_)) return;
  if (own_) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  sqlite3_exec(conn_.handle(), kRollbackTo, nullptr, nullptr, nullptr);
  sqlite3_exec(conn_.handle(), kRelease, nullptr, nullptr, nullptr);
}

void Savepoint::Release() {
  conn_.Exec(kRelease);
  if (own_) conn_.Exec("COMMIT");
  open_ = false;
}

}  // namespace db
