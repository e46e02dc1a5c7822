// The step a run advises after it ends, tried as an administrator makes the usual mistakes: the
// advice follows from what the target holds at the end, never tells to restore or delete after
// a run that wrote nothing, and gives the hint the dry run gives for the same blocker.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cmd/motrek/history/history.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AdviceTest : public testing::SamplePairTest {
 protected:
  void sql(const std::string& path, const std::string& text) {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    conn.Exec(text);
  }
  Json report() const { return Json::parse(ReadFile(dir_ / "motrek-report.json")); }
  std::string nextStep() const { return report()["run"]["next_step"]; }
  ToolResult run(const std::vector<std::string>& args) {
    return RunTool(MOTREK_BINARY, args, dir_.path());
  }
  // Runs the tool on the pair as motrek does, with `env` set for this run alone (the fault
  // injection's, pkg/sys/fault.h).
  ToolResult motrekWith(const std::vector<std::string>& more,
                        const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), more.begin(), more.end());
    return testing::RunToolWith(MOTREK_BINARY, all, dir_.path(), env);
  }
  // The command the advice names, as the tool spells it.
  std::string command(const std::string& db, const std::string& o, const std::string& tail) {
    return std::string(MOTREK_BINARY) + " -db " + db + " -o " + o + tail;
  }

  const std::string user_ = file::JoinPath(prog_, "user");
  const std::string app_ = file::JoinPath(user_, "app.db");
  const std::string record_ = file::JoinPath(user_, kHistoryFile);
};

// Nothing is restored or deleted after a run that wrote nothing: the text says the target is
// as it was, the record holds no import of it, and the same command then runs.
TEST_F(AdviceTest, RunThatWroteNothingSaysSoAndIsNotRefusedAfterwards) {
  ASSERT_NO_FATAL_FAILURE(makePair(10, 0));
  // The target takes no row at all: the first write of the import fails.
  std::vector<std::string> tables;
  {
    db::Conn conn = db::Conn::Open(app_, db::Conn::Mode::kReadWrite);
    db::Rows rows = conn.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (rows.Next()) tables.push_back(rows.Bytes(0));
    for (const std::string& t : tables) {
      conn.Exec("CREATE TRIGGER refuse_" + t + " BEFORE INSERT ON \"" + t +
                "\" BEGIN SELECT RAISE(ABORT, 'нет'); END");
    }
  }
  const std::string before = ReadFile(app_);
  ToolResult r = motrek({"-ni"});
  ASSERT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(ReadFile(app_) == before) << "app.db changed";
  const std::string expected =
      "Устраните причину ошибки. Этот запуск ничего не записал: База "
      "данных " +
      app_ + " осталась как была. Запустите ту же команду снова:\n  " +
      command(old_, prog_, " -ni");
  EXPECT_EQ(nextStep(), expected);
  EXPECT_EQ(r.err, "Что дальше: " + expected + "\n");
  for (const char* harmful : {"верните", "удалите", "восстановлена", "заполнена"}) {
    EXPECT_FALSE(contains(r.err, harmful)) << harmful;
  }
  EXPECT_TRUE(ReadHistory(record_).imports.empty()) << ReadFile(record_);

  for (const std::string& t : tables) sql(app_, "DROP TRIGGER refuse_" + t);
  ToolResult again = motrek({"-ni"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

// A wrong -o: the import ends with the line it always had, and its next step gives the -o that
// the dry run names, in a command; the dry run lists that one problem alone.
TEST_F(AdviceTest, WrongProgramDirectoryGetsTheRightOne) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  ToolResult r = run({"-db", old_, "-o", user_});
  ASSERT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.out, "ОШИБКА: Файл базы данных не существует в директории " + user_))
      << r.out;
  EXPECT_EQ(r.err,
            "Что дальше: Устраните причину ошибки. Этот запуск ничего не записал: "
            "Целевая база данных осталась как была. База данных есть в директории " +
                prog_ + ": укажите её в -o. Запустите:\n  " + command(old_, prog_, "") + "\n");

  ToolResult c = run({"-db", old_, "-o", user_, "-check"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_TRUE(contains(c.out,
                       "Проблемы: 1\n  ОШИБКА: Файл базы данных не существует в "
                       "директории " +
                           user_))
      << c.out;
  EXPECT_TRUE(contains(c.out, "; база данных есть в директории " + prog_ + ": укажите -o " + prog_ +
                                  "\nИмпорт остановится с ошибкой\n"))
      << c.out;
  EXPECT_FALSE(contains(c.out, "целевая БД")) << c.out;
}

// The photo database, or another program's database, given as -db: refused before the backup
// and the record, the photo file with the name of the records' database beside it.
TEST_F(AdviceTest, WrongOldDatabaseIsRefusedBeforeAnythingIsMade) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 4));
  const std::string other = dir_ / "other.db";
  sql(other, "CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL)");
  const struct {
    std::string db, says, next;
  } cases[] = {
      {photo_,
       "ОШИБКА: Исходная БД " + photo_ +
           " — это база фотографий программы \"Тракстан\", а не её база данных. Укажите в -db "
           "базу данных " +
           old_,
       "В -db нужна база данных " + old_ + ", а не база фотографий. Запустите:\n  " +
           command(old_, prog_, " -b")},
      {other,
       "ОШИБКА: Исходная БД " + other + " не похожа на базу данных \"Тракстан\": в ней нет 8 из 8",
       "Укажите в -db файл базы данных программы \"Тракстан\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    ToolResult r = run({"-db", c.db, "-o", prog_, "-b"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    EXPECT_FALSE(fs::exists(file::JoinPath(user_, "backup.db")));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(r.err.ends_with(c.next + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "ничего не записал")) << r.err;
    ToolResult dry = run({"-db", c.db, "-o", prog_, "-check"});
    EXPECT_TRUE(contains(dry.out, "  " + c.says)) << dry.out;
  }
}

