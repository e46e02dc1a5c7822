#include "cmd/motrek/observe/earlier_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 2026-12-16 15:30:00 UTC.
time_t kWhen() {
  using namespace std::chrono;
  return system_clock::to_time_t(sys_days{year{2026} / 12 / 16} + hours(15) + minutes(30));
}

void writeAt(const std::string& path, const std::string& content, time_t when) {
  WriteFile(path, content);
  std::filesystem::last_write_time(
      sys::FsPath(path),
      std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)));
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sys::FsPath(dir))) {
    names.insert(sys::Utf8Path(entry.path().filename()));
  }
  return names;
}

// What the run before left is kept under its time, the current names start empty, and a
// second file of the same second sorts after the first.
TEST(KeepEarlierRunTest, KeepsUnderTheTimeTheyWereWritten) {
  TempDir dir;
  writeAt(dir / "motrek.log", "good run\r\n", kWhen());
  writeAt(dir / "motrek-report.json", "{\"finished\": true}", kWhen() + 1);
  int fd = sys::OpenForWritingNoFollow(dir / "motrek.log", 0666);
  fd = KeepEarlierRun(dir.path(), fd);
  ASSERT_TRUE(sys::WriteToDescriptor(fd, "new\n"));
  sys::CloseDescriptor(fd);
  EXPECT_EQ(ReadFile(dir / "motrek.log"), "new\n");
  EXPECT_EQ(ReadFile(dir / "motrek-20261216T153000Z.log"), "good run\r\n");
  EXPECT_EQ(ReadFile(dir / "motrek-report-20261216T153001Z.json"), "{\"finished\": true}");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"motrek.log", "motrek-20261216T153000Z.log",
                                                        "motrek-report-20261216T153001Z.json"}));

  // A run in the same second: "_02" after the name taken. An empty log, left by a run that
  // ended before its first line, is nothing to keep.
  writeAt(dir / "motrek.log", "second\r\n", kWhen());
  writeAt(dir / "motrek-report.json", "{}", kWhen() + 1);
  fd = KeepEarlierRun(dir.path(), sys::OpenForWritingNoFollow(dir / "motrek.log", 0666));
  sys::CloseDescriptor(fd);
  fd = KeepEarlierRun(dir.path(), sys::OpenForWritingNoFollow(dir / "motrek.log", 0666));
  sys::CloseDescriptor(fd);
  EXPECT_EQ(ReadFile(dir / "motrek-20261216T153000Z_02.log"), "second\r\n");
  EXPECT_EQ(ReadFile(dir / "motrek-report-20261216T153001Z_02.json"), "{}");
  EXPECT_EQ(ReadFile(dir / "motrek-20261216T153000Z.log"), "good run\r\n");
  EXPECT_EQ(namesIn(dir.path()).size(), 5u);
  EXPECT_LT(std::string("motrek-20261216T153000Z.log"), "motrek-20261216T153000Z_02.log");
}

// Only the newest kept files of each kind stay, in time order and within a second by their
// number; files the tool did not name are never touched.
TEST(KeepEarlierRunTest, KeepsTheNewestOnly) {
  TempDir dir;
  const std::set<std::string> foreign = {"motrek-notes.log", "motrek-2026.log",
                                         "motrek-20261216T153000Z.log.bak", "motrek-report.txt"};
  for (const std::string& name : foreign) WriteFile(dir / name, "x");
  std::set<std::string> old_logs;
  for (int n = 2; n <= 10; ++n) {  // nine of one second, "_10" the newest
    std::string name =
        "motrek-20261215T100000Z_" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".log";
    WriteFile(dir / name, "x");
    old_logs.insert(name);
  }
  WriteFile(dir / "motrek-20261215T100000Z.log", "x");
  WriteFile(dir / "motrek-20250101T000000Z.log", "oldest");
  WriteFile(dir / "motrek-report-20250101T000000Z.json", "oldest");
  WriteFile(dir / "motrek-report-20261215T100000Z.json", "x");
  writeAt(dir / "motrek.log", "last\r\n", kWhen());
  int fd = KeepEarlierRun(dir.path(), sys::OpenForWritingNoFollow(dir / "motrek.log", 0666), 3);
  sys::CloseDescriptor(fd);
  std::set<std::string> expected = foreign;
  expected.insert({"motrek.log", "motrek-20261215T100000Z_09.log", "motrek-20261215T100000Z_10.log",
                   "motrek-20261216T153000Z.log", "motrek-report-20250101T000000Z.json",
                   "motrek-report-20261215T100000Z.json"});
  EXPECT_EQ(namesIn(dir.path()), expected);
}

}  // namespace
}  // namespace motrek
