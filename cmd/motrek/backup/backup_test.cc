#include "cmd/motrek/backup/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/motrek/backup/storage_state.h"
#include "cmd/motrek/testing/journal.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/copy.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/storage/storage.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using file::CopyFile;
using file::DurableFile;
using sys::RealPath;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

template <typename F>
std::string failureOf(F f) {
  try {
    f();
  } catch (const sys::Failure& e) {
    return e.what();
  }
  return "no failure";
}

// The names in `dir`, for checking that no temporary file stayed behind.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sys::FsPath(dir))) {
    names.push_back(sys::Utf8Path(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyFileTest, CopiesBytesAndPermissionBits) {
  TempDir dir;
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir / "app.db", content);
  sys::File(dir / "app.db", sys::File::Mode::kRead).SetModeBits(0444);
  WriteFile(dir / "backup.db", "an earlier copy");
  EXPECT_EQ(CopyFile(dir / "app.db", dir / "backup.db"), 200000);
  EXPECT_EQ(ReadFile(dir / "backup.db"), content);
  // Where files carry no mode bits there are none to copy.
  EXPECT_EQ(sys::File(dir / "backup.db", sys::File::Mode::kRead).ModeBits() & 0777,
            sys::IsPosix() ? 0444 : 0);

  WriteFile(dir / "empty", "");
  EXPECT_EQ(CopyFile(dir / "empty", dir / "copy"), 0);
  EXPECT_EQ(ReadFile(dir / "copy"), "");
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"app.db", "backup.db", "copy", "empty"}));
}

// A copy that fails leaves the destination as it was and no temporary file.
TEST(CopyFileTest, Failures) {
  TempDir dir;
  WriteFile(dir / "src", "x");
  WriteFile(dir / "dst", "kept");
  EXPECT_EQ(failureOf([&] { CopyFile(dir / "missing", dir / "dst"); }),
            "не удалось открыть файл " + (dir / "missing") + ": open " + (dir / "missing") +
                ": No such file or directory");
  EXPECT_TRUE(failureOf([&] {
                CopyFile(dir / "src", dir / "no/dst");
              }).starts_with("не удалось создать файл " + (dir / "no/dst") + ": create "))
      << failureOf([&] { CopyFile(dir / "src", dir / "no/dst"); });
  EXPECT_EQ(failureOf([&] { CopyFile(dir.path(), dir / "dst"); }),
            "ошибка копирования: read " + dir.path() + ": Is a directory");
  EXPECT_EQ(ReadFile(dir / "dst"), "kept");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"dst", "src"}));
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

void makeDatabase(const std::string& path, int rows) {
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
  conn.Exec("CREATE TABLE t (a)");
  conn.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO t SELECT printf('row %05d of the committed state', i) FROM n",
      {int64_t{rows}});
}

// The storage as a listing: every file with its length, every directory.
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(sys::FsPath(root))) {
    std::string rel = sys::Utf8Path(e.path().lexically_relative(sys::FsPath(root)));
    out[rel] = e.is_directory() ? "dir" : std::to_string(e.file_size());
  }
  if (fs::exists(root + "/units.txt")) out["units.txt"] = ReadFile(root + "/units.txt");
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(storage_); }

  // Stores files as an import does: appended to the current unit, a new unit, one alone.
  void importFiles(int64_t first_id) {
    auto files = storage::Storage::Open(storage_);
    files->AddFile(first_id, std::string(1000, 'a'), 0);
    files->AddFile(first_id + 1, std::string(2000, 'b'), 100);
    files->AddFile(first_id + 1500, std::string(6000000, 'c'), 0);  // alone, in a new directory
  }

  TempDir dir_;
  BackupPaths paths_ = BackupPaths::In(dir_.path());
  std::string storage_ = paths_.storage;
};

