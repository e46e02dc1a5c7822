#include "pkg/db/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/sys/error.h"

namespace db {
namespace {

using std::chrono::milliseconds;

// A database file with a table t and a second connection that sees only committed rows.
class BatchTest : public testing::Test {
 protected:
  BatchTest()
      : dir_(std::filesystem::temp_directory_path() / ("batch_test_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    std::string path = (dir_ / "t.db").string();
    std::filesystem::remove(path);
    writer_ = std::make_unique<Conn>(Conn::Open(path, Conn::Mode::kReadWrite));
    writer_->Exec("CREATE TABLE t (a INTEGER UNIQUE)");
    reader_ = std::make_unique<Conn>(Conn::Open(path, Conn::Mode::kReadOnly));
  }
  ~BatchTest() override {
    reader_.reset();
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Insert(int64_t a) { writer_->Exec("INSERT INTO t VALUES (?)", {a}); }
  // The committed rows as "1,2,3".
  std::string Committed() {
    return reader_->QueryValue("SELECT coalesce(group_concat(a), '') FROM t ORDER BY a");
  }
  bool InTransaction() { return sqlite3_get_autocommit(writer_->handle()) == 0; }

  std::filesystem::path dir_;
  std::unique_ptr<Conn> writer_, reader_;
};

// The hook runs before every commit, with the rows still uncommitted, and its failure keeps
// the rows out: on the commits by count, at Commit() and in the destructor.
TEST_F(BatchTest, BeforeCommitRunsFirstAndItsFailureKeepsTheRowsOut) {
  std::vector<std::string> seen;
  bool fail = false;
  {
    Batch batch(*writer_, {.statements = 2, .age = milliseconds(60000)});
    batch.BeforeCommit([&] {
      seen.push_back(Committed());
      if (fail) throw sys::Failure("disk gone");
    });
    Insert(1);
    batch.Step();
    Insert(2);
    batch.Step();  // commits by count
    Insert(3);
    batch.Commit();
    Insert(4);
    fail = true;
    EXPECT_THROW(batch.Commit(), sys::Failure);
    EXPECT_EQ(Committed(), "1,2,3");
  }  // the destructor's hook fails too: row 4 stays out
  EXPECT_EQ(seen, (std::vector<std::string>{"", "1,2", "1,2,3", "1,2,3"}));
  EXPECT_EQ(Committed(), "1,2,3");
  EXPECT_FALSE(InTransaction());
}

TEST_F(BatchTest, CommitsEveryNStatementsAndAtCommit) {
  Batch batch(*writer_, {.statements = 2, .age = milliseconds(60000)});
  Insert(1);
  batch.Step();
  EXPECT_EQ(Committed(), "");
  Insert(2);
  batch.Step();
  EXPECT_EQ(Committed(), "1,2");
  Insert(3);
  batch.Step();
  EXPECT_EQ(Committed(), "1,2");
  batch.Commit();
  EXPECT_EQ(Committed(), "1,2,3");
  EXPECT_TRUE(InTransaction());  // the batch goes on after a stage's commit
}

TEST_F(BatchTest, CommitsWhenTheTransactionIsOld) {
  Batch batch(*writer_, {.statements = 1000, .age = milliseconds(0)});
  Insert(1);
  batch.Step();
  EXPECT_EQ(Committed(), "1");
}

TEST_F(BatchTest, EveryWayOutKeepsTheRowsBeforeAFailure) {
  try {
    Batch batch(*writer_);
    Insert(1);
    batch.Step();
    Insert(2);
    batch.Step();
    Insert(2);  // fails on the unique column; the engine undoes this statement alone
    FAIL();
  } catch (const sys::Failure& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.a");
  }
  EXPECT_FALSE(InTransaction());
  EXPECT_EQ(Committed(), "1,2");

  try {
    Batch batch(*writer_);
    Insert(3);
    batch.Step();
    throw std::runtime_error("stop");  // any other way out, such as the end of the run
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Committed(), "1,2,3");
}

TEST_F(BatchTest, SavepointUndoesItsOwnWritesOnly) {
  {
    Batch batch(*writer_);
    Insert(1);
    batch.Step();
    {
      Savepoint sp(*writer_);
      Insert(2);
      Insert(3);
    }  // not released: 2 and 3 go
    {
      Savepoint sp(*writer_);
      Insert(4);
      EXPECT_THROW(Insert(1), sys::Failure);
    }  // a failed write: 4 goes with it
    {
      Savepoint sp(*writer_);
      Insert(5);
      sp.Release();
    }
    batch.Step();
    EXPECT_TRUE(InTransaction());
    EXPECT_EQ(Committed(), "");
  }
  EXPECT_EQ(Committed(), "1,5");

  // Outside a transaction a savepoint is one of its own.
  {
    Savepoint sp(*writer_);
    Insert(6);
  }
  {
    Savepoint sp(*writer_);
    Insert(7);
    sp.Release();
  }
  EXPECT_FALSE(InTransaction());
  EXPECT_EQ(Committed(), "1,5,7");
}

// A full database rolls the open transaction back on its own: the batch knows its rows since
// the last commit are gone, and says so when it is closed; a commit that fails alike too.
TEST_F(BatchTest, RowsTakenBackByAFullDatabaseAreKnown) {
  writer_->Exec("CREATE TABLE big (b BLOB)");
  int64_t pages = std::stoll(writer_->QueryValue("PRAGMA page_count"));
  writer_->QueryValue("PRAGMA max_page_count = " + std::to_string(pages + 8));
  {
    Batch batch(*writer_, {.statements = 2, .age = milliseconds(60000)});
    Insert(1);
    EXPECT_FALSE(batch.Step());
    Insert(2);
    EXPECT_TRUE(batch.Step());  // committed
    Insert(3);
    batch.Step();
    EXPECT_FALSE(batch.RolledBack());
    EXPECT_THROW(writer_->Exec("INSERT INTO big VALUES (zeroblob(100000))"), sys::Failure);
    EXPECT_EQ(sqlite3_errcode(writer_->handle()), SQLITE_FULL);
    EXPECT_TRUE(batch.RolledBack());
    EXPECT_FALSE(batch.Close());
    EXPECT_TRUE(batch.Close());  // once only
  }
  EXPECT_EQ(Committed(), "1,2");
  {
    Batch batch(*writer_);
    Insert(4);
    EXPECT_TRUE(batch.Close());
    EXPECT_FALSE(batch.RolledBack());
  }
  EXPECT_EQ(Committed(), "1,2,4");
}

}  // namespace
}  // namespace db
