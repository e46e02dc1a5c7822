// Runs of the built tool that the database engine, the disk or the system stops: the last
// line names the file, the stage and the old row and says what to do, with the engine's own
// words kept at its end; on a terminal the status line of the stage that failed stands just
// above it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using Json = nlohmann::json;

// `text` as a regular expression that matches exactly it.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class FailureRunTest : public testing::SamplePairTest {
 protected:
  // The tool (or `binary`, which runs it) on a pseudo-terminal, both streams on it; returns
  // the log's last line after checking what every failing run shows: exit code 1, that line
  // the only error line of the log, on the screen too, and just above it the status line of
  // the stage the report says failed, titled with its name.
  std::string failingRun(const std::string& binary, const std::vector<std::string>& args) {
    ToolResult r = testing::RunOnTerminal(binary, args, dir_.path(), 200, true);
    std::string log = ReadFile(dir_ / "motrek.log");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    size_t from = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    std::string last = log.substr(from == std::string::npos ? 0 : from + 1);
    EXPECT_TRUE(last.starts_with("ОШИБКА: ") && last.ends_with("\n")) << log;
    EXPECT_EQ(log.find("ОШИБКА: "), log.size() - last.size()) << "one error, the last line";
    last.pop_back();

    failure_ = Json::parse(ReadFile(dir_ / "motrek-report.json"))["run"]["failure"];
    stage_ = failure_["stage"];
    std::vector<std::string> screen = testing::Screen(r.err, 200);
    auto error = std::find(screen.begin(), screen.end(), last);
    EXPECT_NE(error, screen.end()) << r.err;
    above_ = error != screen.end() && error != screen.begin() ? *(error - 1) : "";
    // A stage with a status line has it just above the error; the preparation, which has
    // none, its own last line.
    if (!stage_.empty() && stage_ != "Подготовка") {
      EXPECT_TRUE(above_.starts_with("Этап ") &&
                  above_.find(". " + stage_ + ": ") != std::string::npos)
          << "the line above the error: " << above_;
    }
    return last;
  }

  std::string failingRun(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-db", old_, "-o", prog_};
    args.insert(args.end(), more.begin(), more.end());
    return failingRun(MOTREK_BINARY, args);
  }

  // Whether this process may run the tool in a mount namespace of its own, where a small or
  // read-only file system can stand in for a full or read-only disk.
  bool canMount() {
    if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) return false;
    std::filesystem::create_directory(dir_ / "probe");
    ToolResult probe =
        testing::RunTool("/usr/bin/unshare",
                         {"-m", "sh", "-c", "mount -t tmpfs tmpfs " + dir_ / "probe"}, dir_.path());
    return probe.exit_code == 0;
  }

  // The tool with the target program directory copied onto a file system of its own: of
  // `size` bytes (0: the default), or read-only once the copy is on it.
  std::string onOwnFileSystem(uint64_t size, bool read_only) {
    std::filesystem::create_directory(mnt_);
    std::string command = "mount -t tmpfs " +
                          (size > 0 ? "-o size=" + std::to_string(size) + " " : "") + "tmpfs " +
                          mnt_ + " && cp -a " + prog_ + "/. " + mnt_ + "/" +
                          (read_only ? " && mount -o remount,ro " + mnt_ : "") + " && exec " +
                          MOTREK_BINARY + " -db " + old_ + " -o " + mnt_ + " -ni";
    return failingRun("/usr/bin/unshare", {"-m", "sh", "-c", command});
  }

  Json failure_;       // the report's run.failure
  std::string stage_;  // the failing stage, as the report names it
  std::string above_;  // the screen's line above the error
  const std::string app_ = prog_ + "/user/app.db";
  const std::string mnt_ = dir_ / "mnt";
};

// The application reads the target in the middle of the import, from just before the first
// table's last commit on: the commit waits (in a build for tests, 0.3 s), then gives up,
// and the line says to close «Колеон».
TEST_F(FailureRunTest, TargetReadByTheApplicationDuringTheImport) {
  if (!sys::fault::Built()) GTEST_SKIP() << "places the read at a test point of a build for tests";
  ASSERT_NO_FATAL_FAILURE(makePair(30, 0));
  const std::string pause = dir_ / "pause";
  sys::SetEnv("MOTREK_FAULT_HOLD_AT", "commit 1");
  sys::SetEnv("MOTREK_FAULT_HOLD", pause);
  sys::SetEnv("MOTREK_FAULT_TARGET_WAIT_MS", "300");
  // The application's read begins where the run stops, and lasts until the run has ended.
  std::atomic<bool> ended{false};
  std::optional<db::Conn> reader;
  std::thread application([&] {
    if (testing::WaitForPause(pause, [&] { return ended.load(); }).empty()) return;
    reader.emplace(db::Conn::Open(app_, db::Conn::Mode::kReadOnly));
    reader->Exec("BEGIN");
    reader->QueryValue("SELECT count(*) FROM cars");
    testing::Resume(pause);
  });
  std::string line = failingRun(MOTREK_BINARY, {"-db", old_, "-o", prog_, "-ni"});
  ended = true;
  application.join();
  sys::UnsetEnv("MOTREK_FAULT_HOLD_AT");
  sys::UnsetEnv("MOTREK_FAULT_HOLD");
  sys::UnsetEnv("MOTREK_FAULT_TARGET_WAIT_MS");
  ASSERT_TRUE(reader.has_value()) << "the run stopped where the application reads";
  EXPECT_EQ(stage_, "Импорт таблицы cars");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex("ОШИБКА: целевая база данных " + literal(app_) + R"( \(этап «)" + literal(stage_) +
                 R"(»(, таблица \w+)?(, старая запись id \d+)?\) занята другой программой: )"
                 "закройте «Колеон» и другие программы, открывшие " +
                 literal(app_) +
                 R"(, и запустите импорт снова \(database is locked\)(; вместе с ней .*)?)")))
      << line;
}