// Rehearsals: every restore brings the database and the storage back to the saved state, so
// repeated imports leave no bytes behind.
TEST_F(BackupTest, RestoresTheStorageToItsStateAtTheBackup) {
  makeDatabase(paths_.target_db, 10);
  importFiles(5);  // the application's own files before the first backup
  const auto saved = listing(storage_);
  const std::string saved_db = ReadFile(paths_.target_db);
  MakeBackup(paths_);
  EXPECT_EQ(ReadFile(paths_.backup), saved_db);
  for (int run = 0; run < 3; ++run) {
    importFiles(100 + run * 3000);
    fs::create_directories(storage_ + "/77/empty");
    WriteFile(storage_ + "/units.txt", "5\n999");
    WriteFile(storage_ + "/units.txt.motrek-abcdef", "left by a killed restore");
    {
      db::Conn conn = db::Conn::Open(paths_.target_db, db::Conn::Mode::kReadWrite);
      conn.Exec("INSERT INTO t VALUES ('imported')");
    }
    ASSERT_NE(listing(storage_), saved);
    RestoreBackup(paths_);
    EXPECT_EQ(listing(storage_), saved) << "run " << run;
    EXPECT_EQ(ReadFile(paths_.target_db), saved_db);
  }
  // No units.txt at the backup: the restore removes the one an import made.
  fs::remove_all(storage_);
  fs::create_directories(storage_);
  fs::remove(paths_.backup);
  MakeBackup(paths_);
  importFiles(9000);
  RestoreBackup(paths_);
  EXPECT_TRUE(fs::is_empty(storage_));
}

// The storage's record beside the backup is checked against the backup's own rows: a file
// they point at is never removed, nor cut below what they need, whatever the record says
// (a file left out of it, a length edited shorter).
TEST_F(BackupTest, RestoreKeepsWhatTheBackupsRowsPointAt) {
  {
    db::Conn conn = db::Conn::Open(paths_.target_db, db::Conn::Mode::kReadWrite);
    conn.Exec("CREATE TABLE storage (id INTEGER PRIMARY KEY, unit, offset, size, preview)");
    conn.Exec(
        "INSERT INTO storage VALUES (5, 5, 0, 1000, NULL), (6, '5', 1000, 1900, 100),"
        " (1505, 0, 0, 6000000, 0)");
  }
  importFiles(5);
  const auto saved = listing(storage_);
  MakeBackup(paths_);
  // The record as a failed or edited run may leave it: the alone file left out, the unit
  // said to be shorter than the rows need.
  nlohmann::json record = nlohmann::json::parse(ReadFile(paths_.record));
  auto& files = record["storage"]["files"];
  const std::string unit = sys::Utf8Path(fs::path("1") / "5.unit");
  ASSERT_EQ(files[unit], 3000) << record.dump();
  files[unit] = 40;
  ASSERT_EQ(files.erase(sys::Utf8Path(fs::path("2") / "1505")), 1u) << record.dump();
  WriteFile(paths_.record, record.dump(2));
  importFiles(100);
  RestoreBackup(paths_);
  EXPECT_EQ(listing(storage_), saved);
}

// A storage that lost bytes the backup relies on is not touched, nor is the database.
TEST_F(BackupTest, StorageThatLostRecordedBytesStopsTheRestoreBeforeAnyChange) {
  makeDatabase(paths_.target_db, 10);
  importFiles(5);
  MakeBackup(paths_);
  importFiles(50);
  const std::string changed_db = ReadFile(paths_.target_db);
  fs::resize_file(storage_ + "/1/5.unit", 10);
  const auto before = listing(storage_);
  EXPECT_EQ(failureOf([&] { RestoreBackup(paths_); }),
            "файл " + file::JoinPath("1", "5.unit") + " хранилища " + storage_ +
                " короче, чем при создании резервной копии: 10 байт вместо 3000");
  EXPECT_EQ(listing(storage_), before);
  EXPECT_EQ(ReadFile(paths_.target_db), changed_db);
}

