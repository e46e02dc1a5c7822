// Runs of the built tool with -b: rehearsals that leave the storage as they found it, a
// damaged backup, a full disk during the copy, and the report of a run that never ended.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

// Every file under `root` with its length, and every directory.
std::map<std::string, int64_t> listing(const std::string& root) {
  std::map<std::string, int64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(sys::FsPath(root))) {
    out[sys::Utf8Path(e.path().lexically_relative(sys::FsPath(root)))] =
        e.is_directory() ? -1 : static_cast<int64_t>(e.file_size());
  }
  return out;
}

int64_t bytes(const std::map<std::string, int64_t>& listing) {
  int64_t total = 0;
  for (const auto& [_, n] : listing) total += n > 0 ? n : 0;
  return total;
}

// Every table with its rows, the time of each stored file left out, after an integrity
// check that must pass.
std::string dumpTables(const std::string& path) {
  EXPECT_EQ(db::Conn::Open(path, db::Conn::Mode::kReadOnly).QueryValue("PRAGMA integrity_check"),
            "ok")
      << path;
  return DumpTables(path, {kStoringTime});
}

// `text` as a regular expression that matches it alone: the backslashes of a Windows path
// would begin escapes.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()[\]{}*+?\\])"), "\\$&");
}

// The first line where two dumps differ, or "" when they are equal.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  if (at == a.size() && a.size() == b.size()) return "";
  size_t start = a.rfind('\n', at) + 1;  // npos + 1 is 0
  return a.substr(start, a.find('\n', at) - start) + " / " +
         b.substr(start, b.find('\n', at) - start);
}

class BackupRunTest : public testing::SamplePairTest {
 protected:
  std::string report() const { return ReadFile(dir_ / "motrek-report.json"); }

  // Names beside the old database and the target that only a temporary file would have.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const std::string& d : {dir_.path(), user_}) {
      for (const auto& e : fs::directory_iterator(sys::FsPath(d))) {
        std::string name = sys::Utf8Path(e.path().filename());
        if (name.find(".motrek-") != std::string::npos || name.ends_with(".tmp")) {
          out.push_back(name);
        }
      }
    }
    return out;
  }

  const std::string user_ = file::JoinPath(prog_, "user");
  const std::string app_ = file::JoinPath(user_, "app.db");
  const std::string backup_ = file::JoinPath(user_, "backup.db");
  const std::string storage_ = file::JoinPath(user_, "storage");
};

