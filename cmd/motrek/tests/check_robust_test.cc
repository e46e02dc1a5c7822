// The dry run and the files beside the old database under what administrators meet:
// databases in write-ahead-log mode, a target left by a killed run, a process limit, closed
// standard streams and symbolic links planted in the old directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

const std::string kNoProblems = "Проблем нет: импорт завершится\n";
const std::string kUnfinished = "Проверка не закончена: импорт проверен не весь\n";

// Every file under `dir` with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sys::FsPath(dir))) {
    std::string path = sys::Utf8Path(entry.path());
    if (entry.is_symlink()) {
      files[path] = "link to " + sys::Utf8Path(std::filesystem::read_symlink(entry));
    } else if (entry.is_regular_file()) {
      files[path] = ReadFile(path);
    }
  }
  return files;
}

// The names of two listings that differ: added, removed or changed files.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, bytes] : after) {
    auto was = before.find(name);
    if (was == before.end()) {
      out += "added " + name + "\n";
    } else if (was->second != bytes) {
      out += "changed " + name + "\n";
    }
  }
  for (const auto& [name, _] : before) {
    if (after.count(name) == 0) out += "removed " + name + "\n";
  }
  return out;
}

// Switches a database to write-ahead-log mode; closing the connection folds the log in and
// removes it, as a program that ends cleanly leaves it.
void makeWal(const std::string& path) {
  db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
  ASSERT_EQ(conn.QueryValue("PRAGMA journal_mode=WAL"), "wal");
}

class CheckRobustTest : public testing::SamplePairTest {
 protected:
  // Runs the tool started as `options` say, its standard output to a file and its error
  // stream dropped. Returns the exit code, -1 after a signal; `out` gets the standard output.
  int motrekIn(const std::vector<std::string>& args, sys::testing::ChildOptions options,
               std::string* out) {
    if (options.out != sys::testing::ChildStream::kClosed) {
      options.out = sys::testing::ChildStream::kFile;
    }
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), args.begin(), args.end());
    sys::testing::Child tool(kTool, all, dir_.path(), options);
    int code = tool.Wait();
    *out = tool.Output();
    return code;
  }

  std::string log() const { return ReadFile(dir_ / "motrek.log"); }

  const std::string app_ = file::JoinPath(prog_, "user/app.db");
};

// In write-ahead-log mode a plain read-only open leaves "-wal" and "-shm" files beside the
// database. The dry run reads all three databases without making or changing any file: one
// closed cleanly, one whose log holds a commit the file does not (read through the log as it
// is), and one whose log cannot be read without making its shared-memory file, which it says.
TEST_F(CheckRobustTest, DryRunOnWalDatabasesMakesAndChangesNoFile) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 4));
  for (const std::string& path : {old_, photo_, app_}) ASSERT_NO_FATAL_FAILURE(makeWal(path));
  ToolResult plain = motrek({"-check"});
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  ASSERT_TRUE(plain.out.ends_with(kNoProblems)) << plain.out;
  auto before = filesUnder(dir_.path());
  ToolResult again = motrek({"-check"});
  EXPECT_EQ(again.out, plain.out);
  EXPECT_EQ(differences(before, filesUnder(dir_.path())), "");

  // A live writer's commit sits in the log: the dry run sees the extra vehicle.
  std::string old_file_before_commit = ReadFile(old_);
  {
    db::Conn writer = db::Conn::Open(old_, db::Conn::Mode::kReadWrite);
    writer.Exec("PRAGMA wal_autocheckpoint=0");
    writer.Exec("INSERT INTO cars (id, regsig) SELECT max(id) + 1, 'X' FROM cars");
    std::string wal = ReadFile(old_ + "-wal");
    ASSERT_GT(wal.size(), 0u);
    before = filesUnder(dir_.path());
    ToolResult live = motrek({"-check"});
    EXPECT_EQ(live.exit_code, 0) << live.out;
    EXPECT_NE(live.out.find("Таблица cars -> cars: будет скопировано 4,"), std::string::npos)
        << live.out;
    EXPECT_EQ(differences(before, filesUnder(dir_.path())), "");

    // The same log left without its shared-memory file, as by a copy of the files.
    writer.Close();
    WriteFile(old_, old_file_before_commit);
    WriteFile(old_ + "-wal", wal);
  }
  ASSERT_FALSE(std::filesystem::exists(old_ + "-shm"));
  before = filesUnder(dir_.path());
  ToolResult stuck = motrek({"-check"});
  EXPECT_EQ(stuck.exit_code, 1);
  EXPECT_NE(stuck.out.find("Не проверено: 1\n  база данных " + old_ +
                           " в режиме WAL: её записи в журнале " + old_ +
                           "-wal нельзя прочесть, ничего не записав рядом с ней"),
            std::string::npos)
      << stuck.out;
  EXPECT_TRUE(stuck.out.ends_with(kUnfinished)) << stuck.out;
  EXPECT_EQ(differences(before, filesUnder(dir_.path())), "");
}

// The import only reads the old databases: in write-ahead-log mode it leaves no side file
// beside them and their bytes as they were.
TEST_F(CheckRobustTest, ImportLeavesWalOldDatabasesAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 4));
  for (const std::string& path : {old_, photo_}) ASSERT_NO_FATAL_FAILURE(makeWal(path));
  std::string old_bytes = ReadFile(old_), photo_bytes = ReadFile(photo_);
  ToolResult r = motrek({});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const std::string& path : {old_, photo_}) {
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << path;
    EXPECT_FALSE(std::filesystem::exists(path + "-shm")) << path;
  }
  EXPECT_EQ(ReadFile(old_), old_bytes);
  EXPECT_EQ(ReadFile(photo_), photo_bytes);
}

