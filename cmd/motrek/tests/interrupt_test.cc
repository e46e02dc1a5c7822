// Runs of the built tool that a signal stops: what the console, the log and the target hold
// afterwards, and that a rerun with -b ends as a clean run does.

#include "cmd/motrek/run/interrupt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "cmd/motrek/tests/report_fields_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

const std::string kJournalCopy = "Импорт таблицы journal\r\n";

enum class Inherit { kDefault, kIgnored };

// A hold at the start of every write transaction on the target.
const std::string kEveryTransaction = "create:1+:hold:app.db-journal";

// What a test names to stop a run: the interruption a user gives from outside (SIGINT on
// POSIX systems, a Ctrl-Break event on Windows), a POSIX signal by its name, or a kill.
const std::string kOutside(sys::testing::OutsideInterruptName());
const std::string kKill = "SIGKILL";
const std::string kNoInterruption =
    "the system delivered no interruption to the tool (a Windows test process with no console)";

struct Signalled : ToolResult {
  bool tried = false;  // the moment to stop the run came
  bool sent = false;   // and the system delivered what stops it
};

// Runs `binary` with `args` in `cwd`, held at each of its points that `hold_at` names
// ("create:1+:hold:app.db-journal", pkg/sys/fault.h); at the first where its output holds
// `marker` and `ready` says so, stops it as `stop` names. `inherit` is what the tool starts
// with for that signal. The error stream is dropped. An outside interruption that the system
// could not deliver is followed by a kill, and the caller skips its test.
Signalled runSignalled(const std::string& binary, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& hold_at,
                       const std::string& marker, const std::function<bool()>& ready,
                       const std::string& stop, Inherit inherit) {
  if (!sys::fault::Built()) {
    ADD_FAILURE() << "places its stop by fault injection, which this build has not";
    return {};
  }
  const std::string held = file::JoinPath(cwd, "held");
  sys::testing::ChildOptions options;
  options.out = sys::testing::ChildStream::kFile;
  options.env = {{"MOTREK_FAULT", hold_at}, {"MOTREK_FAULT_HOLD", held}};
  if (inherit == Inherit::kIgnored) options.ignored_signals = {stop};
  sys::testing::Child child(binary, args, cwd, options);
  Signalled result;
  result.tried = sys::testing::ActAtHolds(child, held, [&] {
    if (child.Output().find(marker) == std::string::npos || !ready()) return false;
    if (stop == kKill) {
      child.Kill();
      result.sent = true;
    } else if (stop == kOutside) {
      result.sent = child.Interrupt();
      if (!result.sent) child.Kill();
    } else {
      result.sent = child.Signal(stop);
    }
    return true;
  });
  result.exit_code = child.Wait();
  result.out = child.Output();
  EXPECT_TRUE(result.tried) << "the signal was never sent; the run printed:\n" << result.out;
  EXPECT_TRUE(!result.tried || result.sent || stop == kOutside) << stop << " could not be sent";
  return result;
}

std::string lastLine(const std::string& text) {
  size_t end = text.size() > 0 ? text.size() - 1 : 0;
  size_t start = text.rfind('\n', end > 0 ? end - 1 : 0);
  return start == std::string::npos ? text : text.substr(start + 1);
}

