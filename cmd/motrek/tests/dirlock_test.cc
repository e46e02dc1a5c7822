#include "pkg/file/dirlock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

using file::LockRunDirectory;

std::string failureOf(const std::string& dir) {
  try {
    LockRunDirectory(dir);
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "no failure";
}

// Whether a second open description of `dir`, as another process would have, gets the lock.
bool othersCanLock(const std::string& dir) {
  intptr_t lock = sys::testing::LockDirectoryAsAnother(dir);
  if (lock == -1) return false;
  sys::testing::ReleaseDirectoryLock(lock);
  return true;
}

TEST(LockDirectoryTest, HeldAgainstOthersWithoutFilesOrHarmToSqlite) {
  TempDir dir;
  LockRunDirectory(dir.path());
  EXPECT_FALSE(othersCanLock(dir.path()));
  LockRunDirectory(dir.path() + "/.");  // the same directory by another name: already ours
  // A lock with no file of its own where the system can lock a directory; on Windows the
  // hidden lock file alone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sys::FsPath(dir.path()))) {
    names.push_back(sys::Utf8Path(e.path().filename()));
  }
  EXPECT_EQ(names,
            sys::IsPosix() ? std::vector<std::string>{} : std::vector<std::string>{"motrek.lock"});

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
  intptr_t lock = sys::testing::LockDirectoryAsAnother(dir.path());
  ASSERT_NE(lock, -1);
  EXPECT_EQ(failureOf(dir.path()),
            "каталог " + dir.path() + " занят другим запуском импорта; дождитесь его окончания");
  sys::testing::ReleaseDirectoryLock(lock);
  EXPECT_EQ(failureOf(dir / "missing"),
            "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace motrek
