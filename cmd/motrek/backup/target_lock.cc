/*
 * Holds SQLite's lock on a database file while other work is done on it, and bounds the waits for
 * other programs by a time limit. Waiter carries the start and limit of a wait; SQLite's busy
 * handler, the retry loops and the import's busy callback all pause through it. Taking the lock
 * may go round several times: fold the log, begin a transaction, look at the log again. The lock
 * is that open transaction, which is rolled back and never committed.
 */
#include "cmd/motrek/backup/target_lock.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "cmd/motrek/observe/progress.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(50);

// The wait for the lock, shared by every attempt of one acquisition.
struct Waiter {
  std::string path;
  Clock::time_point start;
  std::chrono::milliseconds limit;
  ProgressLine* status;

  void erase() const {
    if (status != nullptr) status->Erase();
  }

  // One pause before the next attempt; false when the time is up.
  bool pause() const {
    // Time is counted from `start`, not per pause: with a limit of 120 ms the sleeps are about 50,
    // 50 and 20 ms, and the next call returns false. A zero limit gives false at once.
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left <= std::chrono::milliseconds::zero()) return false;
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    if (status != nullptr) {
      status->Note(sys::Sprintf("База данных %s занята другой программой: ждём, прошло %d с из %d",
                                path, waited.count(),
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kPoll, left));
    return true;
  }