// "app.db" a link to the real file, which a killed writer left with a hot journal: the saved
// copy is the committed state, and the restore removes the journal beside the real file, so
// it is never rolled back into the restored copy. The link stays a link.
TEST_F(BackupTest, LinkedTargetWithHotJournalBesideTheRealFile) {
  fs::create_directories(dir_ / "elsewhere");
  const std::string real = dir_ / "elsewhere/real.db";
  makeDatabase(real, 3000);
  std::error_code ec;
  fs::create_symlink(sys::FsPath(real), sys::FsPath(paths_.target_db), ec);
  // Windows gives links only to administrators, and wine none at all.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string committed = contentOf(real);
  const std::string kChange =
      "UPDATE t SET a = a || ' changed'; DELETE FROM t WHERE rowid % 3 = 0; "
      "INSERT INTO t SELECT a || ' again' FROM t;";
  testing::KillWriterMidTransaction(real, kChange);

  MakeBackup(paths_);
  EXPECT_FALSE(fs::exists(real + "-journal"));
  EXPECT_EQ(contentOf(paths_.backup), committed);

  {
    db::Conn conn = db::Conn::Open(real, db::Conn::Mode::kReadWrite);
    conn.Exec("INSERT INTO t SELECT a || ' of a later run' FROM t");
  }
  testing::KillWriterMidTransaction(real, kChange);
  RestoreBackup(paths_);
  EXPECT_TRUE(fs::is_symlink(paths_.target_db));
  EXPECT_FALSE(fs::exists(real + "-journal"));
  EXPECT_EQ(ReadFile(real), ReadFile(paths_.backup));
  EXPECT_EQ(contentOf(real), committed);
  EXPECT_EQ(namesIn(dir_ / "elsewhere"), std::vector<std::string>{"real.db"});
}

// A database whose committed rows still sit in its write-ahead log: the copy holds them,
// and a restore next to a stale log gives exactly the copy.
TEST_F(BackupTest, WriteAheadLogIsFoldedBeforeSavingAndDroppedAfterRestoring) {
  db::Conn writer = db::Conn::Open(paths_.target_db, db::Conn::Mode::kReadWrite);
  writer.Exec("PRAGMA journal_mode=WAL");
  writer.Exec("PRAGMA wal_autocheckpoint=0");
  writer.Exec("CREATE TABLE t (a)");
  writer.Exec("INSERT INTO t VALUES ('1'), ('2'), ('3')");
  ASSERT_TRUE(fs::exists(paths_.target_db + "-wal"));

  // The application still has the database open, idle.
  MakeBackup(paths_);
  writer.Exec("INSERT INTO t VALUES ('4')");  // lands in the log: stale after a restore
  std::string stale_wal = ReadFile(paths_.target_db + "-wal");
  ASSERT_FALSE(stale_wal.empty());
  writer.Close();
  WriteFile(paths_.target_db + "-wal", stale_wal);

  RestoreBackup(paths_);
  EXPECT_FALSE(fs::exists(paths_.target_db + "-wal"));
  EXPECT_FALSE(fs::exists(paths_.target_db + "-shm"));
  EXPECT_EQ(ReadFile(paths_.target_db), ReadFile(paths_.backup));
  db::Conn check = db::Conn::Open(paths_.target_db, db::Conn::Mode::kReadOnly);
  EXPECT_EQ(check.QueryValue("SELECT group_concat(a) FROM t"), "1,2,3");
}

// The backup is forced to the disk and in place, its record first, before MakeBackup returns
// and so before the import opens "app.db"; the target itself is not written.
TEST_F(BackupTest, BackupIsDurableBeforeItReturns) {
  makeDatabase(paths_.target_db, 10);
  const std::string app = ReadFile(paths_.target_db);
  std::vector<std::string> steps;
  DurableFile::trace = [&](std::string_view step, const std::string& path) {
    auto sep = std::find_if(path.rbegin(), path.rend(), sys::IsPathSeparator);
    std::string name(sep.base(), path.end());
    if (name.find(".motrek-") != std::string::npos) name = name.substr(0, name.find(".motrek-"));
    steps.push_back(std::string(step) + " " + (path == dir_.path() ? "dir" : name));
  };
  MakeBackup(paths_);
  DurableFile::trace = nullptr;
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "fsync backup-imports.json", "rename backup-imports.json", "fsync-dir dir",
                       "fsync backup-storage.json", "rename backup-storage.json", "fsync-dir dir",
                       "fsync backup.db", "rename backup.db", "fsync-dir dir"}));
  EXPECT_EQ(ReadFile(paths_.target_db), app);
  EXPECT_EQ(ReadFile(paths_.backup), app);
}

