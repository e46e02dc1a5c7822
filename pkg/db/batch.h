#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "pkg/db/sqlite.h"

namespace db {

// When a batch commits: after `statements` steps or once its transaction is `age` old,
// whichever comes first.
struct BatchLimits {
  // A commit syncs the disk: about 20 ms here, some 2,000 times a single row's INSERT in an
  // open transaction. 20,000 rows keep that under a tenth of the work, while the page cache a
  // transaction dirties stays a few megabytes.
  static constexpr int64_t kStatements = 20000;
  // On a slow stage (lookups, rewrites of large tables) the count is never reached; a second
  // still keeps the sync cost to about 2% and bounds what a kill or power loss takes away.
  static constexpr std::chrono::milliseconds kAge{1000};

  int64_t statements = kStatements;
  std::chrono::milliseconds age = kAge;
};

// A run of statements on `conn` grouped into transactions, each begun by Conn::Begin (with
// the write lock taken at once): the constructor begins one, Step()
// after each statement commits and begins again when the limits say so, Commit() does it at
// once (the end of a stage). Other statements on `conn` while the batch lives belong to its
// transaction, so nothing else on the connection may begin or end one (a Savepoint may).
//
// The destructor commits what is open, unlike Tx. Every statement of a batch is complete in
// itself (a copied row, a rewritten link): the import is a sequence of such steps, never
// undone, and the rows written before a failure or an interruption must stay as they would
// with one commit per statement, so every way out keeps them. A statement that failed has
// already been undone by the engine on its own.
class Batch {
 public:
  explicit Batch(Conn& conn, BatchLimits limits = {});
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Close(); a failure of its commit is dropped (there is no way to report it from here)
  // and leaves the rows since the last commit out.
  ~Batch();

  // Counts one statement written; commits and begins again when a limit is reached. Returns
  // whether it committed. Throws sys::Failure with the engine's text when the commit fails.
  bool Step();

  // Commits now and begins again. Throws sys::Failure with the engine's text when the commit
  // fails, or when the engine has already rolled the transaction back on its own (after a
  // full disk or an I/O error), since the rows since the last commit are then gone.
  void Commit();

  // Ends the batch: commits what is open, without beginning again. Returns false when the
  // rows since the last commit are not in the database: the engine rolled the transaction
  // back on its own after a failed statement (a full disk, an I/O error, no memory), or this
  // commit failed. Later calls, and the destructor, do nothing and return true.
  bool Close();

  // Whether the engine has rolled back the transaction this batch began, on its own, after
  // a failed statement: the rows since the last commit are gone.
  bool RolledBack() const;

  Conn& conn() { return conn_; }

  // Runs `hook` before every commit, the destructor's included: what the rows to be
  // committed point at outside the database (stored files) is made durable first.
  void BeforeCommit(std::function<void()> hook) { before_commit_ = std::move(hook); }

 private:
  void begin();

  Conn& conn_;
  BatchLimits limits_;
  bool open_ = false;  // a transaction this batch began is not yet committed
  int64_t statements_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::function<void()> before_commit_;
};

// A savepoint inside the open transaction (or a transaction of its own outside one): the
// writes between the constructor and Release() stay or go together. Destroying it before
// Release() undoes them and nothing else, so one failed record write inside a batch leaves
// the batch's other rows alone.
class Savepoint {
 public:
  explicit Savepoint(Conn& conn);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the writes as part of the enclosing transaction. Throws sys::Failure with the
  // engine's text.
  void Release();

 private:
  Conn& conn_;
  bool open_ = true;
  bool own_ = false;  // the savepoint began the transaction: Release commits it
};

}  // namespace db
