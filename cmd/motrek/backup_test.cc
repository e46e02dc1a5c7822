#include "cmd/motrek/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "cmd/motrek/testing/journal.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/copy.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using file::CopyFile;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string failureOf(const std::string& src, const std::string& dst) {
  try {
    CopyFile(src, dst);
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "no failure";
}

TEST(CopyFileTest, CopiesBytesAndPermissionBits) {
  TempDir dir;
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir / "app.db", content);
  chmod((dir / "app.db").c_str(), 0444);
  EXPECT_EQ(CopyFile(dir / "app.db", dir / "backup.db"), 200000);
  EXPECT_EQ(ReadFile(dir / "backup.db"), content);
  struct stat st;
  ASSERT_EQ(stat((dir / "backup.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  WriteFile(dir / "empty", "");
  EXPECT_EQ(CopyFile(dir / "empty", dir / "copy"), 0);
  EXPECT_EQ(ReadFile(dir / "copy"), "");
}

TEST(CopyFileTest, Failures) {
  TempDir dir;
  WriteFile(dir / "src", "x");
  EXPECT_EQ(failureOf(dir / "missing", dir / "dst"),
            "не удалось открыть файл " + (dir / "missing") + ": open " + (dir / "missing") +
                ": No such file or directory");
  EXPECT_EQ(failureOf(dir / "src", dir / "no/dst"), "не удалось создать файл " + (dir / "no/dst") +
                                                        ": open " + (dir / "no/dst") +
                                                        ": No such file or directory");
  EXPECT_EQ(failureOf(dir.path(), dir / "dst"),
            "ошибка копирования: read " + dir.path() + ": Is a directory");
}

// A database whose committed rows still sit in its write-ahead log: the copy made after
// folding the log holds them, and a restore next to a stale log gives exactly the copy.
TEST(BackupTest, WriteAheadLogIsFoldedBeforeSavingAndDroppedAfterRestoring) {
  TempDir dir;
  std::string app = dir / "app.db";
  db::Conn writer = db::Conn::Open(app, db::Conn::Mode::kReadWrite);
  writer.Exec("PRAGMA journal_mode=WAL");
  writer.Exec("PRAGMA wal_autocheckpoint=0");
  writer.Exec("CREATE TABLE t (a)");
  writer.Exec("INSERT INTO t VALUES (1), (2), (3)");
  ASSERT_TRUE(std::filesystem::exists(app + "-wal"));

  // The application still has the database open, as an interrupted run would leave it.
  SettleDatabase(app);
  EXPECT_EQ(CopyFile(app, dir / "backup.db"), static_cast<int64_t>(ReadFile(app).size()));
  writer.Exec("INSERT INTO t VALUES (4)");  // lands in the log again: stale after a restore
  std::string stale_wal = ReadFile(app + "-wal");
  ASSERT_FALSE(stale_wal.empty());
  writer.Close();
  WriteFile(app + "-wal", stale_wal);

  CopyFile(dir / "backup.db", app);
  RemoveSideFiles(app);
  EXPECT_FALSE(std::filesystem::exists(app + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(app + "-shm"));
  EXPECT_EQ(ReadFile(app), ReadFile(dir / "backup.db"));
  db::Conn check = db::Conn::Open(dir / "backup.db", db::Conn::Mode::kReadOnly);
  EXPECT_EQ(check.QueryValue("SELECT group_concat(a) FROM t"), "1,2,3");
}

// What the table holds, short enough to print: the row count and a hash of every value.
std::string contentOf(const std::string& path) {
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
  std::string check = conn.QueryValue("PRAGMA integrity_check");
  EXPECT_EQ(check.substr(0, 200), "ok") << path;
  std::string all =
      conn.QueryValue("SELECT group_concat(a, ',') FROM (SELECT a FROM t ORDER BY a)");
  return conn.QueryValue("SELECT count(*) FROM t") + " rows, hash " +
         std::to_string(std::hash<std::string>{}(all));
}

// A writer killed in the middle of a transaction leaves its changed pages in the file and
// the originals in a hot journal. The saved copy must be the committed state, and a restore
// must not let the stale journal be rolled back into the restored copy.
TEST(BackupTest, HotJournalIsRolledBackBeforeSavingAndDroppedBeforeRestoring) {
  TempDir dir;
  std::string app = dir / "app.db", backup = dir / "backup.db";
  {
    db::Conn conn = db::Conn::Open(app, db::Conn::Mode::kReadWrite);
    conn.Exec("CREATE TABLE t (a)");
    conn.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO t SELECT printf('row %05d of the committed state', i) FROM n");
  }
  const std::string committed = contentOf(app);
  const std::string kChange =
      "UPDATE t SET a = a || ' changed'; DELETE FROM t WHERE rowid % 3 = 0; "
      "INSERT INTO t SELECT a || ' again' FROM t;";
  testing::KillWriterMidTransaction(app, kChange);

  SettleDatabase(app);
  EXPECT_FALSE(std::filesystem::exists(app + "-journal"));
  CopyFile(app, backup);
  EXPECT_EQ(contentOf(backup), committed);

  {
    db::Conn conn = db::Conn::Open(app, db::Conn::Mode::kReadWrite);
    conn.Exec("INSERT INTO t SELECT a || ' of a later run' FROM t");
  }
  testing::KillWriterMidTransaction(app, kChange);
  RemoveSideFiles(app);
  CopyFile(backup, app);
  EXPECT_EQ(ReadFile(app), ReadFile(backup));
  EXPECT_EQ(contentOf(app), committed);
}

TEST(BackupTest, SettlingAPlainDatabaseLeavesItAlone) {
  TempDir dir;
  WriteFile(dir / "app.db", "not a database, but nothing beside it says so");
  SettleDatabase(dir / "app.db");
  EXPECT_EQ(ReadFile(dir / "app.db"), "not a database, but nothing beside it says so");
}

}  // namespace
}  // namespace motrek