// A backup cut short (a kill or a full disk during the copy of an earlier version), empty or
// not a database at all is never copied over the target: the restore ends naming it, with
// "app.db" and the storage as they were.
TEST_F(BackupTest, DamagedBackupIsNeverRestored) {
  makeDatabase(paths_.target_db, 3000);
  importFiles(5);
  MakeBackup(paths_);
  const std::string good = ReadFile(paths_.backup);
  const std::string record = ReadFile(paths_.record);
  importFiles(50);
  const std::string app = ReadFile(paths_.target_db);
  const auto storage_before = listing(storage_);
  const std::string damaged = "резервная копия " + paths_.backup + " повреждена: ";
  const std::string left = "; база данных " + paths_.target_db + " оставлена как была";

  const struct {
    const char* name;
    std::function<void()> damage;
    std::string cause;
  } cases[] = {
      {"cut short, with its record",
       [&] { WriteFile(paths_.backup, good.substr(0, good.size() / 2)); },
       "её длина " + std::to_string(good.size() / 2) + " байт, а при создании была " +
           std::to_string(good.size())},
      {"cut short, no record",
       [&] {
         WriteFile(paths_.backup, good.substr(0, good.size() / 2));
         fs::remove(paths_.record);
       },
       ""},
      {"empty, no record",
       [&] {
         WriteFile(paths_.backup, "");
         fs::remove(paths_.record);
       },
       "в ней нет ни одной таблицы"},
      {"not a database", [&] { WriteFile(paths_.backup, std::string(good.size(), 'x')); },
       "file is not a database"},
      {"a directory",
       [&] {
         fs::remove(paths_.backup);
         fs::create_directory(paths_.backup);
       },
       "это не файл"},
  };
  for (const auto& c : cases) {
    c.damage();
    std::string message = failureOf([&] { RestoreBackup(paths_); });
    EXPECT_TRUE(message.starts_with(damaged) && message.ends_with(left))
        << c.name << ": " << message;
    if (!c.cause.empty()) {
      EXPECT_EQ(message, damaged + c.cause + left) << c.name;
    }
    EXPECT_EQ(ReadFile(paths_.target_db), app) << c.name;
    EXPECT_EQ(listing(storage_), storage_before) << c.name;
    fs::remove_all(paths_.backup);
    WriteFile(paths_.backup, good);
    WriteFile(paths_.record, record);
  }
  EXPECT_EQ(failureOf([&] { RestoreBackup(paths_); }), "no failure");
}

// A kill during the copy leaves a temporary file and no "backup.db": the next run makes the
// backup anew and removes what the killed one left.
TEST_F(BackupTest, KilledCopyLeavesNoBackupAndTheNextRunMakesIt) {
  makeDatabase(paths_.target_db, 10);
  WriteFile(paths_.backup + ".motrek-Ab12Cd", "half a copy");
  MakeBackup(paths_);
  EXPECT_EQ(ReadFile(paths_.backup), ReadFile(paths_.target_db));
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{"app.db", "backup-imports.json", "backup-storage.json",
                                      "backup.db", "storage"}));
}

// Another program holding a write transaction on the target: the backup and the restore
// wait for it, and never copy while it writes. `hold` is how long it holds the transaction.
class BusyTargetTest : public BackupTest {
 protected:
  // Another connection that opens the target, writes a row in a transaction and commits
  // after `hold`; returned once the transaction is open. Its code is 0 when its commit worked.
  std::shared_ptr<testing::HeldTransaction> holdWriteTransaction(milliseconds hold) {
    return testing::HoldWriteTransaction(
        paths_.target_db, "INSERT INTO t VALUES ('by the application')", hold.count());
  }

  int64_t rowsBy(const std::string& path) {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
    EXPECT_EQ(conn.QueryValue("PRAGMA integrity_check"), "ok") << path;
    return std::stoll(conn.QueryValue("SELECT count(*) FROM t WHERE a = 'by the application'"));
  }
};

TEST_F(BusyTargetTest, BackupWaitsForTheApplicationOrGivesUp) {
  makeDatabase(paths_.target_db, 3000);
  const std::string busy = "база данных " + paths_.target_db +
                           " занята другой программой дольше 1 с; закройте \"Колеон\" и "
                           "запустите импорт снова";
  auto held = holdWriteTransaction(milliseconds(2500));
  EXPECT_EQ(failureOf([&] { MakeBackup(paths_, nullptr, milliseconds(1000)); }), busy);
  EXPECT_FALSE(fs::exists(paths_.backup));
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{"app.db", "app.db-journal", "storage"}));
  EXPECT_EQ(testing::ExitCodeOf(held), 0) << "the application's commit must work";
  EXPECT_EQ(rowsBy(paths_.target_db), 1);

  auto released = holdWriteTransaction(milliseconds(300));
  MakeBackup(paths_, nullptr, milliseconds(10000));
  EXPECT_EQ(testing::ExitCodeOf(released), 0);
  EXPECT_EQ(rowsBy(paths_.backup), 2) << "the backup is taken after the commit, not under it";
  EXPECT_EQ(rowsBy(paths_.target_db), 2);
}