class InterruptTest : public ::testing::Test {
 protected:
  void makePair(int vehicles, int photos = 0) {
    ToolResult made = testing::MakeSamplePair(kSample, prog_, old_, vehicles, photos, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // Runs the records import with -b and stops it as `stop` names once the journal copy has begun
  // and, with `committed`, once some of its rows have been committed.
  Signalled signalledRun(const std::string& stop, Inherit inherit, bool committed = false) {
    auto ready = [&] { return !committed || count("SELECT count(*) FROM journal") > 0; };
    return runSignalled(kTool, args({"-b", "-ni"}), dir_.path(), kEveryTransaction, kJournalCopy,
                        ready, stop, inherit);
  }

  // How a run that prints only at its end (-check, -verify) ends when `sig` comes.
  struct EndOnSignal {
    std::string sig;
    Inherit inherit;
    int exit_code;
    std::string out;  // the whole console; "" for a run that goes on to its verdict
    bool posix;       // a POSIX signal, or one the run starts with ignored
  };

  // Runs the tool with `mode`, held at every lock it takes on a database it reads, once for
  // each of the `cases` this system has, and stops it there by the case's signal: it ends as
  // the case says, a run that goes on with `verdict`; `left` checks what the run left.
  void endEachOnSignal(const std::string& mode, const std::vector<EndOnSignal>& cases,
                       const std::string& verdict,
                       const std::function<void(const EndOnSignal&)>& left) {
    for (const EndOnSignal& c : cases) {
      if (c.posix && !sys::IsPosix()) continue;
      Signalled r = runSignalled(
          kTool, args({mode}), dir_.path(), "lock:1+:hold", kBanner, [] { return true; }, c.sig,
          c.inherit);
      if (!r.sent) GTEST_SKIP() << kNoInterruption;
      EXPECT_EQ(r.exit_code, c.exit_code) << c.sig << r.out;
      if (c.out.empty()) {
        EXPECT_TRUE(r.out.ends_with(verdict)) << r.out;
      } else {
        EXPECT_EQ(r.out, c.out);
      }
      left(c);
    }
  }

  std::string log() const { return ReadFile(dir_ / "motrek.log"); }

  std::string value(const std::string& sql) const {
    db::Conn conn = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
    return conn.QueryValue(sql);
  }
  int64_t count(const std::string& sql) const { return std::stoll(value(sql)); }

  TempDir dir_;
  const std::string old_ = dir_ / "avto.db";
  const std::string prog_ = dir_ / "prog";
  const std::string app_ = file::JoinPath(prog_, "user/app.db");
};

TEST_F(InterruptTest, SigintInATableCopyKeepsItsRowsAndARerunEndsAsACleanRun) {
  // 36,000 journal rows: the copy is still going when the first of them have been committed,
  // and the signal comes then.
  ASSERT_NO_FATAL_FAILURE(makePair(1000));
  // The clean run saves the untouched target as "backup.db"; every later -b run starts from it.
  ToolResult clean = RunTool(kTool, args({"-b", "-ni"}), dir_.path());
  ASSERT_EQ(clean.exit_code, 0) << clean.out;
  const std::string clean_log = log(), clean_tables = DumpTables(app_);
  const std::string clean_codes = ReadFile(dir_ / "codes.json");
  const int64_t journal_rows = count("SELECT count(*) FROM journal");
  const int64_t cars_rows = count("SELECT count(*) FROM cars");
  std::filesystem::remove(dir_ / "codes.json");

  Signalled stopped = signalledRun(kOutside, Inherit::kDefault, true);
  if (!stopped.sent) GTEST_SKIP() << kNoInterruption;
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.out, kBanner + log());
  const std::string stopped_log = log();
  EXPECT_EQ(lastLine(stopped_log), "ОШИБКА: Импорт прерван сигналом " + kOutside + "\n");
  EXPECT_TRUE(
      stopped_log.ends_with(kJournalCopy + "ОШИБКА: Импорт прерван сигналом " + kOutside + "\n"))
      << stopped_log;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "codes.json"));
  // The report says the run was interrupted, by which signal, and that -b starts it over.
  nlohmann::json report = nlohmann::json::parse(ReadFile(dir_ / "motrek-report.json"));
  std::vector<std::string> fields = testing::kReportFieldsAlways;
  fields.insert(fields.end(), testing::kReportFieldsFailed.begin(),
                testing::kReportFieldsFailed.end());
  testing::ExpectDocumentedReport(report, fields);
  EXPECT_EQ(report["run"]["outcome"], "failed");
  EXPECT_EQ(report["run"]["verdict"], "interrupted");
  EXPECT_EQ(report["run"]["interrupted_by"], kOutside);
  EXPECT_EQ(report["run"]["failure"]["code"], "run.interrupted");
  EXPECT_EQ(report["run"]["reconciliation_sound"], true);
  EXPECT_NE(report["run"]["next_step"].get<std::string>().find("снова с ключом -b"),
            std::string::npos);
  EXPECT_EQ(report["stages"].back()["ended"], false);
  const std::string page = ReadFile(dir_ / "motrek-report.html");
  EXPECT_NE(page.find("<h2>Импорт прерван сигналом " + kOutside + "</h2>"), std::string::npos);
  // The rows written before the signal are there, as one unbroken run of identifiers; the
  // tables copied before the journal are whole.
  int64_t kept = count("SELECT count(*) FROM journal");
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, journal_rows);
  EXPECT_EQ(count("SELECT max(id) - min(id) + 1 FROM journal"), kept);
  EXPECT_EQ(count("SELECT count(*) FROM cars"), cars_rows);
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");

  ToolResult rerun = RunTool(kTool, args({"-b", "-ni"}), dir_.path());
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
  std::string want_log = clean_log;
  want_log.replace(want_log.find("Создание резервной копии"),
                   std::string("Создание резервной копии").size(),
                   "Восстановление из резервной копии");
  EXPECT_EQ(log(), want_log);
  EXPECT_EQ(DumpTables(app_), clean_tables);
  EXPECT_EQ(ReadFile(dir_ / "codes.json"), clean_codes);
}