  [[noreturn]] void giveUp() const {
    erase();
    throw TargetBusy(
        sys::Sprintf("база данных %s занята другой программой дольше %d с; закройте \"Колеон\" и "
                     "запустите импорт снова",
                     path, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
};

// SQLite calls this when a lock is taken: 1 makes it try again, 0 makes the statement fail as
// busy. The call count is ignored, as the limit is one of time.
int onBusy(void* arg, int) { return static_cast<const Waiter*>(arg)->pause() ? 1 : 0; }

// The low byte is the primary code, so extended ones match too: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xFF is 5, SQLITE_BUSY.
bool isBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

bool notADatabase(int rc) { return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT; }

// Runs `sql`; returns the extended result code.
int run(sqlite3* db, const char* sql) {
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return sqlite3_extended_errcode(db);
}

// The first column of `sql`'s first row as text, or "" with the result code in `rc`.
std::string value(sqlite3* db, const char* sql, int* rc) {
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::string out;
  if (*rc == SQLITE_OK) {
    *rc = sqlite3_step(stmt);
    if (*rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
      *rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  if (*rc != SQLITE_OK && *rc != SQLITE_DONE) *rc = sqlite3_extended_errcode(db);
  if (*rc == SQLITE_DONE) *rc = SQLITE_OK;
  return out;
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(sys::FsPath(path), ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

TargetLock::TargetLock(const std::string& path, bool fold_log, std::chrono::milliseconds wait,
                       ProgressLine* status)
    : path_(path), fold_log_(fold_log), wait_(wait), status_(status) {
  acquire(Clock::now());
}

void TargetLock::acquire(Clock::time_point start) {
  const std::string& path = path_;
  const bool fold_log = fold_log_;
  Waiter waiter{.path = path, .start = start, .limit = wait_, .status = status_};
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  auto fail = [&](int code) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    waiter.erase();
    sys::Fail("не удалось заблокировать базу данных %s: %v", path, text);
  };
  if (rc != SQLITE_OK) {
    int code = rc;
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    db_ = nullptr;
    sys::Fail("не удалось заблокировать базу данных %s: %v", path, text);
  }
  try {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The handler points at a local waiter, so it is taken off again before this method returns
    // normally; on a throw the connection is closed.
    sqlite3_busy_handler(db_, onBusy, &waiter);
    while (true) {
      bool wal = false;
      if (fold_log) {
        std::string mode = value(db_, "PRAGMA journal_mode", &rc);
        // Leaves the loop with held_ still false; the connection stays open until release().
        if (notADatabase(rc)) break;
        if (isBusy(rc)) waiter.giveUp();
        if (rc != SQLITE_OK) fail(rc);
        wal = mode == "wal";
        if (wal) {
          // The first column says whether a reader kept the log from being folded completely.
          std::string busy = value(db_, "PRAGMA wal_checkpoint(TRUNCATE)", &rc);
          if (isBusy(rc) || (rc == SQLITE_OK && busy != "0")) {
            if (!waiter.pause()) waiter.giveUp();
            continue;
          }
          if (rc != SQLITE_OK) fail(rc);
        }
      }
      rc = run(db_, "BEGIN EXCLUSIVE");
      if ((rc & 0xFF) == SQLITE_READONLY) {
        // A file the tool may not write (a read-only "app.db"): a read transaction keeps
        // every writer from committing just as well, which is all a copy needs.
        run(db_, "ROLLBACK");
        // A plain BEGIN locks nothing by itself; the SELECT makes SQLite take the read lock, which
        // the open transaction then keeps.
        rc = run(db_, "BEGIN");
        if (rc == SQLITE_OK) value(db_, "SELECT count(*) FROM sqlite_master", &rc);
      }
      if (notADatabase(rc)) break;
      if (isBusy(rc)) waiter.giveUp();
      if (rc != SQLITE_OK) fail(rc);
      // A writer that came between the folding and the lock has logged again: fold once more.
      if (wal && fileSize(path + "-wal") > 0) {
        // The lock is dropped first, since a checkpoint cannot run inside this connection's own
        // transaction.
        run(db_, "ROLLBACK");
        if (!waiter.pause()) waiter.giveUp();
        continue;
      }
      held_ = true;
      break;
    }
  } catch (...) {
    // When the constructor fails the destructor does not run, so the connection is closed here.
    // The null pointer makes release() a no-op after a failed retry in Replace.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  sqlite3_busy_handler(db_, nullptr, nullptr);
  waiter.erase();
}

void TargetLock::release() {
  if (db_ == nullptr) return;
  if (held_) run(db_, "ROLLBACK");
  sqlite3_close(db_);
  db_ = nullptr;
  held_ = false;
}

void TargetLock::Replace(const std::function<void()>& replace) {
  if (sys::OpenFilesCanBeReplaced()) {
    replace();
    return;
  }
  // The limit is the one given at construction, but it is counted afresh from this call.
  Waiter waiter{.path = path_, .start = Clock::now(), .limit = wait_, .status = status_};
  while (true) {
    // Each try starts with the connection closed, and after a success none is reopened: held() is
    // then false.
    release();
    try {
      replace();
      waiter.erase();
      return;
    } catch (const sys::SystemFailure& e) {
      if (e.err() != EBUSY) {
        waiter.erase();
        throw;
      }
    }
    if (!waiter.pause()) waiter.giveUp();
    // Passing the same start makes refusals and relocking share one limit: with 10 s allowed and 4
    // s gone, 6 s are left for the lock.
    acquire(waiter.start);
  }
}

void WaitForTarget(const std::string& path, std::chrono::milliseconds wait, ProgressLine* status) {
  try {
    TargetLock lock(path, false, wait, status);
  } catch (const TargetBusy&) {
    // TargetBusy derives from sys::Failure, so without this clause the next one would swallow it.
    throw;
  } catch (const sys::Failure&) {
    // Not a wait: a file that cannot be opened or settled, which the opening reports.
  }
}

db::BusyWait ImportWait(const std::string& path, std::chrono::milliseconds wait, Log& log) {
  struct State {
    Waiter waiter;
    Log& log;
    bool told = false;  // the log has the line of this wait
    bool over = false;  // a wait went past its limit: the run is ending
  };
  // Both callbacks outlive this call and share the state through the pointer; the log is held by
  // reference and must outlive them.
  auto state = std::make_shared<State>(State{
      .waiter = {.path = path, .start = Clock::now(), .limit = wait, .status = log.progress()},
      .log = log});
  const auto tell = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), wait / 2);
  db::BusyWait busy;
  busy.pause = [state, tell](int calls) {
    Waiter& waiter = state->waiter;
    if (state->over) return false;
    if (calls == 0) {
      waiter.start = Clock::now();
      state->told = false;
    }
    if (!state->told && Clock::now() - waiter.start >= tell) {
      state->told = true;
      state->log.Info("База данных %s занята другой программой: ждём её до %d с", waiter.path,
                      std::chrono::duration_cast<std::chrono::seconds>(waiter.limit).count());
    }
    if (waiter.pause()) return true;
    state->over = true;
    waiter.erase();
    return false;
  };
  busy.end = [state] { state->waiter.erase(); };
  return busy;
}

bool HeldForWriting(const std::string& path) {
  sqlite3* db = nullptr;
  bool held = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_file* file = nullptr;
    int reserved = 0;
    // Asks the file's own lock method whether some connection holds a reserved lock or a stronger
    // one, the mark of a write transaction with a rollback journal.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        file != nullptr && file->pMethods != nullptr &&
        file->pMethods->xCheckReservedLock(file, &reserved) == SQLITE_OK) {
      held = reserved != 0;
    }
  }
  // Runs after a failed open as well, since that may leave a connection to free; closing null does
  // nothing.
  sqlite3_close(db);
  return held;
}

TargetLock::~TargetLock() { release(); }

}  // namespace motrek