// The old table lacks a column the import reads: which database, which table, which column.
TEST_F(FailureRunTest, OldTableLackingAColumn) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  db::Conn::Open(old_, db::Conn::Mode::kReadWrite).Exec("ALTER TABLE journal DROP COLUMN cost");
  EXPECT_EQ(failingRun({"-ni"}),
            "ОШИБКА: в исходной базе данных " + old_ +
                " (этап «Импорт таблицы journal») нет столбца cost в таблице journal: исходная "
                "база — другой версии или не база «Тракстан» (no such column: cost)");
  EXPECT_EQ(stage_, "Импорт таблицы journal");
  EXPECT_EQ(failure_["code"], "run.schema_mismatch");
  EXPECT_EQ(failure_["column"], "cost");
}

// The disk of the target fills up during the import: how much is left, and where.
TEST_F(FailureRunTest, DiskOfTheTargetFull) {
  if (!canMount()) GTEST_SKIP() << "needs the superuser and a mount namespace";
  ASSERT_NO_FATAL_FAILURE(makePair(300, 0));
  auto size = std::filesystem::file_size(app_) + 96 * 1024;
  std::string line = onOwnFileSystem(size, false);
  ASSERT_FALSE(stage_.empty());
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex("ОШИБКА: не хватило места для записи: целевая база данных " +
                 literal(mnt_ + "/user/app.db") + R"( \(этап «)" + literal(stage_) +
                 R"(»(, таблица \w+)?(, старая запись id \d+)?\); в каталоге )" +
                 literal(mnt_ + "/user") +
                 R"( свободно [0-9,]+ (байт|КБ); освободите место на этом диске и )"
                 R"(запустите импорт снова \(database or disk is full\)(; вместе с ней .*)?)")))
      << line;
}

// The target lies on a disk mounted read-only: which file, which directory.
TEST_F(FailureRunTest, TargetOnAReadOnlyDisk) {
  if (!canMount()) GTEST_SKIP() << "needs the superuser and a mount namespace";
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  std::string line = onOwnFileSystem(0, true);
  const std::string user = mnt_ + "/user";
  EXPECT_TRUE(std::regex_match(
      line, std::regex("ОШИБКА: " + literal(user + "/motrek-imports.json") +
                       R"( \(этап «Подготовка»\): диск каталога )" + literal(user) +
                       " доступен только для чтения; перенесите базы на диск, доступный для "
                       R"(записи \(create .*: Read-only file system\))")))
      << line;
  EXPECT_EQ(failure_["code"], "run.read_only");
  EXPECT_EQ(above_, "Импорт в " + user + "/app.db");
}

// A photo the codec cannot read is no failure of the run: its warning names the old table,
// the photo database and the attachment as the old program shows it, says in Russian what is
// wrong, as the report does, keeps the codec's own words, and tells where its bytes were
// kept.
TEST_F(FailureRunTest, PhotoTheCodecCannotRead) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 6));
  ToolResult r = motrek({});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Json failed = Json::parse(ReadFile(dir_ / "motrek-report.json"))["attachments"]["failed"];
  ASSERT_EQ(failed.size(), 1u) << "the sample holds one broken JPEG";
  const std::string reason = failed[0]["reason"], table = failed[0]["table"];
  EXPECT_NE(failed[0]["code"], "photo.unreadable") << "a cause it knows: " << reason;
  const std::string id = failed[0]["id"];
  db::Conn photos = db::Conn::Open(photo_, db::Conn::Mode::kReadOnly);
  db::Rows row = photos.Query("SELECT name, srcfile, data FROM " + table + " WHERE id = ?", {id});
  ASSERT_TRUE(row.Next());
  const std::string title = sys::DecodeWindows1251ToUTF8(row.Bytes(0));
  const std::string source = sys::DecodeWindows1251ToUTF8(row.Bytes(1));
  ASSERT_FALSE(title.empty() || source.empty()) << "the sample names its photos";
  const std::string kept =
      dir_ / ("motrek-failed-attachments/" + table + "-" + id + "-" + title + ".jpg");
  const std::string warning = "Предупреждение: id " + id + ": таблица " + table + " базы данных " +
                              photo_ + ", «" + title + "», исходный файл " + source + ": " +
                              failed[0]["text"].get<std::string>() + " (" + reason +
                              "). Файл сохранён как " + kept + ": его можно приложить вручную\r\n";
  EXPECT_NE(r.out.find("\r\n" + warning), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(kept), row.Bytes(2));
  // The report says the same of it, the kept file relative to the old database's directory.
  EXPECT_EQ(failed[0]["title"], title);
  EXPECT_EQ(failed[0]["source_file"], source);
  EXPECT_EQ(failed[0]["kept_as"],
            "motrek-failed-attachments/" + table + "-" + id + "-" + title + ".jpg");
  EXPECT_EQ(failed[0]["keep_error"], nullptr);
}

}  // namespace
}  // namespace motrek
