#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/observe/progress.h"
#include "cmd/motrek/run/run.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"

namespace motrek {

// The failure of a wait for the target that another program held too long.
class TargetBusy : public sys::Failure {
 public:
  using sys::Failure::Failure;
};

// SQLite's own exclusive lock on the target database file at `path` (the real file, not a
// link to it), held from construction to destruction through a connection of its own, so
// that no other program reads or writes the database while the tool copies or replaces it.
// An application's open transaction makes it wait, up to `wait`, with a status line on
// `status` when given; then it throws TargetBusy saying to close the application.
//
// Taking the lock settles the file: SQLite rolls back the hot journal a writer killed in the
// middle of a transaction left beside it. With `fold_log`, a write-ahead log is folded into
// the file as well and kept empty while the lock is held, so that the file's bytes alone are
// the whole committed database.
//
// A file that SQLite does not take for a database (damaged, or never one) cannot be written
// by anyone through SQLite: the lock is then not taken and held() is false.
//
// The connection never checkpoints or removes side files when it closes: after a restore the
// names beside the file belong to the restored database, not to the file it had open.
class TargetLock {
 public:
  TargetLock(const std::string& path, bool fold_log, std::chrono::milliseconds wait,
             ProgressLine* status = nullptr);
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  ~TargetLock();

  bool held() const { return held_; }

  // Runs `replace`, which removes the database's side files and renames another file over
  // it, so that no other program has the database open in between. Where open files can be
  // replaced, that is this lock. Elsewhere (Windows) the lock's own connection would keep
  // the file from being replaced: it is closed first, and the system's refusal to replace a
  // file another program holds open keeps that program out instead. Each such refusal (a
  // SystemFailure with EBUSY) takes the lock again, as construction does, and `replace` is
  // tried once more, until the wait of the construction is over (TargetBusy). Any other
  // failure of `replace` is thrown as it is.
  void Replace(const std::function<void()>& replace);

 private:
  // Takes the lock, waiting for other programs until the lock's wait has passed since `start`.
  void acquire(std::chrono::steady_clock::time_point start);
  void release();

  std::string path_;
  bool fold_log_;
  std::chrono::milliseconds wait_;
  ProgressLine* status_;
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Waits, as TargetLock does, while another program holds the target database at `path`,
// and returns once none does, holding nothing itself: the import then opens the database
// as the application has left it, instead of failing on SQLite's short busy timeout. Throws
// TargetBusy when the wait is over; any other failure is left to the opening of the
// database, which meets it again and reports it in its own words.
void WaitForTarget(const std::string& path, std::chrono::milliseconds wait,
                   ProgressLine* status = nullptr);

// The wait of the import's connection to the target database at `path` (db::BusyWait): a
// statement or commit that another program keeps from going on waits for it up to `wait`,
// with the status line TargetLock shows, and a line in the log once the wait has lasted a
// second (half the wait, when that is shorter): the log tells where the run was kept. Past
// the wait the statement fails with SQLite's own SQLITE_BUSY, which the run reports; from
// then on nothing waits again, so the run ends without a second wait.
db::BusyWait ImportWait(const std::string& path, std::chrono::milliseconds wait, Log& log);

// True when another program holds the database at `path` in the middle of a write (a write
// transaction open on a database with a rollback journal), which would keep TargetLock and
// WaitForTarget waiting; asked of the file's locks alone, without taking any or writing
// anything. False as well when the file cannot be opened, or keeps a write-ahead log, whose
// writers only the log's shared memory knows of.
bool HeldForWriting(const std::string& path);

}  // namespace motrek