TEST_F(BusyTargetTest, RestoreWaitsForTheApplicationOrGivesUp) {
  makeDatabase(paths_.target_db, 3000);
  MakeBackup(paths_);
  const std::string busy = "база данных " + paths_.target_db +
                           " занята другой программой дольше 1 с; закройте \"Колеон\" и "
                           "запустите импорт снова";
  auto held = holdWriteTransaction(milliseconds(2500));
  EXPECT_EQ(failureOf([&] { RestoreBackup(paths_, nullptr, milliseconds(1000)); }), busy);
  EXPECT_EQ(testing::ExitCodeOf(held), 0) << "the application's commit must work";
  EXPECT_EQ(rowsBy(paths_.target_db), 1) << "nothing was restored under the writer";

  auto released = holdWriteTransaction(milliseconds(300));
  RestoreBackup(paths_, nullptr, milliseconds(10000));
  EXPECT_EQ(testing::ExitCodeOf(released), 0);
  EXPECT_EQ(rowsBy(paths_.target_db), 0) << "restored after the application's commit";
  EXPECT_EQ(ReadFile(paths_.target_db), ReadFile(paths_.backup));
}

// The application keeps the target open between its writes, its log beside it. Where the
// system cannot replace a file that is open, the restore waits for the application to close
// it, or gives up and leaves the database whole, the rows of its log in it; elsewhere the
// lock alone keeps the application out while the file is replaced.
TEST_F(BusyTargetTest, RestoreOfATargetTheApplicationKeepsOpen) {
  makeDatabase(paths_.target_db, 3000);
  MakeBackup(paths_);
  auto app =
      std::make_unique<db::Conn>(db::Conn::Open(paths_.target_db, db::Conn::Mode::kReadWrite));
  app->QueryValue("PRAGMA journal_mode = WAL");
  app->Exec("INSERT INTO t VALUES ('by the application')");
  ASSERT_TRUE(fs::exists(sys::FsPath(paths_.target_db + "-wal")));

  if (!sys::OpenFilesCanBeReplaced()) {
    EXPECT_EQ(failureOf([&] { RestoreBackup(paths_, nullptr, milliseconds(1000)); }),
              "база данных " + paths_.target_db +
                  " занята другой программой дольше 1 с; закройте \"Колеон\" и запустите импорт "
                  "снова");
    EXPECT_EQ(std::stoll(app->QueryValue("SELECT count(*) FROM t WHERE a = 'by the application'")),
              1);
    std::thread closer([&] {
      std::this_thread::sleep_for(milliseconds(300));
      app.reset();
    });
    RestoreBackup(paths_, nullptr, milliseconds(10000));
    closer.join();
  } else {
    RestoreBackup(paths_, nullptr, milliseconds(1000));
    app.reset();
  }
  EXPECT_EQ(ReadFile(paths_.target_db), ReadFile(paths_.backup));
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{"app.db", "backup-imports.json", "backup-storage.json",
                                      "backup.db", "storage"}));
}

TEST(BackupRecordTest, PathsOutsideTheStorageAreRefused) {
  for (const char* path : {"../x", "/etc/passwd", "1/../../x", ""}) {
    std::string text = std::string(R"({"backup_size": 1, "storage": {"units": null, "dirs": [],)") +
                       R"( "files": {")" + path + R"(": 1}}})";
    EXPECT_EQ(failureOf([&] { DecodeBackupRecord(text); }),
              std::string("путь ") + path + " вне хранилища");
  }
  BackupRecord record{
      .backup_size = 7,
      .storage = {.units = "5\n6", .dirs = {"1"}, .files = {{file::JoinPath("1", "5.unit"), 3}}}};
  BackupRecord back = DecodeBackupRecord(EncodeBackupRecord(record));
  EXPECT_EQ(back.backup_size, 7);
  EXPECT_EQ(back.storage.units, record.storage.units);
  EXPECT_EQ(back.storage.dirs, record.storage.dirs);
  EXPECT_EQ(back.storage.files, record.storage.files);
}

}  // namespace
}  // namespace motrek
