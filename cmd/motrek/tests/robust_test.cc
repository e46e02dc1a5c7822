// Runs of the built tool under what administrators meet: a run killed in the middle of a
// write, an old program that crashed, a second run at the same time, a file-size limit and
// a console that goes away.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cmd/motrek/testing/journal.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

using testing::KillWriterMidTransaction;

const std::string kDone = "Импорт данных закончен!\r\n";

// Every table of the database with all its rows (each row its columns' texts), after an
// integrity check that must pass.
using Dump = std::map<std::string, std::vector<std::vector<std::string>>>;

Dump dumpOf(const std::string& path) {
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
  EXPECT_EQ(conn.QueryValue("PRAGMA integrity_check"), "ok") << path;
  std::vector<std::string> tables;
  {
    db::Rows rows = conn.Query("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (rows.Next()) tables.push_back(rows.Bytes(0));
  }
  Dump dump;
  for (const std::string& table : tables) {
    auto& out = dump[table];
    db::Rows rows = conn.Query("SELECT * FROM \"" + table + "\"");
    while (rows.Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < rows.ColumnCount(); ++i) row.push_back(rows.Bytes(i));
      out.push_back(std::move(row));
    }
    std::sort(out.begin(), out.end());
  }
  return dump;
}

// A change big enough to spill into the database file before the writer is killed.
std::string bigChange(const std::string& table) {
  return "DELETE FROM " + table +
         "; CREATE TABLE junk AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
         "FROM n WHERE i < 4000) SELECT i, randomblob(300) AS b FROM n;";
}

// How the tool's standard output is connected.
enum class Console { kFile, kClosedPipe };

// What a run of the tool left: its exit code, or the signal that ended it, and its console.
struct Ended {
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

class RobustTest : public testing::SamplePairTest {
 protected:
  // Runs the tool with a limit on the size of every file it writes (0: none) and its
  // console as given; `out` holds the console's text when it is a file.
  Ended motrekWith(const std::vector<std::string>& args, int64_t file_size_limit, Console console) {
    sys::testing::ChildOptions options;
    // The reading end goes before the tool starts: every console write finds no reader.
    options.out = console == Console::kFile ? sys::testing::ChildStream::kFile
                                            : sys::testing::ChildStream::kReaderGone;
    options.err = sys::testing::ChildStream::kFile;
    options.file_size_limit = file_size_limit;
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), args.begin(), args.end());
    sys::testing::Child tool(kTool, all, dir_.path(), options);
    Ended ended;
    ended.exit_code = tool.Wait();
    ended.signal = tool.EndingSignal();
    ended.out = tool.Output();
    ended.err = tool.Errors();
    return ended;
  }

  std::string log() const { return ReadFile(dir_ / "motrek.log"); }

  const std::string user_ = file::JoinPath(prog_, "user");
  const std::string app_ = file::JoinPath(user_, "app.db");
  const std::string backup_ = file::JoinPath(user_, "backup.db");
};

