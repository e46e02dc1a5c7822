// A connection that waits for another program holding its database (Conn::WaitWhenBusy,
// Conn::Begin). The other program is a second connection with no patience of its own; what
// it holds is let go from inside the wait, at the call a case names, so every case is the
// same whatever the machine's speed.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkg/db/batch.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace db {
namespace {

// A database file with a table t, in rollback-journal or write-ahead-log mode; the tool's
// connection `own_`, whose waits are counted and end as `release_at` says, and the other
// program's connection `other_`.
class BusyWaitTest : public testing::TestWithParam<const char*> {
 protected:
  BusyWaitTest() : dir_(sys::MakeTempDir("busy_test")) {
    std::string path = sys::JoinPath(dir_, "t.db");
    {
      Conn setup = Conn::Open(path, Conn::Mode::kReadWrite);
      setup.QueryValue(std::string("PRAGMA journal_mode=") + GetParam());
      setup.Exec("CREATE TABLE t (a)");
    }
    own_ = std::make_unique<Conn>(Conn::Open(path, Conn::Mode::kReadWrite));
    own_->WaitWhenBusy({.pause =
                            [this](int calls) {
                              EXPECT_EQ(calls, pauses_) << "one wait, counted once";
                              ++pauses_;
                              if (calls == give_up_at_) return false;
                              if (calls == release_at_ && release_) release_();
                              return true;
                            },
                        .end = [this] { ++ends_; }});
    other_ = std::make_unique<Conn>(Conn::Open(path, Conn::Mode::kReadWrite));
    sqlite3_busy_timeout(other_->handle(), 0);
  }
  ~BusyWaitTest() override {
    own_.reset();
    other_.reset();
    std::filesystem::remove_all(sys::FsPath(dir_));
  }

  bool wal() const { return std::string(GetParam()) == "wal"; }
  bool inTransaction() const { return sqlite3_get_autocommit(own_->handle()) == 0; }
  int64_t rows(Conn& conn) { return std::stoll(conn.QueryValue("SELECT count(*) FROM t")); }
  // The extended code of the failure of `work`; 0 when it did not fail.
  static int failureOf(const std::function<void()>& work) {
    try {
      work();
    } catch (const Error& e) {
      return e.code();
    }
    return 0;
  }

  std::string dir_;
  std::unique_ptr<Conn> own_, other_;
  int pauses_ = 0, ends_ = 0;
  int release_at_ = 2, give_up_at_ = -1;
  std::function<void()> release_;
};

INSTANTIATE_TEST_SUITE_P(JournalModes, BusyWaitTest, testing::Values("delete", "wal"));

// The other program saving: the tool's transaction waits at its begin, then goes on.
TEST_P(BusyWaitTest, AWriterIsWaitedForAtTheBegin) {
  other_->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  release_ = [&] { other_->Exec("COMMIT"); };
  Batch batch(*own_);
  EXPECT_EQ(pauses_, 3);
  EXPECT_EQ(ends_, 1);
  own_->Exec("INSERT INTO t VALUES (2)");
  EXPECT_TRUE(batch.Close());
  EXPECT_EQ(rows(*other_), 2);
  // A statement outside a transaction waits the same way.
  pauses_ = 0;
  other_->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (3)");
  own_->Exec("INSERT INTO t VALUES (4)");
  EXPECT_EQ(pauses_, 3);
  EXPECT_EQ(rows(*own_), 4);
}

// The other program reading: a commit in rollback-journal mode waits for the reader to end;
// in write-ahead-log mode a commit leaves readers their snapshot and never waits.
TEST_P(BusyWaitTest, AReaderIsWaitedForAtTheCommit) {
  Batch batch(*own_);
  own_->Exec("INSERT INTO t VALUES (1)");
  other_->Exec("BEGIN");
  EXPECT_EQ(rows(*other_), 0);
  release_ = [&] { other_->Exec("COMMIT"); };
  batch.Commit();
  EXPECT_EQ(pauses_, wal() ? 0 : 3);
  if (wal()) other_->Exec("COMMIT");
  EXPECT_EQ(rows(*other_), 1);
}

// Past the wait the statement fails with the engine's SQLITE_BUSY. A refused commit keeps
// its transaction and its rows, so the commit after the wait, once the other program has
// gone, keeps them; a refused begin leaves nothing open.
TEST_P(BusyWaitTest, PastTheWaitTheStatementFailsAndACommitKeepsItsRows) {
  give_up_at_ = 3;
  Batch batch(*own_);
  own_->Exec("INSERT INTO t VALUES (1)");
  other_->Exec("BEGIN");
  EXPECT_EQ(rows(*other_), 0);
  if (!wal()) {
    EXPECT_EQ(failureOf([&] { batch.Commit(); }) & 0xff, SQLITE_BUSY);
    EXPECT_EQ(pauses_, 4);
    EXPECT_EQ(ends_, 1);
    EXPECT_TRUE(inTransaction()) << "the rows wait for the next commit";
  }
  other_->Exec("COMMIT");
  EXPECT_TRUE(batch.Close());
  EXPECT_EQ(rows(*other_), 1);

  pauses_ = 0;
  other_->Exec("BEGIN IMMEDIATE");
  EXPECT_EQ(failureOf([&] { Batch refused(*own_); }) & 0xff, SQLITE_BUSY);
  EXPECT_EQ(pauses_, 4);
  EXPECT_FALSE(inTransaction());
  other_->Exec("COMMIT");
}

// A transaction that reads before it writes takes the write lock only at its first write,
// and there SQLite refuses at once, without asking the wait: another program's write came
// in between (rollback journal: its lock; write-ahead log: its commit, after which the
// snapshot read is out of date). Conn::Begin takes the lock before the first read, where the
// wait applies; Savepoint outside a transaction does the same.
TEST_P(BusyWaitTest, TheWriteLockIsTakenBeforeTheFirstRead) {
  own_->Exec("BEGIN");
  EXPECT_EQ(rows(*own_), 0);
  other_->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  if (wal()) other_->Exec("COMMIT");
  int refused = failureOf([&] { own_->Exec("INSERT INTO t VALUES (2)"); });
  EXPECT_EQ(refused, wal() ? SQLITE_BUSY_SNAPSHOT : SQLITE_BUSY);
  EXPECT_EQ(pauses_, 0) << "SQLite did not ask";
  own_->Exec("ROLLBACK");
  if (!wal()) other_->Exec("COMMIT");

  own_->Begin();
  EXPECT_EQ(rows(*own_), 1);
  EXPECT_EQ(failureOf([&] { other_->Exec("BEGIN IMMEDIATE"); }) & 0xff, SQLITE_BUSY);
  own_->Exec("INSERT INTO t VALUES (2); COMMIT");

  {
    Savepoint write(*own_);
    EXPECT_TRUE(inTransaction());
    EXPECT_EQ(failureOf([&] { other_->Exec("BEGIN IMMEDIATE"); }) & 0xff, SQLITE_BUSY);
    own_->Exec("INSERT INTO t VALUES (3)");
    write.Release();
  }
  EXPECT_FALSE(inTransaction());
  EXPECT_EQ(rows(*other_), 3);
}

}  // namespace
}  // namespace db
