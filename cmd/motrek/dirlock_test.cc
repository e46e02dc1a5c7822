/*
 * Checks LockDirectory from both sides: the lock it takes in this process, and its failures when
 * another holder has the directory or the directory is missing. Conflicts are provoked inside one
 * process through separately opened descriptors, and failureOf turns the thrown text into a value
 * to compare.
 */
#include "pkg/file/dirlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using file::LockDirectory;

using testing::TempDir;

std::string failureOf(const std::string& dir) {
  try {
    LockDirectory(dir);
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "no failure";
}

// Whether a second open description of `dir`, as another process would have, gets the lock.
bool othersCanLock(const std::string& dir) {
  // An flock belongs to the open file description, so a fresh open conflicts even within one
  // process. Closing it also gives back a lock it did get.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return got;
}

TEST(LockDirectoryTest, HeldAgainstOthersWithoutFilesOrHarmToSqlite) {
  TempDir dir;
  LockDirectory(dir.path());
  EXPECT_FALSE(othersCanLock(dir.path()));
  LockDirectory(dir.path() + "/.");  // the same directory by another name: already ours
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // SQLite must still create, write and reopen a database inside the locked directory.
  db::Conn conn = db::Conn::Open(dir / "app.db", db::Conn::Mode::kReadWrite);
  conn.Exec("CREATE TABLE t (a)");
  db::Tx tx(conn);
  conn.Exec("INSERT INTO t VALUES (1)");
  tx.Commit();
  EXPECT_EQ(db::Conn::Open(dir / "app.db", db::Conn::Mode::kReadOnly).QueryValue("SELECT a FROM t"),
            "1");
}

TEST(LockDirectoryTest, Failures) {
  TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(failureOf(dir.path()),
            "каталог " + dir.path() + " занят другим запуском импорта; дождитесь его окончания");
  // The lock goes with its last descriptor.
  close(fd);
  EXPECT_EQ(failureOf(dir / "missing"),
            "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace motrek