// Each of the three signals stops the run alike; a signal ignored at the start, as under
// nohup, stays ignored and the run ends as usual.
TEST_F(InterruptTest, EachSignalStopsTheRunUnlessItWasIgnored) {
  if (!sys::IsPosix())
    GTEST_SKIP() << "sends POSIX signals, and ignores one, which Windows has not";
  ASSERT_NO_FATAL_FAILURE(makePair(300));
  const struct {
    std::string sig;
    Inherit inherit;
    int exit_code;
    std::string last;
  } cases[] = {
      {"SIGTERM", Inherit::kDefault, 1, "ОШИБКА: Импорт прерван сигналом SIGTERM\n"},
      {"SIGHUP", Inherit::kDefault, 1, "ОШИБКА: Импорт прерван сигналом SIGHUP\n"},
      {"SIGINT", Inherit::kIgnored, 0, "Импорт данных закончен!\r\n"},
  };
  for (const auto& c : cases) {
    ToolResult r = signalledRun(c.sig, c.inherit);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.sig;
    EXPECT_EQ(r.out, kBanner + log()) << c.sig;
    EXPECT_EQ(lastLine(log()), c.last) << c.sig;
  }
}

// The dry run prints its figures only at its end, so a check that is stopped has nothing
// true to say: it ends at once with exit code 1 and a line saying so, never with a verdict.
// An ignored signal stays ignored and the check ends as usual. Where POSIX signals are not
// (Windows), the interruption from outside alone is tried.
TEST_F(InterruptTest, EachSignalEndsTheDryRunAtOnceUnlessItWasIgnored) {
  // Photos to decode keep the check going until the signal comes.
  ASSERT_NO_FATAL_FAILURE(makePair(40, 120));
  endEachOnSignal(
      "-check",
      {
          {kOutside, Inherit::kDefault, 1,
           kBanner + "Проверка прервана сигналом " + kOutside + "\n", false},
          {"SIGTERM", Inherit::kDefault, 1, kBanner + "Проверка прервана сигналом SIGTERM\n", true},
          {"SIGHUP", Inherit::kDefault, 1, kBanner + "Проверка прервана сигналом SIGHUP\n", true},
          {"SIGINT", Inherit::kIgnored, 0, "", true},
      },
      "Проблем нет: импорт завершится\n",
      [&](const EndOnSignal&) { EXPECT_FALSE(std::filesystem::exists(dir_ / "motrek.log")); });
}

// The verification, too, prints only at its end: stopped, it ends at once with exit code 1
// and a line saying so, and writes no report. An ignored signal stays ignored and the
// verification ends with its verdict.
TEST_F(InterruptTest, EachSignalEndsTheVerificationAtOnceUnlessItWasIgnored) {
  // Photos whose image work is done again keep the verification going until the signal.
  ASSERT_NO_FATAL_FAILURE(makePair(40, 120));
  ToolResult import = RunTool(kTool, args({}), dir_.path());
  ASSERT_EQ(import.exit_code, 0) << import.out << import.err;
  endEachOnSignal("-verify",
                  {
                      {kOutside, Inherit::kDefault, 1,
                       kBanner + "Проверка переноса прервана сигналом " + kOutside + "\n", false},
                      {"SIGTERM", Inherit::kDefault, 1,
                       kBanner + "Проверка переноса прервана сигналом SIGTERM\n", true},
                      {"SIGINT", Inherit::kIgnored, 0, "", true},
                  },
                  "Проверка переноса: расхождений нет\n", [&](const EndOnSignal& c) {
                    if (!c.out.empty()) {
                      EXPECT_FALSE(std::filesystem::exists(dir_ / "motrek-verify.json")) << c.sig;
                    }
                  });
}