// The target before the first run with -b and again after an import were both left by
// writers killed in the middle of a transaction. The saved copy is the committed state, and
// the rerun starts from it exactly: the same rows as the clean run, and a sound file.
TEST_F(RobustTest, RerunWithBackupAfterKilledWritersEqualsACleanRun) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  Dump before = dumpOf(app_);
  KillWriterMidTransaction(app_, bigChange("cars"));

  ToolResult first = motrek({"-b", "-ni"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(log().find("Создание резервной копии\r\n"), std::string::npos);
  EXPECT_EQ(dumpOf(backup_), before);
  Dump clean = dumpOf(app_);
  EXPECT_GT(clean["cars"].size(), before["cars"].size());

  KillWriterMidTransaction(app_, bigChange("cars"));
  ToolResult rerun = motrek({"-b", "-ni"});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_NE(log().find("Восстановление из резервной копии\r\n"), std::string::npos);
  EXPECT_TRUE(log().ends_with(kDone)) << log();
  EXPECT_EQ(dumpOf(app_), clean);
  EXPECT_FALSE(std::filesystem::exists(app_ + "-journal"));
}

// The old program crashed in the middle of writing both of its databases: SQLite rolls
// them back to their committed state, as the program would, and says so in the log.
TEST_F(RobustTest, OldDatabasesWithHotJournalsAreRolledBackAndRead) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 6));
  Dump old_before = dumpOf(old_), photo_before = dumpOf(photo_);
  KillWriterMidTransaction(old_, bigChange("cars"));
  KillWriterMidTransaction(photo_, bigChange("cars_ph"));

  ToolResult r = motrek({});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string& path : {old_, photo_}) {
    std::string warning = "Предупреждение: база данных " + path +
                          " осталась с незавершённой записью после сбоя программы; запись "
                          "откачена по журналу " +
                          path + "-journal\n";
    EXPECT_NE(log().find(warning), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
  EXPECT_TRUE(log().ends_with(kDone)) << log();
  EXPECT_EQ(dumpOf(old_), old_before);
  EXPECT_EQ(dumpOf(photo_), photo_before);

  // The rolled-back database is the one imported: a second full run is refused as a repeat,
  // not taken for another database.
  r = motrek({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("уже импортирована эта же БД"), std::string::npos) << r.err;
}

// The dry run writes nothing, so it cannot roll a hot journal back: it says what the import
// will do instead of reading a half-written file, and leaves both files as they were.
TEST_F(RobustTest, DryRunLeavesAHotJournalAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  KillWriterMidTransaction(old_, bigChange("cars"));
  std::string db = ReadFile(old_), journal = ReadFile(old_ + "-journal");

  ToolResult r = motrek({"-check"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("база данных " + old_ +
                       " осталась с незавершённой записью после сбоя программы (журнал " + old_ +
                       "-journal): импорт откатит эту запись по журналу"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(old_), db);
  EXPECT_EQ(ReadFile(old_ + "-journal"), journal);
}

// Without the right to write, the journal cannot be rolled back: the run ends saying what
// is wrong and what to do, and the old files stay as they are.
TEST_F(RobustTest, HotJournalThatCannotBeRolledBackEndsTheRun) {
  if (!sys::IsPosix()) GTEST_SKIP() << "makes the database read-only by its mode bits";
  if (sys::testing::IsSuperuser()) GTEST_SKIP() << "the superuser may write anything";
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  KillWriterMidTransaction(old_, bigChange("cars"));
  std::string db = ReadFile(old_), journal = ReadFile(old_ + "-journal");
  testing::SetModeBitsOf(old_, 0444);

  ToolResult r = motrek({"-ni"});
  testing::SetModeBitsOf(old_, 0644);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(log().ends_with(
      "ОШИБКА: база данных " + old_ +
      " осталась с незавершённой записью после сбоя программы, а откатить эту запись по "
      "журналу " +
      old_ +
      "-journal не удалось: attempt to write a readonly database. Дайте право записи в базу "
      "и её каталог или откройте базу в программе \"Тракстан\" и запустите импорт снова; "
      "журнал не удаляйте: без него база будет испорчена\n"))
      << log();
  EXPECT_EQ(ReadFile(old_), db);
  EXPECT_EQ(ReadFile(old_ + "-journal"), journal);
}

// A lock held on a directory as a running import holds it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) : lock_(sys::testing::LockDirectoryAsAnother(dir)) {
    EXPECT_NE(lock_, -1) << dir;
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (lock_ != -1) sys::testing::ReleaseDirectoryLock(lock_);
  }

 private:
  intptr_t lock_;
};

// The fatal report: one date-stamped line on the error stream.
void expectFatal(const ToolResult& r, const std::string& text) {
  EXPECT_EQ(r.exit_code, 1);
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.err, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)")))
      << r.err;
  if (m.size() == 2) {
    EXPECT_EQ(m[1].str(), text);
  }
}

TEST_F(RobustTest, SecondRunEndsAtOnceWhileTheFirstHoldsItsDirectories) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  const std::string kBusy = " занят другим запуском импорта; дождитесь его окончания";
  std::string app = ReadFile(app_);
  {
    HeldLock target(user_);
    // The run's own log is open by then: the reason is its last line.
    ToolResult r = motrek({"-b"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(log().ends_with("ОШИБКА: каталог " + user_ + kBusy + "\n")) << log();
    EXPECT_NE(r.err.find("Этот запуск ничего не записал"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(backup_)) << "the backup was made all the same";
  }
  WriteFile(dir_ / "motrek.log", "the log of the run that holds the directory\n");
  {
    HeldLock old_dir(dir_.path());
    expectFatal(motrek({"-b"}), "каталог " + dir_.path() + kBusy);
    EXPECT_EQ(log(), "the log of the run that holds the directory\n");
  }
  EXPECT_EQ(ReadFile(app_), app);

  // Free again: a run goes through, and its locks leave nothing behind.
  ToolResult r = motrek({"-b", "-ni"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sys::FsPath(user_))) {
    names.push_back(sys::Utf8Path(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.db", "backup-imports.json", "backup-storage.json",
                                             "backup.db", "motrek-imports.json", "storage"}));
}

// The old database beside the target: one directory, locked once.
TEST_F(RobustTest, OldDatabaseInTheTargetDirectory) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  std::filesystem::rename(old_, file::JoinPath(user_, "avto.db"));
  ToolResult r =
      RunTool(kTool, {"-db", file::JoinPath(user_, "avto.db"), "-o", prog_, "-ni"}, dir_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A write past the file-size limit fails like any other write: an error line, exit code 1,
// instead of death by signal with no line at all.
TEST_F(RobustTest, FileSizeLimitEndsWithAnErrorLine) {
  if (!sys::testing::ChildLimitsAvailable()) {
    GTEST_SKIP() << "limits the size of the files the tool writes, which Windows cannot";
  }
  ASSERT_NO_FATAL_FAILURE(makePair(5, 6));
  // A little above the target's size: the first pages the import adds cross it.
  int64_t limit = static_cast<int64_t>(std::filesystem::file_size(app_)) + 4096;
  Ended r = motrekWith({}, limit, Console::kFile);
  ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::string text = log();
  size_t last = text.rfind('\n', text.size() - 2);
  std::string last_line = text.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_TRUE(last_line.starts_with("ОШИБКА: ")) << text;
  EXPECT_TRUE(r.out.ends_with(last_line)) << r.out;
}

// The console's reader went away (a pipe into "head"): the run goes on to its end and the
// log holds every line.
TEST_F(RobustTest, ConsoleClosedEarlyStillGivesTheWholeLog) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 6));
  Ended r = motrekWith({}, 0, Console::kClosedPipe);
  ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string text = log();
  EXPECT_TRUE(text.starts_with("Версия 1.0.0\r\nИсходная БД: " + old_ + "\r\n")) << text;
  EXPECT_NE(text.find("\r\nСохраняем соответствие кодов в codes.json\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nИмпортировано фотографий: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(kDone)) << text;
}

// A malformed "codes.json" ends a photos-only run before anything is stored.
TEST_F(RobustTest, MalformedCodesFileEndsThePhotoRunBeforeAnyWrite) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 3));
  const std::string codes = dir_ / "codes.json";
  WriteFile(codes, R"({"cars": {"Ids": {"1": 1, "2": 2.9, "3": 3}, "StartID": 1, "EndID": 3}})");
  std::string app = ReadFile(app_);
  ToolResult r = motrek({"-i"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(log().ends_with("\r\nИмпорт в " + app_ + "\r\nОШИБКА: файл " + codes +
                              ", таблица cars, ключ 2: ожидалось целое число в пределах 64 бит, "
                              "а не 2.9\n"))
      << log();
  EXPECT_EQ(ReadFile(app_), app);
}

}  // namespace
}  // namespace motrek