// A run killed in the middle of a write leaves a hot journal beside "app.db". The import
// rolls it back when it opens the target; the dry run, which writes nothing, says so and
// that its verdict waits, rather than predicting a failure. With -b and a backup the import
// restores the backup first, so that is what the dry run checks.
TEST_F(CheckRobustTest, DryRunOnATargetLeftMidWriteSaysWhatTheImportWillDo) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  KillWriterMidTransaction(app_,
                           "DELETE FROM cars; CREATE TABLE junk AS WITH RECURSIVE "
                           "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                           "SELECT i, randomblob(300) AS b FROM n;");
  auto before = filesUnder(dir_.path());
  ToolResult r = motrek({"-check", "-ni"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("Не проверено: 1\n  база данных " + app_ +
                       " осталась с незавершённой записью после сбоя программы (журнал " + app_ +
                       "-journal): импорт откатит эту запись по журналу"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Импорт остановится с ошибкой"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(kUnfinished)) << r.out;
  EXPECT_EQ(differences(before, filesUnder(dir_.path())), "");

  // The import does roll it back and completes.
  ToolResult run = motrek({"-b", "-ni"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  KillWriterMidTransaction(app_,
                           "DELETE FROM cars; CREATE TABLE junk AS WITH RECURSIVE "
                           "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                           "SELECT i, randomblob(300) AS b FROM n;");
  before = filesUnder(dir_.path());
  ToolResult restored = motrek({"-check", "-ni", "-b"});
  EXPECT_EQ(restored.exit_code, 0) << restored.out;
  EXPECT_NE(restored.out.find("С -b импорт сначала восстановит целевую БД из " +
                              file::JoinPath(prog_, "user/backup.db") + ": проверяется она\n"),
            std::string::npos)
      << restored.out;
  EXPECT_TRUE(restored.out.ends_with(kNoProblems)) << restored.out;
  EXPECT_EQ(differences(before, filesUnder(dir_.path())), "");
}

// Under a process limit no thread can be made: the dry run decodes the photos on its own
// thread and comes to the same verdict, with no abort and no false alarm.
TEST_F(CheckRobustTest, DryRunUnderAProcessLimitGivesTheSameVerdict) {
  if (!sys::testing::ChildLimitsAvailable()) {
    GTEST_SKIP() << "limits the processes of the user, which Windows cannot";
  }
  ASSERT_NO_FATAL_FAILURE(makePair(4, 24));
  std::string unlimited;
  ASSERT_EQ(motrekIn({"-check"}, {}, &unlimited), 0) << unlimited;
  ASSERT_TRUE(unlimited.ends_with(kNoProblems)) << unlimited;
  // The limit does not hold for the superuser, so the child gives its rights up first, and
  // may still write everything the import writes, as the check makes sure.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
  }
  sys::testing::ChildOptions one_process;
  one_process.process_limit = 1;
  one_process.drop_superuser = true;
  // The leak checker of a sanitizer build needs a process of its own at exit.
  one_process.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  std::string limited;
  int code = motrekIn({"-check"}, one_process, &limited);
  EXPECT_EQ(code, 0) << limited;
  EXPECT_EQ(limited, unlimited);
}

// With the standard output closed at start, the log must not become descriptor 1 and get
// every line twice.
TEST_F(CheckRobustTest, ClosedStandardOutputLeavesEachLogLineOnce) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  sys::testing::ChildOptions closed;
  closed.out = sys::testing::ChildStream::kClosed;
  std::string out;
  EXPECT_EQ(motrekIn({"-ni"}, closed, &out), 0);
  const std::string text = log();
  EXPECT_TRUE(text.starts_with("Версия 1.0.0\r\nИсходная БД: ")) << text;
  EXPECT_TRUE(text.ends_with("Импорт данных закончен!\r\n")) << text;
  EXPECT_EQ(text.find("Импорт данных закончен!\r\nИмпорт данных закончен!"), std::string::npos);
  EXPECT_EQ(text.find("Версия 1.0.0", 1), std::string::npos) << text;
}

// Links planted in the old directory under the names the tool writes are never followed:
// the files they point at stay as they were.
TEST_F(CheckRobustTest, PlantedLinksAreNotFollowed) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  const std::string victim = dir_ / "victim.txt";
  const struct {
    std::string name;
    int exit_code;
  } cases[] = {{"motrek.log", 1},
               {"codes.json", 1},
               {"motrek-report.json.tmp", 0},
               {"motrek-report.html.tmp", 0}};
  const std::string app = file::JoinPath(prog_, "user/app.db");
  std::filesystem::copy_file(sys::FsPath(app), sys::FsPath(app + ".before"));
  for (const auto& c : cases) {
    WriteFile(victim, "keep me\n");
    std::filesystem::remove(dir_ / c.name);
    std::error_code made;
    std::filesystem::create_symlink(victim, dir_ / c.name, made);
    if (made && !sys::IsPosix()) {
      GTEST_SKIP() << "no symbolic link can be made here (on Windows a privilege): "
                   << made.message();
    }
    ASSERT_FALSE(made) << made.message();
    // Each case imports again on purpose, into the target as it was before.
    std::filesystem::remove(file::JoinPath(prog_, "user/motrek-imports.json"));
    WriteFile(app, ReadFile(app + ".before"));
    ToolResult r = motrek({"-ni"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(ReadFile(victim), "keep me\n") << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / c.name)) << c.name;
    std::filesystem::remove(dir_ / c.name);
    // No temporary report stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(sys::FsPath(dir_.path()))) {
      std::string name = sys::Utf8Path(entry.path().filename());
      EXPECT_EQ(name.find("motrek-report.json."), std::string::npos) << entry.path();
      EXPECT_EQ(name.find("motrek-report.html."), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace motrek