// What the transfer leaves in the target: the attachment rows (a stored file's time left
// out, as it is the time of its storing) and every file of the storage with its length.
std::string attachments(const std::string& app, const std::string& storage) {
  db::Conn conn = db::Conn::Open(app, db::Conn::Mode::kReadOnly);
  std::string out;
  for (const char* sql :
       {"SELECT id,tbl,col,iditem,name,size,mime,preview,unit,offset FROM storage",
        "SELECT * FROM doccars", "SELECT * FROM docworkers"}) {
    out += std::string("[") + sql + "]\n";
    db::Rows rows = conn.Query(std::string(sql) + " ORDER BY rowid");
    while (rows.Next()) {
      for (int i = 0; i < rows.ColumnCount(); ++i) out += (i ? "|" : "") + rows.Bytes(i);
      out += "\n";
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(sys::FsPath(storage))) {
    out += sys::Utf8Path(e.path().lexically_relative(sys::FsPath(storage))) + " " +
           (e.is_directory() ? "dir" : std::to_string(e.file_size())) + "\n";
  }
  return out;
}

// A transfer of photos and documents killed, or stopped by an interruption, and then finished
// with -i stores every attachment exactly once: the target ends as an uninterrupted run left
// it. The stop is placed at the write of the middle attachment into the storage, its batches
// committing every few statements: some are committed by then, and the last is not.
TEST_F(InterruptTest, PhotosStoppedAndFinishedWithIStoreEachAttachmentOnce) {
  if (!sys::fault::Built()) GTEST_SKIP() << "places its stop by fault injection";
  ASSERT_NO_FATAL_FAILURE(makePair(40, 120));
  const std::string storage = file::JoinPath(prog_, "user/storage");
  const std::pair<std::string, std::string> batch = {"MOTREK_FAULT_BATCH", "8"};
  ToolResult clean = testing::RunToolWith(kTool, args({"-b"}), dir_.path(), {batch});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  const std::string want = attachments(app_, storage);
  const int64_t stored = count("SELECT count(*) FROM storage");
  const std::string middle = "write:" + std::to_string(stored / 2) + ":";
  const std::string held = dir_ / "held";
  // The kill first: where the system cannot deliver the interruption, the test skips after it.
  for (const std::string& sig : {kKill, kOutside}) {
    // The -b run restores the target and its storage to the state before the first.
    ToolResult stopped;
    if (sig == kKill) {
      stopped = testing::RunToolWith(kTool, args({"-b"}), dir_.path(),
                                     {batch, {"MOTREK_FAULT", middle + "kill:.unit"}});
    } else {
      sys::testing::ChildOptions options;
      options.out = sys::testing::ChildStream::kFile;
      options.env = {batch, {"MOTREK_FAULT", middle + "hold:.unit"}, {"MOTREK_FAULT_HOLD", held}};
      sys::testing::Child child(kTool, args({"-b"}), dir_.path(), options);
      ASSERT_TRUE(sys::testing::WaitForPath(child, held)) << child.Output();
      bool sent = child.Interrupt();
      if (!sent) child.Kill();
      stopped.exit_code = child.Wait();
      stopped.out = child.Output();
      if (!sent) GTEST_SKIP() << kNoInterruption;
      EXPECT_EQ(lastLine(log()), "ОШИБКА: Импорт прерван сигналом " + kOutside + "\n");
      // What to do next, in the report as on the error stream.
      std::string report = ReadFile(dir_ / "motrek-report.json");
      EXPECT_NE(report.find("Чтобы докончить их перенос (уже перенесённые не повторяются), "
                            "запустите motrek с теми же -db и -o и ключом -i:"),
                std::string::npos)
          << report;
    }
    EXPECT_NE(stopped.exit_code, 0) << sig;
    const int64_t kept = count("SELECT count(*) FROM storage");
    EXPECT_GT(kept, 0) << sig << ": no batch committed before the stop";
    EXPECT_LT(kept, stored) << sig << ": the transfer ended before the stop";
    ToolResult rest = RunTool(kTool, args({"-i"}), dir_.path());
    EXPECT_EQ(rest.exit_code, 0) << sig << rest.out << rest.err;
    EXPECT_NE(rest.out.find("Перенесено ранее, пропущено: "), std::string::npos) << sig << rest.out;
    EXPECT_EQ(attachments(app_, storage), want) << sig;
    // Once more: everything is there already.
    ToolResult again = RunTool(kTool, args({"-i"}), dir_.path());
    EXPECT_EQ(again.exit_code, 0) << sig << again.out << again.err;
    EXPECT_NE(again.out.find("Импортировано фотографий: 0\r\n"), std::string::npos) << again.out;
    EXPECT_EQ(attachments(app_, storage), want) << sig;
  }
}

}  // namespace
}  // namespace motrek