// Rehearsals: every -b run after the first starts from the saved target and storage, so the
// storage holds the same files of the same lengths after each, and the database the same rows.
TEST_F(BackupRunTest, RehearsalsWithPhotosLeaveTheStorageAsTheFirstRunMadeIt) {
  ASSERT_NO_FATAL_FAILURE(makePair(12, 25));
  std::map<std::string, int64_t> first;
  std::string first_tables;
  for (int run = 1; run <= 4; ++run) {
    ToolResult r = motrek({"-b"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (run == 1) {
      first = listing(storage_);
      first_tables = dumpTables(app_);
      EXPECT_GT(bytes(first), 1000);
      continue;
    }
    EXPECT_NE(r.out.find("Восстановление из резервной копии\r\n"), std::string::npos);
    std::map<std::string, int64_t> now = listing(storage_);
    EXPECT_EQ(bytes(now), bytes(first)) << "run " << run;
    EXPECT_EQ(now, first) << "run " << run;
    EXPECT_EQ(firstDifference(dumpTables(app_), first_tables), "") << "run " << run;
  }
  EXPECT_TRUE(temporaries().empty());
}

// A backup cut short, or emptied, by an earlier version's killed copy or a full disk is
// refused: the run ends through the fatal report before the import, with "app.db" intact.
TEST_F(BackupRunTest, DamagedBackupEndsTheRunAndLeavesTheTargetAlone) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  ASSERT_EQ(motrek({"-b", "-ni"}).exit_code, 0);
  const std::string good = ReadFile(backup_);
  const std::string app = ReadFile(app_);
  const std::string tables = dumpTables(app_);
  for (const std::string& damaged : {good.substr(0, good.size() / 3), std::string()}) {
    WriteFile(backup_, damaged);
    ToolResult r = motrek({"-b", "-ni"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("^[0-9/]{10} [0-9:]{8} резервная копия " + literal(backup_) +
                          " повреждена: .*; " + "база данных " + literal(app_) +
                          " оставлена как была\n$")))
        << r.err;
    EXPECT_EQ(ReadFile(dir_ / "motrek.log"),
              "Версия 1.0.0\r\nВосстановление из резервной копии\r\n");
    EXPECT_EQ(ReadFile(app_), app);
    EXPECT_EQ(firstDifference(dumpTables(app_), tables), "");
    EXPECT_EQ(nlohmann::json::parse(report())["run"]["outcome"], "failed");
  }
}

// What would stop the restore is what the dry run names: a damaged record of the storage,
// a backup not of its recorded length. A damaged record of the imports saved with the backup
// stops nothing: the restored target decides what is imported, and the run says so.
TEST_F(BackupRunTest, DryRunNamesWhatWouldStopTheRestore) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  ASSERT_EQ(motrek({"-b", "-ni"}).exit_code, 0);
  const std::string good = ReadFile(backup_),
                    record = ReadFile(file::JoinPath(user_, "backup-storage.json"));
  const struct {
    std::string name, file, content, says;
  } cases[] = {
      {"storage record damaged", file::JoinPath(user_, "backup-storage.json"), "{\"backup_size\": ",
       "запись о резервной копии " + file::JoinPath(user_, "backup-storage.json") + " повреждена"},
      {"backup longer", backup_, good + std::string(4096, '\0'),
       "резервная копия " + backup_ + " повреждена: её длина"},
  };
  for (const auto& c : cases) {
    WriteFile(c.file, c.content);
    ToolResult r = motrek({"-check", "-b", "-ni"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_NE(r.out.find("ОШИБКА: " + c.says), std::string::npos) << c.name << "\n" << r.out;
    WriteFile(backup_, good);
    WriteFile(file::JoinPath(user_, "backup-storage.json"), record);
  }
  WriteFile(file::JoinPath(user_, "backup-imports.json"), "[");
  ToolResult r = motrek({"-b", "-ni"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Предупреждение: запись об импортах " +
                       file::JoinPath(user_, "backup-imports.json") +
                       ", сохранённая с резервной копией, не прочитана"),
            std::string::npos)
      << r.out;
}

// A disk that fills during the first backup (here a limit on file size): the run ends, no
// "backup.db" and no temporary file stay, and the next run makes the backup whole.
TEST_F(BackupRunTest, FullDiskDuringTheBackupLeavesNoBackup) {
  if (!sys::testing::ChildLimitsAvailable()) {
    GTEST_SKIP() << "limits the size of the files the tool writes, which Windows cannot";
  }
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  const std::string app = ReadFile(app_);
  ASSERT_GT(app.size(), 20000u);
  sys::testing::ChildOptions limited;
  limited.file_size_limit = 16384;
  sys::testing::Child run(kTool, {"-db", old_, "-o", prog_, "-b", "-ni"}, dir_.path(), limited);
  EXPECT_EQ(run.Wait(), 1) << "ended by signal " << run.EndingSignal();
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(ReadFile(app_), app);

  ToolResult r = motrek({"-b", "-ni"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Создание резервной копии\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(backup_), app);
}

// A run killed after its log began (here as its backup step begins the copy) leaves a report
// that says "running", not the "completed" of the run before it.
TEST_F(BackupRunTest, KilledRunNeverLeavesTheEarlierRunsReport) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  fs::copy_file(app_, app_ + ".before");
  ASSERT_EQ(motrek({"-ni"}).exit_code, 0);
  ASSERT_EQ(nlohmann::json::parse(report())["run"]["outcome"], "completed");
  // The next run repeats the import on purpose, into the target as it was before, with a
  // record that says so.
  WriteFile(file::JoinPath(user_, "motrek-imports.json"), "{\"imports\": []}\n");
  WriteFile(app_, ReadFile(app_ + ".before"));

  // Killed as its backup step creates the copy's file.
  if (!sys::fault::Built()) GTEST_SKIP() << "places its kill by fault injection";
  ToolResult killed = testing::RunToolWith(kTool, {"-db", old_, "-o", prog_, "-b"}, dir_.path(),
                                           {{"MOTREK_FAULT", "create:1:kill:backup.db"}});
  EXPECT_EQ(killed.exit_code, -1);
  const std::string marker = "Создание резервной копии\r\n";
  EXPECT_NE(killed.out.find(marker), std::string::npos) << killed.out;
  nlohmann::json run = nlohmann::json::parse(report())["run"];
  EXPECT_EQ(run["outcome"], "running");
  EXPECT_EQ(run["options"]["b"], true);
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
}

// The order of the system calls of a real run, traced: the backup's bytes are forced to the
// disk, renamed into place and the directory forced before the first write to "app.db".
TEST_F(BackupRunTest, BackupIsOnTheDiskBeforeTheFirstWriteToTheTarget) {
  if (!sys::IsPosix()) GTEST_SKIP() << "traces the tool's system calls with strace, a Linux tool";
  if (system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace here";
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  const std::string trace = dir_ / "trace";
  ToolResult r = RunTool("/usr/bin/env",
                         // The leak checker cannot work under a tracer.
                         {"ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-o", trace,
                          "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,pwrite64,write",
                          kTool, "-db", old_, "-o", prog_, "-b", "-ni"},
                         dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines;
  {
    std::string text = ReadFile(trace), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
  }
  auto first = [&](const std::string& pattern, size_t from = 0) {
    std::regex re(pattern);
    for (size_t i = from; i < lines.size(); ++i) {
      if (std::regex_search(lines[i], re)) return i;
    }
    return lines.size();
  };
  const std::string user = literal(user_);
  size_t synced = first("fsync\\(\\d+<" + user + "/backup\\.db\\.motrek-\\w{6}>\\)");
  size_t renamed = first("rename.*\"" + user + "/backup\\.db\"", synced);
  size_t dir_synced = first("fsync\\(\\d+<" + user + ">\\)", renamed);
  size_t written = first("(pwrite64|write)\\(\\d+<" + user + "/app\\.db>");
  ASSERT_LT(synced, lines.size()) << ReadFile(trace);
  ASSERT_LT(renamed, lines.size());
  ASSERT_LT(dir_synced, lines.size());
  ASSERT_LT(written, lines.size()) << "the import writes the target";
  EXPECT_LT(dir_synced, written);
}

}  // namespace
}  // namespace motrek
