// Runs of the built tool on a target that already holds an import: a repeat of the same old
// database refused before anything is written, another old database let in with a warning,
// a restore that brings the record back, and what each failing run says to do next.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/motrek/history/history.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"
#include "pkg/sys/sha256.h"

namespace motrek {
namespace {

// Every file under `root` with the SHA-256 of its content, and every directory.
std::map<std::string, std::string> checksums(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(sys::FsPath(root))) {
    std::string rel = sys::Utf8Path(e.path().lexically_relative(sys::FsPath(root)));
    if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      sys::Sha256 h;
      h.Update(ReadFile(sys::Utf8Path(e.path())));
      out[rel] = h.Hex();
    }
  }
  return out;
}

std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

class RepeatRunTest : public testing::SamplePairTest {
 protected:
  int64_t count(const std::string& table) {
    db::Conn conn = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
    return std::stoll(conn.QueryValue("SELECT count(*) FROM " + table));
  }

  const std::string app_ = file::JoinPath(prog_, "user/app.db");
  const std::string record_ = file::JoinPath(prog_, std::string("user/") + kHistoryFile);
};

TEST_F(RepeatRunTest, SecondImportOfTheSameDatabaseIsRefusedWithNothingWritten) {
  ASSERT_NO_FATAL_FAILURE(makePair(20, 0));
  fs::copy_file(app_, app_ + ".before");
  ToolResult first = motrek({"-ni"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const int64_t cars = count("cars");
  const auto before = checksums(dir_.path());
  ASSERT_TRUE(before.count(file::JoinPath("prog/user", kHistoryFile)));

  // Without -b, and with -b that would make its first backup of the imported target; and
  // from a copy of the old database elsewhere: the same content is the same database.
  fs::create_directory(dir_ / "copy");
  fs::copy_file(old_, dir_ / "copy/avto.db");
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"again", {"-db", old_, "-o", prog_, "-ni"}, "Повторный импорт без -b удвоил бы все записи"},
      {"first backup", {"-db", old_, "-o", prog_, "-b"}, "Резервная копия, сделанная сейчас"},
      {"a copy", {"-db", dir_ / "copy/avto.db", "-o", prog_}, "удвоил бы"},
  };
  for (const auto& c : cases) {
    auto state = checksums(dir_.path());
    ToolResult r = testing::RunTool(MOTREK_BINARY, c.args, dir_.path());
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, testing::kBanner) << c.name;
    EXPECT_NE(r.err.find("уже импортирована эта же БД"), std::string::npos) << c.name << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << r.err;
    // When and from what: the earlier run's old database by its path; and the deliberate
    // way on names the record.
    EXPECT_NE(r.err.find("из " + old_), std::string::npos) << c.name << r.err;
    EXPECT_NE(r.err.find("удалите или переименуйте файл " + record_), std::string::npos)
        << c.name << r.err;
    EXPECT_EQ(checksums(dir_.path()), state) << c.name;
  }
  fs::remove_all(dir_ / "copy");
  EXPECT_EQ(checksums(dir_.path()), before);
  EXPECT_EQ(count("cars"), cars);

  // The record alone decides nothing: renamed, or a link that leads nowhere, the target
  // still holds the records and says so.
  fs::rename(record_, record_ + ".old");
  for (bool link : {false, true}) {
    if (link && sys::IsPosix()) fs::create_symlink(dir_ / "nowhere.json", record_);
    ToolResult again = motrek({"-ni"});
    EXPECT_EQ(again.exit_code, 1) << again.err;
    EXPECT_NE(again.err.find("её записи есть в " + app_), std::string::npos) << again.err;
    EXPECT_EQ(count("cars"), cars);
  }
  fs::remove(record_);
  // The deliberate step: the target back to before the import, the import runs again.
  testing::WriteFile(app_, testing::ReadFile(app_ + ".before"));
  ToolResult deliberate = motrek({"-ni"});
  EXPECT_EQ(deliberate.exit_code, 0) << deliberate.err;
  EXPECT_EQ(count("cars"), cars);
}