// -i before any full import: the advice is the full import, not the same -i.
TEST_F(AdviceTest, PhotosAloneBeforeAnyFullImportPointAtTheFullImport) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 4));
  ToolResult r = motrek({"-i"});
  ASSERT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("полного импорта этой БД ещё не было: запустите его. Запустите:\n  " +
                              command(old_, prog_, "") + "\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, " -i\n")) << r.err;
}

// After -ni the photos are still to move: the run's own report says so with -i, and a full run
// after it is refused with the same -i.
TEST_F(AdviceTest, PhotosLeftOutByNiAreNamedWithTheCommandThatMovesThem) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 4));
  ToolResult ni = motrek({"-ni"});
  ASSERT_EQ(ni.exit_code, 0) << ni.out;
  const std::string photos = command(old_, prog_, " -i");
  EXPECT_TRUE(contains(nextStep(), "фотографии и документы ещё нет: запуск был с ключом -ni"))
      << nextStep();
  EXPECT_TRUE(nextStep().ends_with(":\n  " + photos)) << nextStep();
  EXPECT_TRUE(contains(ni.err, "Что дальше: Записи перенесены")) << ni.err;
  const std::string page = ReadFile(dir_ / "motrek-report.html");
  EXPECT_FALSE(contains(page, "ничего, перенос закончен")) << page;
  EXPECT_TRUE(contains(page, photos)) << page;

  ToolResult full = motrek({});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_TRUE(contains(full.err,
                       "Фотографии и документы этой БД ещё не перенесены. Чтобы "
                       "перенести их (записи не повторяются), запустите:\n  " +
                           photos + "\n"))
      << full.err;
  ToolResult moved = motrek({"-i"});
  EXPECT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_EQ(nextStep(), "");
}

// Failures before the log exists are worded in Russian with what to do, under the date and
// time of the fatal report.
TEST_F(AdviceTest, FailuresBeforeTheLogAreWordedInRussianWithTheirRemedy) {
  if (!sys::IsPosix()) GTEST_SKIP() << "the system's own failure for each case is a POSIX one";
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  const std::string log = dir_ / "motrek.log";
  const struct {
    std::string name;
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {"a directory where the log goes", [&] { fs::create_directory(log); },
       log + " — каталог, а нужен файл: переименуйте или удалите его ("},
      {"a link where the log goes",
       [&] {
         fs::remove_all(log);
         fs::create_symlink(dir_ / "elsewhere.log", log);
       },
       log + " — символическая ссылка, а импорт пишет только в свои файлы: удалите ссылку или "
             "укажите другой каталог ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ToolResult r = motrek({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
        << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
}

// A backup that fails on a full disk names backup.db itself, never the temporary file it is
// written through, and says what to do.
TEST_F(AdviceTest, BackupFailureNamesTheRealFile) {
  if (!sys::fault::Built()) GTEST_SKIP() << "places the full disk by fault injection";
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  ToolResult r = motrekWith({"-b"}, {{"MOTREK_FAULT", "write:1:enospc:backup.db"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
      << r.err;
  EXPECT_TRUE(contains(r.err, "не хватило места для записи")) << r.err;
  EXPECT_TRUE(contains(r.err, file::JoinPath(user_, "backup.db"))) << r.err;
  EXPECT_FALSE(contains(r.err, ".motrek-")) << r.err;
  EXPECT_TRUE(contains(r.err, "освободите место")) << r.err;
}

// A first backup that met "app.db" held by the application: the target is as it was, and the
// report's next step says so rather than to restore or delete anything.
TEST_F(AdviceTest, BackupThatMetALockedTargetWroteNothing) {
  if (!sys::fault::Built()) GTEST_SKIP() << "places the other program's lock by fault injection";
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  const std::string before = ReadFile(app_);
  // Held from the run's first look at the target after its log is open (its checks before
  // the log read it unhindered, as they do while the application merely has it open).
  ToolResult r = motrekWith(
      {"-b"}, {{"MOTREK_FAULT", "lock:4+:busy:app.db"}, {"MOTREK_FAULT_TARGET_WAIT_MS", "200"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ReadFile(app_) == before) << "app.db changed";
  EXPECT_EQ(nextStep(), "Устраните причину ошибки. Этот запуск ничего не записал: База данных " +
                            app_ + " осталась как была. Запустите ту же команду снова:\n  " +
                            command(old_, prog_, " -b"));
}

// A run killed in its import leaves the report it wrote at its start: it claims no outcome and
// no reconciliation, and names the same command, which looks at the target before it writes.
TEST_F(AdviceTest, KilledRunLeavesAReportThatClaimsNothing) {
  if (!sys::fault::Built()) GTEST_SKIP() << "places the kill by fault injection";
  ASSERT_NO_FATAL_FAILURE(makePair(20, 0));
  ToolResult r = motrekWith({"-b"}, {{"MOTREK_FAULT", "write:5:kill:app.db"}});
  EXPECT_NE(r.exit_code, 0);
  Json j = report();
  EXPECT_EQ(j["run"]["outcome"], "running");
  EXPECT_TRUE(j["run"]["reconciliation_sound"].is_null());
  EXPECT_TRUE(nextStep().ends_with("скажет, что делать:\n  " + command(old_, prog_, " -b")))
      << nextStep();
  EXPECT_FALSE(contains(nextStep(), "заполнена частично")) << nextStep();
  const std::string page = ReadFile(dir_ / "motrek-report.html");
  EXPECT_FALSE(contains(page, "Сверка сошлась"));
  EXPECT_FALSE(contains(page, "Ни одна строка не пропущена"));
}

}  // namespace
}  // namespace motrek