TEST_F(RepeatRunTest, AnotherOldDatabaseIsImportedWithAWarningNamingTheEarlierOne) {
  ASSERT_NO_FATAL_FAILURE(makePair(20, 0));
  const std::string other = dir_ / "branch2/avto.db";
  ToolResult made =
      testing::RunTool(MOTREK_SAMPLE_BINARY, {"old", other, "--vehicles", "25"}, dir_.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(motrek({"-ni"}).exit_code, 0);
  const int64_t cars = count("cars");
  ToolResult second =
      testing::RunTool(MOTREK_BINARY, {"-db", other, "-o", prog_, "-ni"}, dir_.path());
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Предупреждение: в эту базу данных уже импортирована другая БД: "
                            "импорт начат "),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("из " + old_), std::string::npos) << second.out;
  EXPECT_GT(count("cars"), cars);
  EXPECT_EQ(ReadHistory(record_).imports.size(), 2u);
}

// -b brings the record back with the target: each rehearsal starts from the state before
// the first, and is never refused; a run without -b after them is, with the command that
// repeats the import safely.
TEST_F(RepeatRunTest, RestoreBringsTheRecordBackWithTheTarget) {
  ASSERT_NO_FATAL_FAILURE(makePair(20, 0));
  ASSERT_FALSE(fs::exists(record_));
  for (int run = 0; run < 3; ++run) {
    ToolResult r = motrek({"-b", "-ni"});
    ASSERT_EQ(r.exit_code, 0) << run << r.out << r.err;
    EXPECT_EQ(ReadHistory(record_).imports.size(), 1u) << run;
  }
  // The copy saved with the backup is the record before the first run: none.
  EXPECT_TRUE(ReadHistory(file::JoinPath(prog_, std::string("user/") + kBackupHistoryFile))
                  .imports.empty());
  ToolResult refused = motrek({"-ni"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(
      refused.err.find("(из резервной копии backup.db), запустите:\n  " +
                       std::string(MOTREK_BINARY) + " -db " + old_ + " -o " + prog_ + " -b -ni"),
      std::string::npos)
      << refused.err;
}

// What each kind of ending leaves the administrator to do: on the error stream and in the
// report, never in the log, whose last line stays the failure's.
TEST_F(RepeatRunTest, EachFailureSaysWhatStateTheTargetIsInAndWhatToRunNext) {
  ASSERT_NO_FATAL_FAILURE(makePair(20, 0));
  const std::string photos_cmd =
      std::string(MOTREK_BINARY) + " -db " + old_ + " -o " + prog_ + " -i";
  const std::string restart_cmd =
      std::string(MOTREK_BINARY) + " -db " + old_ + " -o " + prog_ + " -b";

  // Nothing written: the program directory holds no target.
  ToolResult none =
      testing::RunTool(MOTREK_BINARY, {"-db", old_, "-o", dir_ / "nowhere"}, dir_.path());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("Что дальше: Устраните причину ошибки. Этот запуск ничего не записал"),
            std::string::npos)
      << none.err;

  // The photos failed after the records: no photo database. -b makes the backup first.
  ToolResult photos = motrek({"-b"});
  EXPECT_EQ(photos.exit_code, 1);
  EXPECT_NE(photos.err.find("Что дальше: Устраните причину ошибки. Записи перенесены полностью, "
                            "фотографии и документы — не все"),
            std::string::npos)
      << photos.err;
  EXPECT_NE(photos.err.find("\n  " + photos_cmd + "\n"), std::string::npos) << photos.err;
  EXPECT_NE(photos.err.find("\n  " + restart_cmd + "\n"), std::string::npos) << photos.err;

  // The records failed half-way: the journal is gone from the old database.
  {
    db::Conn old = db::Conn::Open(old_, db::Conn::Mode::kReadWrite);
    old.Exec("DROP TABLE journal");
  }
  ToolResult half = motrek({"-b", "-ni"});
  EXPECT_EQ(half.exit_code, 1);
  // What it added, as measured in the target.
  EXPECT_NE(half.err.find("Что дальше: Устраните причину ошибки. База данных " + app_ +
                          " заполнена частично (добавлено строк: "),
            std::string::npos)
      << half.err;
  EXPECT_NE(half.err.find(", cars 25, "), std::string::npos) << half.err;
  EXPECT_NE(half.err.find("), импорт записей не закончен. Запустите импорт снова с ключом -b"),
            std::string::npos)
      << half.err;
  EXPECT_NE(half.err.find("\n  " + restart_cmd + " -ni\n"), std::string::npos) << half.err;
  const std::string log = ReadFile(dir_ / "motrek.log");
  EXPECT_TRUE(lastLine(log).starts_with("ОШИБКА: ")) << log;
  EXPECT_EQ(log.find("Что дальше"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "motrek-report.json").find("заполнена частично"), std::string::npos);

  // The same without a backup: the way on is the deliberate one. The target goes back to
  // before the import first, or the run would refuse a repeat of what it holds.
  testing::WriteFile(app_, testing::ReadFile(file::JoinPath(prog_, "user/backup.db")));
  fs::remove(file::JoinPath(prog_, "user/backup.db"));
  fs::remove(record_);
  ToolResult bare = motrek({"-ni"});
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_NE(bare.err.find("резервной копии motrek нет (запуск был без -b): верните " + app_ +
                          " к состоянию до импорта"),
            std::string::npos)
      << bare.err;
}

// Temporary files a killed run left beside "app.db" and the old database are removed by
// the next run, whatever it does; other files of like names stay.
TEST_F(RepeatRunTest, KilledRunsTemporaryFilesAreRemovedByTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  const std::vector<std::string> stale = {record_ + ".motrek-AbC123",
                                          dir_ / "motrek-report.json.motrek-xYz789",
                                          dir_ / "codes.json.motrek-q1w2e3"};
  const std::vector<std::string> kept = {record_ + ".motrek-toolong1",
                                         dir_ / "notes.motrek-AbC123"};
  for (const std::string& path : stale) testing::WriteFile(path, "left by a killed run");
  for (const std::string& path : kept) testing::WriteFile(path, "someone else's");
  ToolResult r = motrek({"-ni"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A record that cannot be read says nothing either way: the run puts it aside and asks the
// target. Holding the records, the target refuses a full run; with the photos alone (-i),
// what it holds of them is passed over, none stored twice. The dry run names the record.
TEST_F(RepeatRunTest, UnreadableRecordLeavesTheDecisionToTheTarget) {
  ASSERT_NO_FATAL_FAILURE(makePair(6, 8));
  ToolResult first = motrek({});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const int64_t cars = count("cars"), stored = count("storage");
  ASSERT_GT(stored, 0);

  const std::string damaged = "{\"imports\": [ {\"kind\": 1";
  testing::WriteFile(record_, damaged);
  ToolResult check = motrek({"-check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("запись об импортах " + record_ + " не прочитана"), std::string::npos)
      << check.out;
  EXPECT_EQ(testing::ReadFile(record_), damaged);

  ToolResult again = motrek({});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("её записи есть в " + app_), std::string::npos) << again.err;
  EXPECT_EQ(count("cars"), cars);

  fs::remove(record_);
  ToolResult photos = motrek({"-i"});
  EXPECT_EQ(photos.exit_code, 0) << photos.out << photos.err;
  EXPECT_NE(photos.out.find("Перенесено ранее, пропущено: "), std::string::npos) << photos.out;
  EXPECT_NE(photos.out.find("Импортировано фотографий: 0\r\n"), std::string::npos) << photos.out;
  EXPECT_EQ(count("storage"), stored);

  testing::WriteFile(record_, damaged);
  photos = motrek({"-i"});
  EXPECT_EQ(photos.exit_code, 0) << photos.out << photos.err;
  EXPECT_NE(photos.out.find("Предупреждение: запись об импортах " + record_ + " не прочитана"),
            std::string::npos)
      << photos.out;
  EXPECT_EQ(testing::ReadFile(record_ + ".unreadable"), damaged);
  EXPECT_EQ(count("storage"), stored);
}

}  // namespace
}  // namespace motrek
